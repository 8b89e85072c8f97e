// Interrupts through a real quolmd: what they stop, what they drop, and what they spare.
#include "support/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace testing_support;

namespace {

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()); }

    size_t mark() const { return client.received.size(); }

    // Starts an endless line and waits until R evaluates it.
    void startEndlessLine(const std::string &line = "while (TRUE) {}\n") {
        client.input(line);
        ASSERT_TRUE(client.waitFor("executing"));
    }

    // Waits for the "prompt" message that announces this prompt.
    bool waitForPrompt(const std::string &prompt) {
        return client.waitUntil([&](const Message &m) { return m.op() == "prompt" && m.get("prompt").to_str() == prompt; })
            .has_value();
    }

    Session session;
    Client &client = session.client;
};

TEST_F(Interrupt, stops_a_running_line_and_r_goes_on) {
    startEndlessLine();
    client.interrupt();
    auto executed = client.waitFor("executed");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), "while (TRUE) {}\n");
    size_t from = mark();
    executed = session.run("1 + 1\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("[1] 2\n", "out", from));
}

TEST_F(Interrupt, drops_queued_lines_but_not_later_ones_or_requests) {
    startEndlessLine();
    size_t from = mark();
    client.input("cat('dropped')\n");
    client.expr("kept", "'request'");
    client.interrupt();
    client.input("cat('after')\n");
    ASSERT_TRUE(client.waitForResult("kept"));
    ASSERT_TRUE(client.waitForOutput("after", "out", from));
    EXPECT_EQ(client.outputText("out", from).find("dropped"), std::string::npos);
    std::vector<std::string> commands;
    for (auto &m : client.all("executing", from)) commands.push_back(m.get("command").to_str());
    EXPECT_EQ(commands, (std::vector<std::string>{"cat('after')\n"}));
}

// While R waits there is nothing to stop: what is queued next runs whole.
TEST_F(Interrupt, at_the_prompt_does_not_strike_what_runs_next) {
    client.interrupt();
    size_t from = mark();
    auto executed = session.run("Sys.sleep(0.2); cat('ran')\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("ran", "out", from));

    client.interrupt();
    auto result = session.evaluate("{Sys.sleep(0.2); 'whole'}");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get("value").to_str(), "whole");
}

TEST_F(Interrupt, of_a_request_is_answered_with_interrupted) {
    size_t from = mark();
    client.expr("spin", "{cat('spinning\\n'); while (TRUE) {}}");
    ASSERT_TRUE(client.waitForOutput("spinning", "out", from));
    client.interrupt();
    auto reply = client.waitForResult("spin");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("result").serialize(), R"({"subtype":"","type":"string","value":"Error: interrupted\n"})");
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);
}

// What ended the request answers it: an error that try caught earlier in the same request
// is not taken for the cause.
TEST_F(Interrupt, of_a_request_after_a_caught_error_is_answered_with_interrupted) {
    client.expr("slow", "{ r <- try(stop(\"boom\"), silent = TRUE); Sys.sleep(5); 1 }");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client.interrupt();
    auto reply = client.waitForResult("slow");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("result").serialize(), R"({"subtype":"","type":"string","value":"Error: interrupted\n"})");
}

// As in R's own console: an interrupt at a prompt shown from inside an evaluation stops
// the evaluation, and the next line is not taken as the answer.
TEST_F(Interrupt, stops_an_evaluation_waiting_for_console_input) {
    struct Case {
        const char *line, *prompt;
    } cases[] = {
        {"x <- readline('name: ')\n", "name: "},
        {"x <- menu(c('a', 'b'))\n", "Selection: "},
        {"x <- askYesNo('ok?')\n", "ok? (Yes/no/cancel) "},
        {"x <- scan()\n", "1: "},
        {"q('ask')\n", "Save workspace image? [y/n/c]: "},
    };
    for (auto &c : cases) {
        client.input(c.line);
        ASSERT_TRUE(waitForPrompt(c.prompt)) << c.line;
        client.interrupt();
        ASSERT_TRUE(waitForPrompt("> ")) << c.line;
        size_t from = mark();
        ASSERT_TRUE(session.run("cat(exists('x'))\n")) << c.line;
        EXPECT_TRUE(client.waitForOutput("FALSE", "out", from)) << c.line;
    }
}

// An interrupt at a continuation prompt drops the unfinished statement.
TEST_F(Interrupt, drops_an_unfinished_statement) {
    client.input("f <- function() {\n");
    ASSERT_TRUE(waitForPrompt("+ "));
    client.interrupt();
    ASSERT_TRUE(waitForPrompt("> "));
    size_t from = mark();
    auto executed = session.run("1 }\n");
    ASSERT_TRUE(executed);
    EXPECT_TRUE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("unexpected '}'", "err", from));
    EXPECT_EQ(session.valueOf("exists('f')").get<bool>(), false);
}

// Inside the browser an interrupt returns to the browser's prompt, not to the top level.
TEST_F(Interrupt, in_the_browser_returns_to_its_prompt) {
    client.input("browser()\n");
    ASSERT_TRUE(waitForPrompt("Browse[1]> "));
    size_t from = mark();
    client.interrupt();
    ASSERT_TRUE(client.waitForOutput("Browse[1]> ", "prompt", from));
    client.input("x <- readline('q: ')\n");
    ASSERT_TRUE(waitForPrompt("q: "));
    client.interrupt();
    ASSERT_TRUE(waitForPrompt("Browse[1]> "));
    client.input("c\n");
    ASSERT_TRUE(waitForPrompt("> "));
    EXPECT_EQ(session.valueOf("exists('x')").get<bool>(), false);
}

TEST_F(Interrupt, request_that_r_stops_without_one_is_answered_abandoned) {
    for (bool excerpt : {false, true}) {
        auto result = session.evaluate("invokeRestart('abort')", excerpt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->get("value").to_str(), "Error: evaluation abandoned\n");
    }
}

TEST_F(Interrupt, drops_the_pieces_of_a_long_value_not_yet_handed_over) {
    std::string value = "Sys.sleep(60)\n";
    for (int i = 0; i < 400; i++) value += "invisible(0)\n";
    value += "dropped <- TRUE\n";
    startEndlessLine(value);
    client.interrupt();
    auto executed = client.waitFor("executed");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), value);
    EXPECT_EQ(session.valueOf("exists('dropped')").get<bool>(), false);
}

// Stop pressed while several clients send lines: a value is either dropped unseen or
// handed to R whole with its reports; R never reads end of input.
TEST_F(Interrupt, pressed_while_clients_send_lines_never_ends_r) {
    std::vector<std::thread> senders;
    for (int c = 0; c < 4; c++) {
        senders.emplace_back([port = session.port, c] {
            Client sender;
            if (!sender.connect(port)) return;
            const std::string input = R"({"op":"C_input","value":"1\n"})", interrupt = R"({"op":"interrupt"})";
            for (int i = 0; i < 500; i++) {
                sender.sendRaw((i + c) % 2 ? input : input + interrupt);  // one read of the client's thread
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 11)));  // R both busy and waiting
            }
        });
    }
    for (auto &sender : senders) sender.join();
    client.input("alive <- TRUE\n");
    auto last = client.waitUntil([](const Message &m) {
        return m.op() == "executed" && m.get("command").to_str() == "alive <- TRUE\n";
    });
    ASSERT_TRUE(last);
    EXPECT_TRUE(session.valueOf("alive").get<bool>());
    auto executing = client.all("executing"), executed = client.all("executed");
    EXPECT_EQ(executing.size(), executed.size());
    for (auto &m : executing) {
        std::string command = m.get("command").to_str();
        EXPECT_TRUE(command == "1\n" || command == "alive <- TRUE\n") << command;
    }
    for (auto &[type, text] : client.outputRecords(0)) {
        EXPECT_TRUE(type != "input" || text == "1\n" || text == "alive <- TRUE\n") << text;
    }
}

}  // namespace

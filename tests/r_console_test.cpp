// Console input lines through a real quolmd: prompts, reports, output and long values.
#include "support/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace testing_support;
using Ops = std::vector<std::string>;

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()); }

    // Runs the value and waits for the listing that follows its "executed".
    void runAndSettle(const std::string &value) {
        ASSERT_TRUE(session.run(value));
        ASSERT_TRUE(client.waitFor("environment-content"));
    }

    size_t mark() const { return client.received.size(); }

    Session session;
    Client &client = session.client;
};

TEST_F(Console, later_prompt_reports_wd_then_executed_then_listing) {
    size_t from = mark();
    runAndSettle("x <- 1\n");
    EXPECT_EQ(client.reportsSince(from), (Ops{"executing", "executed", "environment-content"}));

    from = mark();
    runAndSettle("setwd(tempdir())\n");
    EXPECT_EQ(client.reportsSince(from), (Ops{"executing", "wd", "executed", "environment-content"}));
    auto executed = client.all("executed", from).at(0);
    EXPECT_EQ(executed.get("command").to_str(), "setwd(tempdir())\n");
}

TEST_F(Console, unfinished_statement_reports_at_the_continuation_prompt) {
    size_t first = mark(), from = first;
    client.input("{\n");
    auto prompt = client.waitFor("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->get("prompt").to_str(), "+ ");
    EXPECT_EQ(client.reportsSince(from), (Ops{"executing", "executed", "environment-content", "prompt"}));

    from = mark();
    client.input("}\n");
    prompt = client.waitFor("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->get("prompt").to_str(), "> ");
    EXPECT_EQ(client.reportsSince(from), (Ops{"executing", "executed", "environment-content", "prompt"}));
    EXPECT_TRUE(client.waitForOutput("+ > ", "prompt", first));
}

TEST_F(Console, two_lines_in_one_value_run_as_one_input) {
    size_t from = mark();
    runAndSettle("a <- 1\nb <- 2\n");
    EXPECT_EQ(client.all("executing", from).size(), 1u);
    EXPECT_EQ(client.all("executed", from).size(), 1u);
    EXPECT_EQ(session.valueOf("a + b").get<double>(), 3);
}

TEST_F(Console, error_flag_follows_error_stream_output_of_the_line) {
    struct Case {
        const char *line;
        bool error;
    } cases[] = {
        {"1 + 1\n", false},     {"cat('plain')\n", false}, {"stop('x')\n", true},
        {"warning('w')\n", true}, {"message('m')\n", true}, {"invisible(2)\n", false},
    };
    for (auto &c : cases) {
        auto executed = session.run(c.line);
        ASSERT_TRUE(executed) << c.line;
        EXPECT_EQ(executed->get("command").to_str(), c.line);
        EXPECT_EQ(executed->get("error").get<bool>(), c.error) << c.line;
    }
}

TEST_F(Console, time_is_whole_microseconds_of_the_evaluation) {
    auto executed = session.run("Sys.sleep(0.25)\n");
    ASSERT_TRUE(executed);
    double time = executed->get("time").get<double>();
    EXPECT_GE(time, 250000);
    EXPECT_LT(time, 60e6);
    EXPECT_EQ(time, std::floor(time));
}

TEST_F(Console, output_is_typed_and_merged_in_order) {
    size_t from = mark();
    std::string line = "cat('a'); cat('b'); message('e'); cat('c')\n";
    client.input(line);
    using Records = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(client.waitForValueOutput(from),
              (Records{{"input", line}, {"out", "ab"}, {"err", "e\n"}, {"out", "c"}, {"prompt", "> "}}));
    for (auto &message : client.all("output", from)) {
        auto &records = message.get("output").get<picojson::array>();
        for (size_t i = 1; i < records.size(); i++) {
            EXPECT_NE(records[i].get("type").to_str(), records[i - 1].get("type").to_str()) << message.text;
        }
    }
}

TEST_F(Console, large_output_arrives_whole_in_batches) {
    size_t from = mark();
    client.input("for (i in 1:3000) cat('line', i, '\\n')\n");
    ASSERT_TRUE(client.waitForOutput("line 3000 \n", "out", from));
    std::string text = client.outputText("out", from);
    EXPECT_EQ(text.substr(0, 9), "line 1 \nl");
    EXPECT_GT(client.all("output", from).size(), 1u);
}

TEST_F(Console, busy_is_true_while_a_line_evaluates) {
    size_t from = mark();
    ASSERT_TRUE(session.run("Sys.sleep(0.05)\n"));
    std::vector<bool> busy;
    for (auto &message : client.all("busy", from)) busy.push_back(message.get("busy").get<bool>());
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
}

TEST_F(Console, value_without_line_feed_waits_for_the_rest_of_its_line) {
    ASSERT_TRUE(session.run("invisible('zzzzzzzzzzzzzzzz')\n"));
    size_t from = mark();
    client.input("1");
    auto prompt = client.waitFor("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->get("prompt").to_str(), "+ ");
    auto executed = session.run("+1\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("[1] 2\n", "out", from));
    EXPECT_EQ(client.outputText("err", from), "");
}

TEST_F(Console, text_after_a_nul_byte_is_not_seen_by_r) {
    size_t from = mark();
    std::string value = std::string("cat('vis')\n") + '\0' + "cat('hidden')\n";
    ASSERT_TRUE(session.run(value));
    EXPECT_EQ(client.all("executing", from).at(0).get("command").to_str(), value);
    EXPECT_EQ(client.all("executed", from).at(0).get("command").to_str(), value);
    using Records = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(client.waitForValueOutput(from), (Records{{"input", "cat('vis')\n"}, {"out", "vis"}, {"prompt", "> "}}));
}

// R's console buffer holds 4096 bytes; longer values reach R in pieces.
TEST_F(Console, long_line_is_cut_at_character_boundaries) {
    std::string text;
    for (int i = 0; i < 3000; i++) text += "\xc3\xa9";  // é
    std::string value = "s <- \"" + text + "\"\n";
    size_t from = mark();
    auto executed = session.run(value);
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_EQ(executed->get("command").to_str(), value);
    EXPECT_EQ(client.all("executing", from).size(), 1u);
    EXPECT_EQ(session.valueOf("nchar(s)").get<double>(), 3000);
    EXPECT_EQ(session.valueOf("s == strrep('\\u00e9', 3000)").get<bool>(), true);
    EXPECT_EQ(client.waitForValueOutput(from).at(0).second, value);
}

TEST_F(Console, later_pieces_run_after_an_earlier_one_failed) {
    std::string value = "stop('first')\n";
    for (int i = 0; i < 400; i++) value += "invisible(0)\n";
    value += "after <- TRUE\n";
    size_t from = mark();
    auto executed = session.run(value);
    ASSERT_TRUE(executed);
    EXPECT_TRUE(executed->get("error").get<bool>());
    EXPECT_EQ(client.all("executing", from).size(), 1u);
    EXPECT_EQ(client.all("executed", from).size(), 1u);
    EXPECT_TRUE(session.valueOf("exists('after')").get<bool>());
    EXPECT_EQ(client.waitForValueOutput(from).at(0).second, value);
}

// R's console reads a line at a time; a value of several lines runs as if pasted there,
// whatever its length, and the clients see it as one input.
TEST_F(Console, value_runs_as_if_pasted_into_r_console) {
    std::string manyLines, longLine;
    for (int i = 0; i < 400; i++) manyLines += "  invisible(0)\n", longLine += "invisible(0); ";
    struct Case {
        std::string value, out, err;
    } cases[] = {
        // An error drops the rest of its line; the following lines run.
        {"x <- 1\nstop('boom'); cat('same line')\ny <- 2\ncat(y)\n", "2", "Error: boom\n"},
        {"stop('first')\nif (FALSE) {\n" + manyLines + "  cat('INNER RAN\\n')\n}\ncat('after')\n", "after", "Error: first\n"},
        // ... also a line longer than R's buffer, with all its pieces.
        {"1 +* 2; " + longLine + "cat('TAIL RAN\\n')\ncat('after')\n", "after", "Error: unexpected '*' in \"1 +*\"\n"},
        {"stop('early'); " + longLine + "cat('TAIL RAN\\n')\ncat('after')\n", "after", "Error: early\n"},
        // A console read takes the next line of the value.
        {"who <- readline('Name: ')\nBob\nprint(who)\n", "[1] \"Bob\"\n", ""},
        {"browser()\nz <- 5\nc\ncat(z)\n", "Called from: top level \n5", ""},
        // A statement continued on the next line gets no prompt between its lines.
        {"1 +\n2\n", "[1] 3\n", ""},
    };
    using Records = std::vector<std::pair<std::string, std::string>>;
    for (auto &c : cases) {
        size_t from = mark();
        auto executed = session.run(c.value);
        ASSERT_TRUE(executed) << c.value.substr(0, 60);
        EXPECT_EQ(executed->get("error").get<bool>(), !c.err.empty()) << c.value.substr(0, 60);
        Records records = client.waitForValueOutput(from);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front(), (Records::value_type{"input", c.value}));
        EXPECT_EQ(records.back(), (Records::value_type{"prompt", "> "})) << c.value.substr(0, 60);
        Records printed(records.begin() + 1, records.end() - 1);
        std::string out, err;
        for (auto &[type, text] : printed) (type == "out" ? out : err) += text;
        EXPECT_EQ(out, c.out) << c.value.substr(0, 60);
        EXPECT_EQ(err, c.err) << c.value.substr(0, 60);
        EXPECT_EQ(client.all("executing", from).size(), 1u);
        EXPECT_EQ(client.all("executed", from).size(), 1u);
        std::vector<bool> busy;
        for (auto &message : client.all("busy", from)) busy.push_back(message.get("busy").get<bool>());
        EXPECT_EQ(busy, (std::vector<bool>{true, false})) << c.value.substr(0, 60);
    }
}

// R takes a read that ends with nothing to run as the end of its input and would quit:
// such a value gets the line end R's console adds, and reports still carry it as sent.
TEST_F(Console, blank_values_are_blank_lines_and_never_end_r) {
    std::string assignments;  // cut at R's buffer size right after "; "
    for (int i = 0; i < 1000; i++) assignments += "x=1; ";
    struct Case {
        std::string value, echo;
    } cases[] = {
        {"", "\n"},
        {" ", " \n"},
        {"\t", "\t\n"},
        {"\f", "\f\n"},
        {std::string("\0cat(1)\n", 8), "\n"},
        {"invisible(1); ", "invisible(1); \n"},
        {assignments + "\n", assignments + "\n"},
    };
    for (auto &c : cases) {
        size_t from = mark();
        auto executed = session.run(c.value);
        ASSERT_TRUE(executed) << "value of " << c.value.size() << " bytes";
        EXPECT_EQ(executed->get("command").to_str(), c.value);
        EXPECT_FALSE(executed->get("error").get<bool>());
        EXPECT_EQ(client.all("executing", from).at(0).get("command").to_str(), c.value);
        using Records = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(client.waitForValueOutput(from), (Records{{"input", c.echo}, {"prompt", "> "}}));
    }
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);
}

// Whatever blanks a value holds and wherever R's 4096-byte buffer cuts it, R never takes
// them for the end of its input: the value runs (up to a comment or NUL, or a blank R
// refuses) and the session goes on.
TEST_F(Console, no_blanks_anywhere_end_r) {
    struct Kind {
        std::string unit;
        bool skipped;  // R's lexer skips it; else it ends the statement's text (comment, NUL) or is an error
    };
    std::vector<Kind> kinds = {
        {" ", true},
        {"\t", true},
        {"\f", true},
        {"\xe1\x9a\x80", true},  // U+1680
        {"\xe2\x81\x9f", true},  // U+205F
        {"\xe3\x80\x80", true},  // U+3000
        {"\xc2\xa0", false},      // NBSP, which R refuses
        {"# c", false},
        {std::string(1, '\0'), false},
    };
    // U+2000 to U+200A; R refuses U+2007, a space that does not break.
    for (char last = '\x80'; last <= '\x8a'; last++) kinds.push_back({std::string("\xe2\x80") + last, last != '\x87'});
    const size_t cut = 4095;  // the text of one piece at most
    for (auto &kind : kinds) {
        auto run = [&](size_t bytes) {
            std::string text;
            while (text.size() + kind.unit.size() <= bytes) text += kind.unit;
            return text;
        };
        std::string endingAtCut = "m <- 1" + std::string((cut - 7) % kind.unit.size(), ' ') + ";";
        endingAtCut += run(cut - endingAtCut.size());
        std::string startingAtCut = "m <- 1";
        while (startingAtCut.size() < cut - 1) startingAtCut += "+0";
        startingAtCut += ";";
        struct Place {
            std::string value;
            double ifSkipped, otherwise;  // m after the value
        } places[] = {
            {kind.unit, 0, 0},
            {"m <- 1;" + kind.unit, 1, 1},
            {"m <- 1\n" + kind.unit, 1, 1},
            {run(5000) + "m <- 1\n", 1, 0},
            {"m <- 1;" + run(5000) + "m <- 2\n", 2, 1},
            {endingAtCut + "m <- 2\n", 2, 1},
            {startingAtCut + run(300) + "m <- 2\n", 2, 1},
        };
        for (size_t i = 0; i < std::size(places); i++) {
            auto &place = places[i];
            std::string row = "blank of " + std::to_string(kind.unit.size()) + " bytes " +
                              std::to_string(static_cast<unsigned char>(kind.unit.back())) + ", place " + std::to_string(i);
            ASSERT_TRUE(session.run("\nm <- 0\n")) << row;  // the line end closes a comment left open
            auto executed = session.run(place.value);
            ASSERT_TRUE(executed) << row;
            EXPECT_EQ(executed->get("command").to_str(), place.value) << row;
            EXPECT_EQ(session.valueOf("m").get<double>(), kind.skipped ? place.ifSkipped : place.otherwise) << row;
        }
    }
    EXPECT_TRUE(session.run("1\n"));
}

// As in R's console, a time limit trips inside evaluations only: one that expires while
// R waits at its prompt costs the next value nothing.
TEST_F(Console, time_limit_expiring_at_the_prompt_costs_no_line) {
    size_t from = mark();
    for (std::string value : {"x1 <- 1\n", "x2 <- 2\ny2 <- 2\n", "x3 <- 3\n"}) {
        ASSERT_TRUE(session.run("setTimeLimit(elapsed = 0.2, transient = TRUE)\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the limit expires meanwhile
        auto executed = session.run(value);
        ASSERT_TRUE(executed) << value;
        EXPECT_EQ(executed->get("command").to_str(), value);
        EXPECT_FALSE(executed->get("error").get<bool>()) << value;
    }
    EXPECT_TRUE(session.valueOf("exists('x1') && exists('x2') && exists('y2') && exists('x3')").get<bool>());
    EXPECT_EQ(client.outputText("err", from), "");
    EXPECT_EQ(client.all("executing", from).size(), 6u);
}

// An input handler that a package added raises an R error, while R waits at its prompt or
// while it writes: R reports the error and goes back to its prompt, a line queued behind
// is not lost, and a loop that writes ends at its next write.
TEST_F(Console, an_input_handler_that_fails_ends_only_what_runs) {
    ASSERT_TRUE(session.run("dyn.load('" FAILING_HANDLER "'); invisible(.C('addFailingHandler'))\n"));
    size_t from = mark();
    client.input("invisible(.C('pokeHandler'))\n");
    client.input("queued <- 3\n");
    // The line's report can come before the error's output, which travels on its own.
    auto queued = client.waitUntil([](const Message &m) { return m.op() == "executed" && m.get("command").to_str() == "queued <- 3\n"; });
    ASSERT_TRUE(queued);
    EXPECT_FALSE(queued->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("the input handler failed", "err", from));

    from = mark();
    auto loop = session.run("for (i in 1:5) { if (i == 2) invisible(.C('pokeHandler')); cat('i', i, '\\n') }; cat('finished\\n')\n");
    ASSERT_TRUE(loop);
    EXPECT_TRUE(loop->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("the input handler failed", "err", from));
    EXPECT_EQ(client.outputText("out", from).find("finished"), std::string::npos);
    EXPECT_EQ(session.valueOf("queued").get<double>(), 3);
}

TEST_F(Console, deep_recursion_ends_in_r_stack_error_and_session_goes_on) {
    size_t from = mark();
    auto executed = session.run("options(expressions = 500000); f <- function(n) f(n + 1); f(1)\n");
    ASSERT_TRUE(executed);
    EXPECT_TRUE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("C stack usage", "err", from));
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);
}

}  // namespace

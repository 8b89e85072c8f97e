// R's start-up and end through a real quolmd: the first prompt, held output, exit statuses.
#include "support/session.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace testing_support;
using Ops = std::vector<std::string>;

namespace {

std::vector<Message> framed(const Client &client, bool wanted) {
    std::vector<Message> found;
    for (auto &m : client.received) {
        if (m.framed == wanted) found.push_back(m);
    }
    return found;
}

std::vector<std::string> opsOf(const std::vector<Message> &messages) {
    std::vector<std::string> ops;
    for (auto &m : messages) {
        if (m.op() != "output" && m.op() != "busy") ops.push_back(m.op());
    }
    return ops;
}

// R's user profile waits for a file, so the test decides when R reaches its first prompt.
TEST(StartUp, first_prompt_sends_initialized_listing_and_prompt) {
    std::string gateDir = tempDir();
    {
        std::ofstream profile(gateDir + "/profile.R");
        profile << "while (!file.exists('" << gateDir << "/go')) Sys.sleep(0.01)\n";
    }
    ProcessOptions options;
    options.setEnv["R_PROFILE_USER"] = gateDir + "/profile.R";
    Session session(options);
    Client &client = session.client;
    ASSERT_TRUE(client.connect(session.port));
    ASSERT_TRUE(client.waitFor("wd"));
    std::ofstream(gateDir + "/go").put('\n');

    auto prompt = client.waitUntil([](const Message &m) { return m.op() == "prompt" && !m.framed; });
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->get("prompt").to_str(), "> ");
    EXPECT_EQ(opsOf(framed(client, true)), (Ops{"prompt", "wd"}));
    EXPECT_EQ(opsOf(framed(client, false)), (Ops{"initialized", "environment-content", "prompt"}));
    auto listing = client.all("environment-content").at(0);
    EXPECT_EQ(listing.get("content").serialize(), "[]");
    EXPECT_EQ(client.all("initialized").at(0).text, R"({"op":"initialized","ready":true})");
    EXPECT_TRUE(client.waitForOutput("> ", "prompt"));
}

TEST(StartUp, output_before_the_first_client_is_held_for_it) {
    ProcessOptions options;
    options.args = {"--verbose=3"};
    Session session(options);
    // The log mirrors the console: the first prompt follows the set-up lines.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto atPrompt = [&] {
        std::string log = session.process.out();
        size_t configured = log.find("Configuring R...\n");
        return configured != std::string::npos && log.find("\n> \n", configured) != std::string::npos;
    };
    while (!atPrompt() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(atPrompt()) << session.process.out();

    ASSERT_TRUE(session.ready());
    auto greeting = framed(session.client, true);
    ASSERT_GE(greeting.size(), 4u);
    EXPECT_EQ(greeting[0].op(), "prompt");
    EXPECT_EQ(greeting[1].op(), "wd");
    EXPECT_EQ(greeting.back().op(), "initialized");
    std::string held;
    for (size_t i = 2; i + 1 < greeting.size(); i++) {
        ASSERT_EQ(greeting[i].op(), "output");
        for (auto &record : greeting[i].get("output").get<picojson::array>()) held += record.get("text").to_str();
    }
    EXPECT_NE(held.find("R version"), std::string::npos) << held;
}

TEST(StartUp, quitting_r_ends_the_process_with_its_status) {
    struct Case {
        const char *line;
        int status;
    } cases[] = {{"q('no')\n", 0}, {"q(status = 3)\n", 3}, {"quit(save = 'no', status = 7)\n", 7}};
    for (auto &c : cases) {
        Session session;
        ASSERT_TRUE(session.ready());
        session.client.input(c.line);
        EXPECT_EQ(session.process.exitCode(), c.status) << c.line;
    }
}

}  // namespace

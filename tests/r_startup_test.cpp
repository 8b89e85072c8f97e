// R's start-up and end through a real quolmd: the first prompt, held output, exit statuses.
#include "support/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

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

// Options whose user profile waits for the file "go" in `gateDir` and then runs `then`,
// so the test decides when R reaches its first prompt.
ProcessOptions gatedStart(const std::string &gateDir, const std::string &then = "") {
    std::ofstream(gateDir + "/profile.R") << "while (!file.exists('" << gateDir << "/go')) Sys.sleep(0.01)\n" << then;
    ProcessOptions options;
    options.setEnv["R_PROFILE_USER"] = gateDir + "/profile.R";
    return options;
}

TEST(StartUp, first_prompt_sends_initialized_listing_and_prompt) {
    std::string gateDir = tempDir();
    Session session(gatedStart(gateDir));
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
    auto atPrompt = [&] {
        std::string log = session.process.out();
        size_t configured = log.find("Configuring R...\n");
        return configured != std::string::npos && log.find("\n> \n", configured) != std::string::npos;
    };
    ASSERT_TRUE(eventually(atPrompt)) << session.process.out();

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

// Until R is ready an interrupt only drops the queued lines: R, still running the user's
// profile here, is not stopped.
TEST(StartUp, interrupt_before_r_is_ready_drops_queued_lines_only) {
    std::string gateDir = tempDir();
    Session session(gatedStart(gateDir, "profileDone <- TRUE\n"));
    Client &client = session.client;
    ASSERT_TRUE(client.connect(session.port));
    ASSERT_TRUE(client.waitFor("wd"));
    client.input("early <- TRUE\n");
    client.interrupt();
    client.input("late <- TRUE\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // R's profile would see the interrupt now
    std::ofstream(gateDir + "/go").put('\n');

    auto executed = client.waitFor("executed");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), "late <- TRUE\n");
    EXPECT_EQ(session.valueOf("c(exists('profileDone'), exists('early'), exists('late'))").serialize(),
              "[true,false,true]");
}

// The set-up code leaves the global environment as R restored it from a saved workspace.
TEST(StartUp, restored_workspace_keeps_every_variable) {
    std::string dir = tempDir();
    std::string save = "cd '" + dir + "' && Rscript --vanilla -e \"r <- 'mine'; keep <- 1; save.image()\" >/dev/null 2>&1";
    ASSERT_EQ(std::system(save.c_str()), 0);
    ProcessOptions options;
    options.cwd = dir;
    Session session(options);
    ASSERT_TRUE(session.ready()) << session.process.err();
    EXPECT_EQ(session.valueOf("ls(all.names = TRUE)").serialize(), R"(["keep","r"])");
    EXPECT_EQ(session.valueOf("r").to_str(), "mine");
    EXPECT_EQ(session.valueOf("unname(getOption('repos')['CRAN'])").to_str(), "https://cloud.r-project.org");
}

// A home that R can run from but that is not the one quolmd was built against: links to
// each entry of that home.
std::string anotherRHome() {
    std::string home = tempDir();
    for (auto entry : {"bin", "etc", "lib", "library", "modules"}) {
        std::string target = std::string(QUOLM_DEFAULT_R_HOME) + "/" + entry;
        EXPECT_EQ(symlink(target.c_str(), (home + "/" + entry).c_str()), 0) << target;
    }
    return home;
}

// R started without its start script is told where that script puts R's documentation,
// shared files and headers, for the R home quolmd was built against only; the
// environment's own values are kept.
TEST(StartUp, r_directories_are_those_of_the_start_script_for_the_built_in_r_home) {
    std::string docs = tempDir(), home = anotherRHome();
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string check;  // R code that must give TRUE
    } cases[] = {
        {"built-in home", {}, {},
         "file.exists(file.path(R.home('doc'), 'NEWS.rds')) && file.exists(file.path(R.home('share'), 'R')) && "
         "file.exists(file.path(R.home('include'), 'Rinternals.h'))"},
        {"given doc directory", {}, {{"R_DOC_DIR", docs}},
         "Sys.getenv('R_DOC_DIR') == '" + docs + "' && file.exists(file.path(R.home('include'), 'Rinternals.h'))"},
        {"another home", {"--rhome=" + home}, {},
         "R.home('doc') == '" + home + "/doc' && !nzchar(Sys.getenv('R_SHARE_DIR')) && "
         "!nzchar(Sys.getenv('R_INCLUDE_DIR'))"},
        {"another home in R_HOME", {}, {{"R_HOME", home}}, "R.home('doc') == '" + home + "/doc'"},
    };
    for (auto &c : cases) {
        ProcessOptions options;
        options.args = c.args;
        options.setEnv = c.env;
        options.unsetEnv = {"R_DOC_DIR", "R_SHARE_DIR", "R_INCLUDE_DIR"};
        Session session(options);
        ASSERT_TRUE(session.ready()) << c.label << ": " << session.process.err();
        EXPECT_EQ(session.valueOf("isTRUE(" + c.check + ")").get<bool>(), true) << c.label;
    }
}

TEST(StartUp, quitting_r_ends_the_process_with_its_status) {
    std::string errors;  // each one jumps to R's top level
    for (int i = 0; i < 300; i++) errors += "stop('e')\n";
    struct Case {
        std::string line;
        int status;
    } cases[] = {{"q('no')\n", 0},
                 {errors + "q(status = 6)\n", 6},
                 {"q(status = 3)\n", 3},
                 {"quit(save = 'no', status = 7)\n", 7},
                 // the console-output thread is still sending while R's exit runs
                 {"for (i in 1:20000) cat('line', i, '\\n'); q(status = 5)\n", 5}};
    for (auto &c : cases) {
        Session session;
        ASSERT_TRUE(session.ready());
        session.client.input(c.line);
        EXPECT_EQ(session.process.exitCode(), c.status) << c.line;
    }
}

}  // namespace

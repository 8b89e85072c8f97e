// quolmd.exe of the Windows x86-64 build, run under wine as it was built, next to the
// stand-in R.dll and Rgraphapp.dll of tests/windows. The stand-ins write what the
// program calls as "fakeR: ..." lines on the shared standard output, in order with
// the program's log lines, and drive its console hooks from their read-eval-print
// loop (commands "print", "busy", "wait", "ask", "limit", "repeat", "read-line", "quit").
// run-wine-tests makes the wine prefix and runs this program.
#include "support/client.h"
#include "support/process.h"
#include "windows/hex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

using namespace testing_support;

namespace {

const char *const kRecord = "fakeR: R_SetParams R_Quiet=0 R_NoEcho=0 R_Interactive=1 R_Verbose=0 RestoreAction=1 "
                            "SaveAction=3 CharacterMode=1 EmitEmbeddedUTF8=0 others=default";
const char *const kHooks = "fakeR: R_SetParams ReadConsole=set WriteConsole=null WriteConsoleEx=set CallBack=set "
                           "ShowMessage=set YesNoCancel=set Busy=set";
const char *const kLocale1252 = "English_United States.1252";
const char *const kLocale932 = "Japanese_Japan.932";

// quolmd.exe under wine with these options and environment; R_HOME and the stand-in's
// variables are unset unless `env` sets them.
std::unique_ptr<Process> startQuolmd(const std::vector<std::string> &args, const std::map<std::string, std::string> &env) {
    ProcessOptions options;
    options.args = {QUOLM_EXE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.setEnv = env;
    options.unsetEnv = {"R_HOME", "FAKE_R_REGISTRY_HOME", "FAKE_R_LOCALE"};
    return std::make_unique<Process>(options);
}

// quolmd.exe at verbosity 3 on `port`, with an R home, its stand-in R in `locale`.
std::unique_ptr<Process> startServing(int port, const std::string &locale = kLocale1252) {
    return startQuolmd({"-v", "3", "-p", std::to_string(port)}, {{"R_HOME", "C:\\R"}, {"FAKE_R_LOCALE", locale}});
}

// A Windows program's text output, with its line ends ("\r\n") as "\n".
std::string unixLines(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
}

std::string outOf(const Process &quolmd) {
    return unixLines(quolmd.out());
}

// Waits for a whole line of standard output.
bool waitForLine(const Process &quolmd, const std::string &line) {
    return quolmd.waitForOut(line + "\r\n");
}

// Connects and reads until R has reached its first prompt.
bool connectWhenReady(Client &client, int port) {
    return client.connect(port) && client.waitFor("initialized").has_value();
}

// True when each text occurs in `out` after the one before it.
::testing::AssertionResult inOrder(const std::string &out, const std::vector<std::string> &texts) {
    size_t at = 0;
    for (auto &text : texts) {
        size_t found = out.find(text, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing, or out of order: " << text << "\nin:\n" << out;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}


// Reads messages until the output of this type holds `text`.
bool waitForOutput(Client &client, const std::string &text, const std::string &type = "") {
    while (client.outputText(type).find(text) == std::string::npos)
        if (!client.next()) return false;
    return true;
}

// The physical memory that the system reports, in whole MiB.
unsigned long long physicalMiB() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kB = 0;
    while (meminfo >> key >> kB && key != "MemTotal:") meminfo.ignore(1000, '\n');
    return kB >> 10;
}

/* ---- R home and start-up ---- */

struct RHomeCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char *lookup;  // what R's lookup saw and found
    const char *logged;  // the log line for the option, or nothing
};

TEST(WindowsStartup, r_home_comes_from_the_option_or_from_rs_own_lookup) {
    const RHomeCase cases[] = {
        {"given", {"-r", "C:\\given\\R"}, {{"R_HOME", "C:\\env\\R"}}, "R_HOME=C:\\given\\R -> C:\\given\\R", "Setting R_HOME to C:\\given\\R\n"},
        {"one character", {"-r", "x"}, {{"R_HOME", "C:\\env\\R"}}, "R_HOME=C:\\env\\R -> C:\\env\\R", nullptr},
        {"registry", {}, {{"FAKE_R_REGISTRY_HOME", "C:\\reg\\R"}}, "R_HOME=(unset) -> C:\\reg\\R", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-v", "3", "-p", std::to_string(freePort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto quolmd = startQuolmd(args, c.env);
        ASSERT_TRUE(quolmd->waitForOut("fakeR: R_ReplDLLinit")) << outOf(*quolmd);
        std::string out = outOf(*quolmd);
        std::string home = std::string(c.lookup).substr(std::string(c.lookup).find("-> ") + 3);
        EXPECT_TRUE(inOrder(out, {c.logged ? c.logged : "R_HOME Checks\n", std::string("fakeR: get_R_HOME ") + c.lookup,
                                  "fakeR: R_SetParams rhome=" + home + " "}));
        if (!c.logged) {
            EXPECT_EQ(std::string::npos, out.find("Setting R_HOME")) << out;
        }
    }
}

TEST(WindowsStartup, r_home_not_found_ends_with_status_1) {
    auto quolmd = startQuolmd({"-v", "3", "-p", std::to_string(freePort())}, {});
    EXPECT_EQ(1, quolmd->exitCode());
    EXPECT_EQ("R_HOME must be set in the environment or Registry\n", unixLines(quolmd->err()));
    EXPECT_EQ(std::string::npos, outOf(*quolmd).find("R_DefParams")) << outOf(*quolmd);
}

TEST(WindowsStartup, r_starts_through_the_startup_record_in_order) {
    auto quolmd = startServing(freePort());
    ASSERT_TRUE(quolmd->waitForOut("fakeR: R_ReplDLLinit")) << outOf(*quolmd);
    EXPECT_TRUE(inOrder(outOf(*quolmd), {
        "R_HOME Checks\n", "Starting R.\n",
        "fakeR: get_R_HOME", "fakeR: R_setStartTime", "fakeR: R_DefParams", "fakeR: getRUser",
        kRecord, "fakeR: R_SetParams rhome=C:\\R home=C:\\users\\quolm\\Documents\n", kHooks,
        "fakeR: GA_initapp argc=0 argv=null", "fakeR: readconsolecfg",
        "Finishing R setup...\n", "fakeR: setup_Rmainloop",
        "Registering R functions...\n", "fakeR: R_registerRoutines call=QuolmBrowser/1,QuolmView/2 others=null",
        "fakeR: R_useDynamicSymbols 0", "Configuring R...\n",
        "fakeR: parse options(browser", "fakeR: parse base::local({r <- getOption(",
        "fakeR: R_ReplDLLinit"}));
}

/* ---- Console hooks ---- */

TEST(WindowsConsole, first_prompt_sets_the_memory_limit_once) {
    int port = freePort();
    auto quolmd = startServing(port);
    Client client;
    ASSERT_TRUE(connectWhenReady(client, port));
    ASSERT_TRUE(quolmd->waitForOut("startDynamicHelp"));
    std::string limit = std::to_string(physicalMiB());
    EXPECT_TRUE(inOrder(outOf(*quolmd), {"fakeR: parse memory.limit(" + limit + ")\n",
                                        "Setting memory limit to " + limit + " MB\n",
                                        "fakeR: parse suppressMessages(tools::startDynamicHelp())\n"}));

    client.input("print again\n");
    ASSERT_TRUE(client.waitFor("executed"));
    ASSERT_TRUE(client.waitFor("environment-content"));
    EXPECT_EQ(1u, count(outOf(*quolmd), "memory.limit(")) << outOf(*quolmd);
}

struct LineCase {
    const char *name;
    std::string sent;      // UTF-8, as the client sends it
    std::string expected;  // in the locale's code page, as R reads it
    std::string read = "";   // what R reads instead, when the program completes the line
};

// Sends each line and checks what R read, "executing", "executed", the log and the echo.
void expectLinesConverted(const std::string &locale, const std::vector<LineCase> &cases) {
    int port = freePort();
    auto quolmd = startServing(port, locale);
    Client client;
    ASSERT_TRUE(connectWhenReady(client, port));
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        client.input(c.sent);
        auto executing = client.waitFor("executing");
        ASSERT_TRUE(executing);
        EXPECT_EQ(c.expected, executing->get("command").to_str());
        std::string read = c.read.empty() ? c.expected : c.read;
        EXPECT_TRUE(waitForLine(*quolmd, "fakeR: read " + hex(read))) << outOf(*quolmd);
        EXPECT_NE(std::string::npos, outOf(*quolmd).find("New input: " + read + "\n"));
        auto executed = client.waitFor("executed");
        ASSERT_TRUE(executed);
        EXPECT_EQ(c.expected, executed->get("command").to_str());
        EXPECT_TRUE(waitForOutput(client, read, "input"));
    }
}

TEST(WindowsConsole, input_lines_reach_r_in_code_page_1252) {
    expectLinesConverted(kLocale1252, {
        {"ascii", "print plain text\n", "print plain text\n"},
        {"held", "print caf\xc3\xa9\n", "print caf\xe9\n"},
        // Look-alikes ("O" for Omega) would change the user's code: escaped instead.
        {"not held", "x <- '\xce\xa9 \xe4\xb8\xad'\n", "x <- '\\u{3a9} \\u{4e2d}'\n"},
        {"surrogate pair", "x <- '\xf0\x9f\x98\x80'\n", "x <- '\\u{d83d}\\u{de00}'\n"},
        {"empty", "", "", "\n"},
        {"NUL", std::string("print a\0b\n", 10), "print a"},
    });
}

TEST(WindowsConsole, input_lines_reach_r_in_code_page_932) {
    expectLinesConverted(kLocale932, {
        {"held", "x <- '\xe4\xb8\xad \xce\xa9'\n", "x <- '\x92\x86 \x83\xb6'\n"},
        {"not held", "x <- 'caf\xc3\xa9'\n", "x <- 'caf\\u{e9}'\n"},
    });
}

// An interrupt reaches R through R for Windows' flag, UserBreak, on which R's event pass
// jumps to R's top level at once. While R evaluates a line, R acts on it. One that arrives
// during the program's own pass in the echo of a line must not jump over the program's
// steps: R reads the line, it is reported as executing and executed, and the interrupt
// stops it at R's next own check, before it prints. A pass that R itself leaves by a jump
// holds no later interrupt back.
TEST(WindowsConsole, interrupts_take_effect_at_rs_own_checks) {
    int port = freePort();
    auto quolmd = startServing(port);
    Client client;
    ASSERT_TRUE(connectWhenReady(client, port));

    client.input("wait\n");
    ASSERT_TRUE(client.waitFor("executing"));
    client.interrupt();
    EXPECT_TRUE(waitForOutput(client, "interrupted\n", "err"));

    client.input("pause-echo\n");
    ASSERT_TRUE(waitForOutput(client, "pause-echo\n> ", ""));  // its echo up to the next prompt
    size_t from = client.received.size();

    client.input("print after\n");
    ASSERT_TRUE(waitForLine(*quolmd, "fakeR: R_ProcessEvents paused")) << outOf(*quolmd);
    client.interrupt();
    ASSERT_TRUE(client.waitFor("environment-content"));  // the next prompt
    ASSERT_EQ((std::vector<std::string>{"executing", "executed", "environment-content"}), client.reportsSince(from));
    EXPECT_EQ("print after\n", client.all("executed", from).at(0).get("command").to_str());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"input", "print after\n"}, {"prompt", "> "}}),
              client.waitForValueOutput(from));
    EXPECT_TRUE(inOrder(outOf(*quolmd), {"fakeR: R_ProcessEvents paused\n", "New input: print after\n",
                                        "fakeR: read " + hex("print after\n") + "\n",
                                        "fakeR: R_ProcessEvents interrupt\n"}));

    // R raises UserBreak itself in the program's pass at the next prompt and jumps out of
    // it: interrupts still reach R afterwards.
    client.input("break-pass\n");
    ASSERT_TRUE(client.waitFor("executed"));
    client.input("wait\n");
    ASSERT_TRUE(client.waitFor("executing"));
    from = client.received.size();
    client.interrupt();
    EXPECT_TRUE(client.waitForOutput("interrupted\n", "err", from));
    EXPECT_EQ(2u, count(outOf(*quolmd), "fakeR: R_ProcessEvents interrupt\n")) << outOf(*quolmd);
}

// Waits for `text` on quolmd's standard output after the first `after`.
bool waitForOutAfter(const Process &quolmd, const std::string &after, const std::string &text) {
    for (int waited = 0; waited < 3000; waited++) {
        std::string out = outOf(quolmd);
        size_t at = out.find(after);
        if (at != std::string::npos && out.find(text, at) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sends the line and waits for its "executed" report.
std::optional<Message> run(Client &client, const std::string &line) {
    client.input(line);
    return client.waitUntil([&](const Message &m) { return m.op() == "executed" && m.get("command").to_str() == line; });
}

// R for Windows checks setTimeLimit's elapsed limit in R_ProcessEvents, which the program
// runs at every console write and while it waits for input, and raises its error there.
// A limit that expires at a write ends the evaluation as R's own check would: R's error is
// printed once, the line is reported with an error and the next line runs. While R waits
// at its prompt the limit has nothing to end and passes unprinted; in a console read of an
// evaluation's own it ends that evaluation.
TEST(WindowsConsole, an_elapsed_time_limit_ends_the_evaluation_it_expires_in) {
    const std::string limitError = "Error: reached elapsed time limit\n";
    int port = freePort();
    auto quolmd = startServing(port);
    Client client;
    ASSERT_TRUE(connectWhenReady(client, port));
    ASSERT_TRUE(run(client, "limit 1000\n"));

    size_t from = client.received.size();
    auto executed = run(client, "repeat .\n");
    ASSERT_TRUE(executed);
    EXPECT_TRUE(executed->get("error").get<bool>());
    auto transcript = client.waitForValueOutput(from, 20000, "repeat .\n");  // up to the next prompt
    ASSERT_FALSE(transcript.empty());
    std::map<std::string, std::string> written;
    for (auto &[type, text] : transcript) written[type] += text;
    EXPECT_EQ(limitError, written["err"]);
    EXPECT_EQ(std::string::npos, written["out"].find("repeat ran out"));

    from = client.received.size();
    executed = run(client, "print idle\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    // At the prompt, a second on from the line's start.
    ASSERT_TRUE(waitForOutAfter(*quolmd, "fakeR: read " + hex("print idle\n"), "fakeR: R_ProcessEvents time limit\n"));
    executed = run(client, "print after\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_TRUE(waitForOutput(client, "after\n", "out"));
    EXPECT_EQ("", client.outputText("err", from));

    // The line is reported at the read's prompt; the limit then ends the read, so the next
    // line is not taken as its answer.
    from = client.received.size();
    client.input("read-line\n");
    ASSERT_TRUE(client.waitForOutput(limitError, "err", from));
    executed = run(client, "print next\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_TRUE(waitForOutput(client, "next\n", "out"));
    EXPECT_EQ(std::string::npos, client.outputText("out", from).find("got ")) << client.outputText("out", from);
}

/* ---- WinSock ---- */

TEST(WindowsNetwork, a_client_is_served_over_winsock) {
    int port = freePort();
    auto quolmd = startServing(port);
    Client first;
    ASSERT_TRUE(connectWhenReady(first, port));
    ASSERT_TRUE(waitForOutput(first, "Stand-in R for quolmd's tests\n", "out"));

    first.input("print hello\n");
    ASSERT_TRUE(first.waitFor("executed"));
    EXPECT_TRUE(waitForOutput(first, "hello\n", "out"));
    first.input("busy\n");
    auto busy = first.waitFor("busy");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->get("busy").get<bool>());
    // R's message and question reach the clients; the question is answered "cancel".
    first.input("ask\n");
    EXPECT_TRUE(waitForOutput(first, "answer=0\n", "out"));
    EXPECT_TRUE(waitForOutput(first, "A message from R\n", "err"));
    EXPECT_TRUE(waitForOutput(first, "A question from R?", "err"));
    first.close();

    // The listener goes on accepting after a client has left.
    Client second;
    ASSERT_TRUE(connectWhenReady(second, port));
    second.input("quit 3\n");
    EXPECT_EQ(3, quolmd->exitCode());
}

TEST(WindowsNetwork, a_port_in_use_ends_with_the_socket_library_code) {
    int port = freePort();
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);

    auto quolmd = startServing(port);
    EXPECT_EQ(255, quolmd->exitCode());  // -1
    // WSAEADDRINUSE, where the Linux build writes errno's EADDRINUSE.
    EXPECT_TRUE(inOrder(outOf(*quolmd), {"Error calling bind(): 10048\n",
                                        "Error during server startup. Please consult debug log for details.\n"}));
    close(listener);
}

}  // namespace

/*
 * Tests quolmd's command-line reading and start-up. Quolm::parseCommandLine is called in-process
 * on a table of word lists, checking either the error text or the resulting port, help port,
 * verbosity and R home. The program is then run as a child process through Process: a refused line
 * must exit non-zero with its message on standard error and nothing on standard output, and
 * start-up must log its first steps in order and settle R_HOME as each case expects. The last test
 * sets the static Quolm::verbose and restores it to zero afterwards.
 */
#include "quolm.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::Process;
using testing_support::ProcessOptions;

/* ---- Command line, read in-process ---- */

struct LineCase {
    std::vector<std::string> words;
    // Checked only when error is empty; rows that expect an error fill these with zeros.
    int port, helpPort, verbose;
    std::string rHome;
    std::string error;  // empty: the line is valid and the values above hold
};

// Default-constructed, so it equals the error field of a line that reads without fault.
const std::string none;

// The first row gives the defaults: port 27000, help port 27100, verbosity 0 and no R home. In a
// group such as "-vp 9000", only p takes the next word. "-p9000" is read as the group p, 9, 0, 0,
// 0 and fails at '9'.
const LineCase lineCases[] = {
    {{}, 27000, 27100, 0, "", none},
    // The three forms of a value, and a missing one.
    {{"--verbose", "3"}, 27000, 27100, 3, "", none},
    {{"--verbose=3"}, 27000, 27100, 3, "", none},
    {{"-v", "3"}, 27000, 27100, 3, "", none},
    {{"-v"}, 27000, 27100, 0, "", none},
    {{"--verbose"}, 27000, 27100, 0, "", none},
    {{"--verbose=-1"}, 27000, 27100, -1, "", none},
    {{"-p", "9000", "-h", "9100"}, 9000, 9100, 0, "", none},
    {{"--port=9000"}, 9000, 27100, 0, "", none},
    {{"--port=", "9000"}, 9000, 27100, 0, "", none},
    {{"--port="}, 27000, 27100, 0, "", none},
    {{"-h"}, 27000, 27100, 0, "", none},
    {{"-r", "/some/dir"}, 27000, 27100, 0, "/some/dir", none},
    {{"--rhome=a=b"}, 27000, 27100, 0, "a=b", none},
    {{"--rhome=/a\nb"}, 27000, 27100, 0, "/a\nb", none},
    // Groups: every option but the last takes its default.
    {{"-vp", "9000"}, 9000, 27100, 0, "", none},
    {{"-p9000"}, 0, 0, 0, "", "Option ‘9’ does not exist"},
    {{"-vzp", "9000"}, 0, 0, 0, "", "Option ‘z’ does not exist"},
    // A next word that begins with "-" is read as an option in its own right.
    {{"--port", "-5"}, 0, 0, 0, "", "Option ‘5’ does not exist"},
    {{"-v", "-1"}, 0, 0, 0, "", "Option ‘1’ does not exist"},
    {{"-p", "--", "-x"}, 27000, 27100, 0, "", none},
    // Words that are not options, and everything after "--", are ignored.
    {{"--p", "9000"}, 27000, 27100, 0, "", none},
    {{"--", "--port", "9000"}, 27000, 27100, 0, "", none},
    {{"foo", "-p=5", "--port.x", "-", "---port", "9000"}, 27000, 27100, 0, "", none},
    // Undeclared names.
    {{"--help"}, 0, 0, 0, "", "Option ‘help’ does not exist"},
    {{"--colour=red"}, 0, 0, 0, "", "Option ‘colour’ does not exist"},
    {{"-P", "9000"}, 0, 0, 0, "", "Option ‘P’ does not exist"},
    // Integers: decimal only, white space and a sign in front, nothing after, 32 bits.
    {{"-p", "080"}, 80, 27100, 0, "", none},
    {{"-p", " +80"}, 80, 27100, 0, "", none},
    {{"--port=\n9000"}, 9000, 27100, 0, "", none},
    {{"--verbose=2147483647"}, 27000, 27100, 2147483647, "", none},
    {{"--verbose=-2147483648"}, 27000, 27100, -2147483647 - 1, "", none},
    {{"-p", "abc"}, 0, 0, 0, "", "Argument ‘abc’ failed to parse"},
    {{"-p", "90a"}, 0, 0, 0, "", "Argument ‘90a’ failed to parse"},
    {{"-p", "9000 "}, 0, 0, 0, "", "Argument ‘9000 ’ failed to parse"},
    {{"-p", "0x10"}, 0, 0, 0, "", "Argument ‘0x10’ failed to parse"},
    {{"-p", "+-5"}, 0, 0, 0, "", "Argument ‘+-5’ failed to parse"},
    {{"-p", ""}, 0, 0, 0, "", "Argument ‘’ failed to parse"},
    {{"-h", "2147483648"}, 0, 0, 0, "", "Argument ‘2147483648’ failed to parse"},
    {{"--verbose=-2147483649"}, 0, 0, 0, "", "Argument ‘-2147483649’ failed to parse"},
    // Repeats: the last wins, but every occurrence must read; the first fault is told.
    {{"--port", "9000", "-p", "9001"}, 9001, 27100, 0, "", none},
    {{"--port", "x", "--port", "9001"}, 0, 0, 0, "", "Argument ‘x’ failed to parse"},
    {{"-p", "x", "-z"}, 0, 0, 0, "", "Argument ‘x’ failed to parse"},
    // Ports must fit 0..65535; the verbosity has no range.
    {{"-p", "65535", "-h", "0"}, 65535, 0, 0, "", none},
    {{"-p", "70000"}, 0, 0, 0, "", "Port ‘70000’ is out of range (0 to 65535)"},
    {{"--port=-5"}, 0, 0, 0, "", "Port ‘-5’ is out of range (0 to 65535)"},
    {{"-h", "70000"}, 0, 0, 0, "", "Help port ‘70000’ is out of range (0 to 65535)"},
};

// Brackets keep empty words and surrounding spaces visible in the trace; for example, {"-p", ""}
// shows as "[-p][]".
std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const auto &word : words) text += "[" + word + "]";
    return text;
}

// The loop skips the value checks when an error is expected, since a refused line's fields carry
// no meaning.
TEST(CommandLine, reads_values_forms_groups_and_rejects_invalid_lines) {
    for (const auto &c : lineCases) {
        SCOPED_TRACE(joined(c.words));
        CommandLine line = Quolm::parseCommandLine(c.words);
        EXPECT_EQ(line.error, c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(line.helpPort, c.helpPort);
        EXPECT_EQ(line.verbose, c.verbose);
        EXPECT_EQ(line.rHome, c.rHome);
    }
}

/* ---- Command line and start-up, seen from outside ---- */

struct RefusedCase {
    std::vector<std::string> args;
    // The whole expected standard error, including its final line feed.
    std::string err;
};

// Each case sets verbosity 3 ahead of the bad word, yet standard output must stay empty, so the
// line is refused before any log line is written.
TEST(CommandLine, invalid_line_exits_with_message_and_starts_nothing) {
    const RefusedCase cases[] = {
        {{"-v", "3", "-p9000"}, "Option ‘9’ does not exist\n"},
        {{"-v", "3", "-p", "70000"}, "Port ‘70000’ is out of range (0 to 65535)\n"},
        {{"-v", "3", "--port", "abc"}, "Argument ‘abc’ failed to parse\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        ProcessOptions options;
        options.args = c.args;
        Process quolmd(options);
        int code = quolmd.exitCode();
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1000);
        EXPECT_EQ(quolmd.err(), c.err);
        EXPECT_EQ(quolmd.out(), "");
    }
}

TEST(StartUp, logs_its_steps_in_order_and_starts_r_without_r_home) {
    ProcessOptions options;
    // freePort supplies a port the daemon can bind, and R_HOME is removed from the environment to
    // check that R starts without it.
    options.args = {"--port", std::to_string(testing_support::freePort()), "-v", "3"};
    options.unsetEnv = {"R_HOME"};
    Process quolmd(options);
    ASSERT_TRUE(quolmd.waitForOut("R version")) << quolmd.out() << quolmd.err();
    std::string out = quolmd.out();
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // exactly these five lines in this order.
    EXPECT_EQ(out.rfind("R_HOME Checks\n"
                        "Initialize Mutex\n"
                        "Creating network object.\n"
                        "Starting network thread.\n"
                        "Starting R.\n",
                        0),
              0u)
        << out;
}

// One R_HOME scenario: unsetRHome removes the variable, env sets variables for the child, logged
// is the expected log prefix, and rStarts says whether R comes up.
struct RHomeCase {
    const char *name;
    std::vector<std::string> args;
    bool unsetRHome;
    std::map<std::string, std::string> env;
    std::string logged;  // the log from its first line up to "Initialize Mutex"
    bool rStarts;
};

// An empty R_HOME and an --rhome directory that does not hold R both stop start-up. A
// one-character rhome is ignored and logs no "Setting" line, so R starts with R_HOME unset.
TEST(StartUp, settles_r_home) {
    const RHomeCase cases[] = {
        {"empty R_HOME stays empty", {"-v", "3"}, false, {{"R_HOME", ""}}, "R_HOME Checks\n", false},
        {"rhome replaces R_HOME", {"-v", "3", "--rhome", "/some/dir"}, false, {{"R_HOME", QUOLM_DEFAULT_R_HOME}},
         "R_HOME Checks\nSetting R_HOME to /some/dir\n", false},
        {"one-character rhome is ignored", {"-v", "3", "-r", "x"}, true, {}, "R_HOME Checks\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.args = c.args;
        options.setEnv = c.env;
        if (c.unsetRHome) options.unsetEnv = {"R_HOME"};
        Process quolmd(options);
        if (c.rStarts) {
            EXPECT_TRUE(quolmd.waitForOut("R version")) << quolmd.out() << quolmd.err();
        } else {
            // A non-zero exit and no "R version" line show that R never started; the log prefix
            // below is still required.
            EXPECT_NE(quolmd.exitCode(), 0);
            EXPECT_EQ(quolmd.out().find("R version"), std::string::npos);
        }
        EXPECT_EQ(quolmd.out().rfind(c.logged + "Initialize Mutex\n", 0), 0u) << quolmd.out();
    }
}

/* ---- The log ---- */

TEST(Log, writes_a_line_only_when_verbosity_reaches_its_level) {
    // The lines are logged at level 3, so verbosity 3 or more prints both and anything lower
    // prints neither. log appends a line feed to each, so "second\n" ends in an empty line.
    const struct {
        int verbose;
        std::string expected;
    } cases[] = {
        {3, "first\nsecond\n\n"},
        {4, "first\nsecond\n\n"},
        {2, ""},
        {-1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verbose);
        Quolm::verbose = c.verbose;
        testing::internal::CaptureStdout();
        Quolm::log("first", 3);
        Quolm::log("second\n", 3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
    // Quolm::verbose is static, so it is put back to zero to keep the last case's value from
    // reaching other tests.
    Quolm::verbose = 0;
}

}  // namespace

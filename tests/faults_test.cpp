// Faults through a real quolmd: clients that die, stall or flood it, R code that fails
// where the program evaluates it, text that is not UTF-8, and what reaches the log.
#include "support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace testing_support;

namespace {

class Faults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()); }

    size_t mark() const { return client.received.size(); }

    // Runs the line and returns its "executed" once its output up to the next prompt is in.
    std::optional<Message> runSettled(const std::string &line) {
        size_t from = mark();
        auto executed = session.run(line);
        client.waitForValueOutput(from);
        return executed;
    }

    // Runs the line and expects it to end without an error and without error output.
    void expectCleanLine(const std::string &line) {
        size_t from = mark();
        auto executed = runSettled(line);
        ASSERT_TRUE(executed) << line;
        EXPECT_FALSE(executed->get("error").get<bool>()) << line;
        for (auto &[type, text] : client.waitForValueOutput(from)) EXPECT_NE(type, "err") << line << ": " << text;
    }

    Session session;
    Client &client = session.client;
};

void resetOnClose(Client &peer) {
    linger reset{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

/* ---- Clients that die or stall ---- */

TEST_F(Faults, client_killed_in_the_middle_of_a_message_leaves_nothing_behind) {
    std::string message = R"({"op":"C_input","value":"cat('never')\n"})";
    for (bool reset : {false, true}) {
        Client victim;
        ASSERT_TRUE(victim.connect(session.port));
        ASSERT_TRUE(victim.waitFor("initialized"));
        victim.sendRaw(message.substr(0, message.size() / 2));
        if (reset) resetOnClose(victim);
        victim.close();
        expectCleanLine("cat('after')\n");
    }
    EXPECT_EQ(client.outputText().find("never"), std::string::npos);
    EXPECT_EQ(session.process.out(), "");  // an unfinished value is dropped without a report
}

TEST_F(Faults, client_reset_while_r_prints_does_not_cut_the_others_output) {
    Client victim;
    ASSERT_TRUE(victim.connect(session.port));
    ASSERT_TRUE(victim.waitFor("initialized"));
    size_t from = mark();
    client.input("for (i in 1:20000) cat('row', i, '\\n')\n");
    ASSERT_TRUE(victim.waitFor("output"));
    resetOnClose(victim);
    victim.close();
    ASSERT_TRUE(client.waitForOutput("row 20000 \n", "out", from));
    std::string text = client.outputText("out", from);
    std::ostringstream expected;
    for (int i = 1; i <= 20000; i++) expected << "row " << i << " \n";
    EXPECT_EQ(text, expected.str());
    EXPECT_FALSE(client.streamError);
}

// A client that never reads fills its connection's buffers; sends to it then block, on
// R's thread too. A message still not gone after a few seconds gives the client up.
TEST_F(Faults, client_that_never_reads_is_dropped_and_r_and_the_others_go_on) {
    Client lazy;
    ASSERT_TRUE(lazy.connect(session.port));
    int small = 65536;  // a fixed buffer: the system would otherwise let it grow to tens of MB
    setsockopt(lazy.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(lazy.receive(patienceMs()));  // its greeting has begun: it is in the list
    size_t from = mark();
    client.input("for (i in 1:30) cat(strrep('x', 1e6), i, '\\n')\n");
    ASSERT_TRUE(client.waitFor("executed"));
    ASSERT_TRUE(client.waitForOutput(" 30 \n", "out", from))
        << "closed " << client.closedByPeer() << ", stream error " << client.streamError << ": " << session.process.err();
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);

    // What the lazy client was sent is whole messages, up to one cut off where it was dropped.
    while (lazy.next()) {
    }
    EXPECT_TRUE(lazy.closedByPeer());
    EXPECT_FALSE(lazy.streamError);
    EXPECT_FALSE(client.streamError);
}

// A client that never reads keeps sending requests while R prints to one that keeps up.
// Being cut off ends only what goes to it: every request it sent is still read, and
// answered to the other client; it then sees the end of its stream.
TEST_F(Faults, client_cut_off_for_falling_behind_still_has_every_request_answered) {
    Client lazy;
    ASSERT_TRUE(lazy.connect(session.port));
    int small = 65536;
    setsockopt(lazy.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(lazy.receive(testing_support::patienceMs()));  // greeted: in the list
    std::atomic<bool> printing{true};
    std::vector<std::string> sent;  // the ids of the requests sent whole
    std::thread requests([&] {
        for (int i = 0; printing || i % 20 != 0; i++) {
            std::string id = "lazy" + std::to_string(i);
            if (!lazy.expr(id, std::to_string(i))) break;
            sent.push_back(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    size_t from = mark();
    client.input("for (i in 1:200) cat(rep(paste0(strrep('x', 99), '\\n'), 1000), sep = ''); cat('END\\n')\n");
    bool printed = client.waitForOutput("END\n", "out", from);
    printing = false;
    requests.join();
    ASSERT_TRUE(printed);
    ASSERT_FALSE(sent.empty());
    client.waitForResult(sent.back());  // replies come in the order of the requests
    std::set<std::string> answered;
    for (auto &reply : client.all("expression-result")) answered.insert(reply.get("id").to_str());
    for (auto &id : sent) EXPECT_TRUE(answered.count(id)) << id << " of " << sent.size();
    while (lazy.next()) {
    }
    EXPECT_TRUE(lazy.closedByPeer());  // it was cut off
    EXPECT_FALSE(lazy.streamError);
}

/* ---- Connections that come and go ---- */

// Whether the out text from "line 1" on is "line 1 \n" to "line <count> \n", each once
// and in order; says where it first differs.
testing::AssertionResult haveNumberedLines(const std::string &out, int count) {
    std::string expected;
    for (int i = 1; i <= count; i++) expected += "line " + std::to_string(i) + " \n";
    std::string text = out.substr(std::min(out.find("line 1 \n"), out.size()));
    if (text == expected) return testing::AssertionSuccess();
    size_t at = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first - text.begin();
    return testing::AssertionFailure() << "differs at byte " << at << ": got \"" << text.substr(at, 40)
                                       << "\", expected \"" << expected.substr(at, 40) << "\"";
}

// Opens the port and closes it again after `open`, as editors probing a port do.
void probe(int port, std::chrono::milliseconds open) {
    Client prober;
    ASSERT_TRUE(prober.connect(port));
    std::this_thread::sleep_for(open);
}

// What R prints while only probes are connected waits for the client that stays.
TEST_F(Faults, output_that_went_only_to_probes_reaches_the_client_that_comes_back) {
    client.input("for (i in 1:1500) {cat('line', i, '\\n'); Sys.sleep(0.005)}\n");
    client.close();
    for (int i = 0; i < 20; i++) {
        probe(session.port, std::chrono::milliseconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Client back;
    ASSERT_TRUE(back.connect(session.port));
    ASSERT_TRUE(back.waitForOutput("line 1500 \n", "out", 0));
    EXPECT_TRUE(haveNumberedLines(back.outputText("out"), 1500));
}

// A client that joins while a probe has the undelivered output gets it in its greeting,
// before what R prints after.
TEST_F(Faults, a_client_joining_beside_a_probe_gets_the_undelivered_output_first) {
    client.input("for (i in 1:300) {cat('line', i, '\\n'); Sys.sleep(0.01)}\n");
    client.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client prober, joiner;
    auto probed = std::chrono::steady_clock::now();
    ASSERT_TRUE(prober.connect(session.port));
    ASSERT_TRUE(prober.receive(testing_support::patienceMs()));  // greeted, with the output so far
    ASSERT_TRUE(joiner.connect(session.port));
    ASSERT_TRUE(joiner.waitFor("wd"));
    prober.close();
    if (std::chrono::steady_clock::now() - probed > std::chrono::milliseconds(800)) {
        GTEST_SKIP() << "the probe was open close to a second: what it was sent may count as delivered";
    }
    ASSERT_TRUE(joiner.waitForOutput("line 300 \n", "out", 0));
    EXPECT_TRUE(haveNumberedLines(joiner.outputText("out"), 300));
}

// Much output at once leaves in messages of about a megabyte, cut between characters:
// a client that reads steadily is never given up for the size of one message.
TEST_F(Faults, much_output_at_once_leaves_in_messages_of_a_megabyte_cut_between_characters) {
    size_t from = mark();
    ASSERT_TRUE(session.run("for (i in 1:3) cat(paste0('x', strrep('\\u00e9', 1e6))); cat('END\\n')\n"));
    ASSERT_TRUE(client.waitForOutput("END\n", "out", from));
    std::string expected;
    for (int i = 0; i < 3; i++) {
        expected += "x";  // puts the megabyte boundaries inside characters
        for (int j = 0; j < 1000000; j++) expected += "\u00e9";
    }
    EXPECT_TRUE(client.outputText("out", from) == expected + "END\n");
    size_t messages = 0;
    for (auto &message : client.all("output", from)) {
        size_t bytes = 0;
        for (auto &record : message.get("output").get<picojson::array>()) bytes += record.get("text").to_str().size();
        EXPECT_LE(bytes, size_t(1) << 20);
        messages++;
    }
    EXPECT_GE(messages, 6u);
}

TEST(DescriptorLimit, idle_connections_past_the_limit_wait_and_the_failure_and_recovery_are_each_reported_once) {
    ProcessOptions options;
    options.fileLimit = 256;  // R refuses to start below about 130
    Session session(options);
    ASSERT_TRUE(session.ready());
    auto exhausted = [&] { return session.process.err().find("Too many open files\n") != std::string::npos; };
    // Idle clients, each greeted before the next connects, until accepting fails.
    std::vector<std::unique_ptr<Client>> idle;
    while (!exhausted()) {
        ASSERT_LT(idle.size(), 300u);
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connect(session.port));
        ASSERT_TRUE(eventually([&] { return idle.back()->receive(10) || exhausted(); }));
    }
    EXPECT_GT(idle.size(), 100u);
    EXPECT_EQ(session.valueOf("1 + 1").get<double>(), 2);  // R and the connected client go on
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // accepting is retried meanwhile

    idle.clear();
    Client later;
    ASSERT_TRUE(later.connect(session.port));
    ASSERT_TRUE(later.waitFor("initialized"));
    size_t from = session.client.received.size();
    ASSERT_TRUE(session.run("cat('still here\\n')\n"));
    EXPECT_TRUE(later.waitForOutput("still here", "out"));
    EXPECT_TRUE(session.client.waitForOutput("still here", "out", from));
    EXPECT_EQ(session.process.err(), "Too many open files\nAccepting connections works again.\n");
}

/* ---- R's workspace at start ---- */

TEST(Workspace, saved_workspace_in_the_working_directory_is_in_the_first_listing) {
    std::string dir = tempDir();
    {
        ProcessOptions options;
        options.cwd = dir;
        Session saving(options);
        ASSERT_TRUE(saving.ready());
        ASSERT_TRUE(saving.run("restored <- 42; .dotted <- 'd'; save.image()\n"));
        saving.client.input("q('no')\n");
        ASSERT_EQ(saving.process.exitCode(), 0) << saving.process.err();
    }
    // R's user profile waits for a file, so the client is there for the first prompt.
    std::string gate = tempDir();
    std::ofstream(gate + "/profile.R") << "while (!file.exists('" << gate << "/go')) Sys.sleep(0.01)\n";
    ProcessOptions options;
    options.cwd = dir;
    options.setEnv["R_PROFILE_USER"] = gate + "/profile.R";
    Session session(options);
    ASSERT_TRUE(session.client.connect(session.port));
    ASSERT_TRUE(session.client.waitFor("wd"));
    std::ofstream(gate + "/go").put('\n');
    auto listing = session.client.waitFor("environment-content");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->get("content").serialize(),
              R"([{"name":".dotted","subtype":"","type":"string","value":"d"},)"
              R"({"name":"restored","subtype":"","type":"float","value":42}])");
}

/* ---- R code that fails where the program evaluates it ---- */

// R defers warnings to the end of the next top-level evaluation: without care, those of
// a request would be printed after the user's next line and mark it as failed.
TEST_F(Faults, warnings_of_requests_do_not_fall_on_the_next_line) {
    EXPECT_EQ(session.valueOf("{warning('request warning'); 2}").get<double>(), 2);
    expectCleanLine("1 + 1\n");
    ASSERT_TRUE(session.run("makeActiveBinding('noisy', function() {warning('binding warning'); 1}, globalenv())\n"));
    EXPECT_EQ(session.valueOf("noisy").get<double>(), 1);
    expectCleanLine("2 + 2\n");
    expectCleanLine("3 + 3\n");
    EXPECT_EQ(client.outputText("err").find("arning"), std::string::npos) << client.outputText("err");
}

// The listing does not wait for a binding that sleeps; a request that names it does,
// until it is interrupted.
TEST_F(Faults, slow_binding_is_listed_at_once_and_a_request_for_it_can_be_interrupted) {
    ASSERT_TRUE(session.run("makeActiveBinding('slow', local({n <- 0; function() {n <<- n + 1; if (n == 1) {cat('sleeping\\n'); Sys.sleep(60)}; n}}), "
                            "globalenv())\n"));
    EXPECT_EQ(client.waitForListing()["slow"].get("type").to_str(), "unknown");
    size_t from = mark();
    client.expr("slow", "slow");
    client.listEnv();  // served after the request
    ASSERT_TRUE(client.waitForOutput("sleeping", "out", from));
    client.interrupt();
    auto reply = client.waitForResult("slow");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("result").get("value").to_str(), "Error: interrupted\n");
    EXPECT_EQ(client.waitForListing()["slow"].get("type").to_str(), "unknown");
    auto executed = session.run("invisible(0)\n");
    ASSERT_TRUE(executed);
    EXPECT_FALSE(executed->get("error").get<bool>());
    EXPECT_EQ(session.valueOf("slow").get<double>(), 2);
}

TEST_F(Faults, failing_view_and_browser_calls_are_r_errors_and_send_nothing) {
    const char *lines[] = {
        "view(stop('forced'))",
        "deparse <- function(...) stop('no deparse'); view(1)",
        "rm(deparse); browseURL(NA)",
        "b <- '\\xff'; Encoding(b) <- 'bytes'; browseURL(b)",
        ".Call('QuolmView', b, 1)",
    };
    for (auto line : lines) {
        size_t from = mark();
        auto executed = runSettled(std::string(line) + "\n");
        ASSERT_TRUE(executed) << line;
        EXPECT_TRUE(executed->get("error").get<bool>()) << line;
        EXPECT_TRUE(client.all("url", from).empty()) << line;
        EXPECT_TRUE(client.all("inspect", from).empty()) << line;
    }
    expectCleanLine("view(1)\n");
    EXPECT_EQ(client.all("inspect").size(), 1u);
}

/* ---- Text that is not UTF-8 ---- */

// In a UTF-8 locale every message is valid UTF-8: a byte outside a valid sequence
// arrives as the text \xhh, as R prints it, in output, values, names and echoed input;
// valid text arrives byte for byte.
TEST_F(Faults, text_that_is_not_utf8_arrives_as_r_prints_it_and_the_stream_stays_utf8) {
    struct Case {
        std::string make;    // R code whose value is the string x
        std::string value;   // x in descriptions
        std::string output;  // what cat(x) writes
    } cases[] = {
        {"'caf\\xe9'", "caf\\xe9", "caf\\xe9"},
        {"rawToChar(as.raw(c(0x61, 0xe6, 0x97)))", "a\\xe6\\x97", "a\\xe6\\x97"},
        {"local({b <- 'caf\\xe9'; Encoding(b) <- 'bytes'; b})", "caf\\xe9", "caf\\xe9"},
        {"local({b <- '\\u00e9'; Encoding(b) <- 'bytes'; b})", "\xc3\xa9", "\\xc3\\xa9"},  // cat escapes "bytes"
        {"local({l <- 'caf\\xe9'; Encoding(l) <- 'latin1'; l})", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"'caf\\u00e9'", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"'\\u4e2d\\u6587 \\U0001F600'", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
    };
    for (auto &c : cases) {
        size_t from = mark();
        ASSERT_TRUE(session.run("x <- " + c.make + "; cat('<', x, '>\\n', sep = '')\n")) << c.make;
        EXPECT_EQ(client.waitForListing()["x"].get("value").to_str(), c.value) << c.make;
        EXPECT_TRUE(client.waitForOutput("<" + c.output + ">\n", "out", from)) << c.make << ": " << client.outputText("out", from);
        EXPECT_EQ(session.valueOf("x").to_str(), c.value) << c.make;
        auto named = session.evaluate("setNames(1:2, c(x, 'b'))");
        ASSERT_TRUE(named);
        EXPECT_EQ(named->get("names").serialize(), picojson::value(picojson::array{picojson::value(c.value), picojson::value("b")}).serialize()) << c.make;
    }

    ASSERT_TRUE(session.run("assign('a\\xfeb', 3)\n"));
    EXPECT_EQ(client.waitForListing()["a\\xfeb"].get("value").get<double>(), 3);

    size_t from = mark();
    std::string raw = "x\xff <- 1\n";  // R's parser refuses it
    auto executed = session.run(raw);
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), "x\\xff <- 1\n");
    EXPECT_TRUE(executed->get("error").get<bool>());
    EXPECT_TRUE(client.waitForOutput("invalid multibyte character", "err", from));
    EXPECT_TRUE(client.waitForOutput("x\\xff <- 1\n", "input", from));  // the echo, as R prints it
    expectCleanLine("invisible(0)\n");
    EXPECT_FALSE(client.streamError);
    EXPECT_TRUE(isStrictUtf8(client.raw));
}

// In a locale that is not UTF-8 bytes pass as they are.
TEST(Utf8, in_the_c_locale_bytes_pass_unchanged) {
    ProcessOptions options;
    options.setEnv["LANG"] = "C";
    Session session(options);
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.run("x <- 'caf\\xe9'\n"));
    EXPECT_EQ(session.client.waitForListing()["x"].get("value").to_str(), "caf\xe9");
    EXPECT_EQ(session.valueOf("x").to_str(), "caf\xe9");
}

/* ---- What the program exposes ---- */

// The TCP listeners of a process: "address:port" in /proc's hexadecimal form, found
// through the socket inodes among its descriptors.
std::vector<std::string> listeningAddresses(pid_t pid) {
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 4096; fd++) {
        char target[256] = {};
        ssize_t n = readlink((fdDir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        std::string link(target, n > 0 ? n : 0);
        if (link.compare(0, 8, "socket:[") == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    std::vector<std::string> found;
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(readFile("/proc/" + std::to_string(pid) + table));
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode)) found.push_back(local);
        }
    }
    return found;
}

std::string hexPort(int port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

TEST_F(Faults, every_listener_is_bound_to_127_0_0_1_only) {
    auto found = listeningAddresses(session.process.id());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected{"0100007F:" + hexPort(session.port)};
    // R's help server, once started, listens too: on the loopback address as well.
    if (found.size() == 2) expected.push_back("0100007F:" + hexPort(session.helpPort));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// Below verbosity 3 the program writes client data only inside its reports on bad
// packets, which quote the packet.
TEST(Log, below_verbosity_3_client_data_appears_only_in_packet_reports) {
    const std::string mark = "QZX7";
    for (int verbosity : {0, 2}) {
        ProcessOptions options;
        options.args = {"--verbose=" + std::to_string(verbosity)};
        Session session(options);
        ASSERT_TRUE(session.ready());
        Client &client = session.client;
        client.input("QZX7_var <- 'QZX7'; cat('QZX7\\n'); message('QZX7'); browseURL('http://QZX7/'); stop('QZX7')\n");
        client.input("QZX7 )\n");
        client.expr("QZX7-id", "'QZX7'");
        client.expr("QZX7-excerpt", "'QZX7'", true);
        client.expr("QZX7-bad", "QZX7 +");
        client.listEnv("QZX7-env");
        client.send({{"op", picojson::value("QZX7-op")}});
        client.sendRaw(R"({"QZX7":1} ["QZX7"] {QZX7})" "\n");
        client.expr("last", "1");
        ASSERT_TRUE(client.waitForResult("last"));
        client.input("q('no')\n");  // standard output goes to a file: it is flushed at the end
        ASSERT_EQ(session.process.exitCode(), 0) << session.process.err();

        const char *reports[] = {"JSON does not have an op code: ", "JSON is not an object: ",
                                 "Error while parsing JSON entry: ", "Packet is: "};
        std::istringstream lines(session.process.out());
        std::string line, rest;
        while (std::getline(lines, line)) {
            bool report = std::any_of(std::begin(reports), std::end(reports),
                                      [&](const char *head) { return line.rfind(head, 0) == 0; });
            if (!report) rest += line + "\n";
        }
        EXPECT_NE(session.process.out().find(mark), std::string::npos) << "the packet reports quote the packets";
        EXPECT_EQ(rest.find(mark), std::string::npos) << rest;
        EXPECT_EQ(session.process.err().find(mark), std::string::npos) << session.process.err();
    }
}

/* ---- How the process lives among others ---- */

// Lives and runs a line that defines `name`, which a request then reads back.
void expectLineRuns(Session &session, const std::string &name) {
    int status;
    ASSERT_FALSE(session.process.wait(0, &status)) << "ended with status " << status;
    size_t from = session.client.received.size();
    auto executed = session.run(name + " <- '" + name + "'\n");
    ASSERT_TRUE(executed) << name;
    EXPECT_FALSE(executed->get("error").get<bool>()) << name << ": " << session.client.outputText("err", from);
    EXPECT_EQ(session.valueOf(name).to_str(), name);
}

// A front end that started the program with pipes for its standard streams and then went
// away: the log and the reports find no reader. At verbosity 0 the reports of bad
// packets are written on client threads, at 3 R's console text is logged on R's thread.
TEST(Streams, log_and_reports_without_a_reader_go_quiet_and_every_line_runs) {
    for (int verbosity : {0, 3}) {
        SCOPED_TRACE(verbosity);
        ProcessOptions options;
        options.args = {"--verbose=" + std::to_string(verbosity)};
        options.outputPipes = true;
        Session session(options);
        ASSERT_TRUE(session.ready());
        session.process.closeOutputPipes();
        for (int round = 0; round < 5; round++) {
            session.client.sendRaw(R"({"no":"op"} [1] {"bad" 1})" "\n");
            ASSERT_TRUE(session.run("cat('printed\\n'); message('warned')\n"));
            expectLineRuns(session, "line" + std::to_string(round));
        }
        session.client.input("q('no')\n");  // the streams are flushed at the end
        EXPECT_EQ(session.process.exitCode(), 0);
    }
}

// A process that R starts and that outlives the program holds none of its sockets: the
// clients see the end of their connection, and the port is free again at once.
TEST(Streams, a_child_that_outlives_the_program_holds_neither_the_port_nor_the_connections) {
    Session session;
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.run("system('sleep 61 & echo $! > sleep.pid', wait = FALSE); Sys.sleep(0.2)\n"));
    std::string pidFile = session.process.directory() + "/sleep.pid";
    eventually([&] { return !readFile(pidFile).empty(); });
    pid_t sleeper = std::atoi(readFile(pidFile).c_str());
    ASSERT_GT(sleeper, 0);
    session.client.input("q('no')\n");
    EXPECT_EQ(session.process.exitCode(), 0);
    while (session.client.next()) {
    }
    EXPECT_TRUE(session.client.closedByPeer());
    auto held = listeningAddresses(sleeper);  // R's help server is R's to keep
    kill(sleeper, SIGKILL);
    EXPECT_EQ(std::count(held.begin(), held.end(), "0100007F:" + hexPort(session.port)), 0);
    int listener = listenOnLoopback(session.port, true);
    EXPECT_GE(listener, 0) << "the port is still taken";
    close(listener);
}

// Whether the process is gone, or ended and waiting to be reaped by whoever inherited it.
bool ended(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0);
}

// A session that ends takes with it what R started: a parallel job, which exits only on
// its parent's word, and a command left running in the background.
TEST(Streams, ending_a_session_ends_the_processes_r_started) {
    std::vector<pid_t> started;
    {
        Session session;
        ASSERT_TRUE(session.ready());
        ASSERT_TRUE(session.run("job <- parallel::mcparallel(repeat Sys.sleep(1)); "
                                "system('sleep 300 & echo $! > sleep.pid', wait = FALSE)\n"));
        started.push_back(static_cast<pid_t>(session.valueOf("job$pid").get<double>()));
        std::string pidFile = session.process.directory() + "/sleep.pid";
        ASSERT_TRUE(eventually([&] { return !readFile(pidFile).empty(); }));
        started.push_back(std::atoi(readFile(pidFile).c_str()));
        for (pid_t pid : started) ASSERT_FALSE(ended(pid)) << pid;
    }
    for (pid_t pid : started) EXPECT_TRUE(eventually([pid] { return ended(pid); })) << pid;
}

// Started without descriptor 0, 1 or 2, the program gives its number to nothing it opens
// later: at verbosity 3 no log line reaches the clients, and lines run.
TEST(Streams, started_with_a_standard_descriptor_closed_the_log_stays_off_the_clients) {
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        ProcessOptions options;
        options.args = {"--verbose=3"};
        options.closed = {fd};
        Session session(options);
        ASSERT_TRUE(session.ready());
        for (int round = 0; round < 3; round++) expectLineRuns(session, "line" + std::to_string(round));
        std::string text = session.client.outputText();
        for (const char *logged : {"New input:", "Starting R.", "Configuring R..."}) {
            EXPECT_EQ(text.find(logged), std::string::npos) << logged;
        }
    }
}

// Forked R children sleep and print while lines and requests arrive: none of them takes
// the wake-up meant for the parent, so every line gets its "executed".
TEST(Streams, forked_children_never_hold_back_the_parents_lines) {
    Session session;
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.run("library(parallel); job <- mcparallel({ for (i in 1:300) { Sys.sleep(0.1); cat('child', i, '\\n') }; 1 })\n"));
    for (int round = 0; round < 8; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pace of a user typing
        expectLineRuns(session, "alone" + std::to_string(round));
    }
    // Lines and requests queue up while the parent waits for its workers.
    Client &client = session.client;
    size_t from = client.received.size();
    client.input("workers <- mclapply(1:2, function(i) { for (k in 1:20) { Sys.sleep(0.05); cat('worker', i, k, '\\n') }; i }, mc.cores = 2)\n");
    for (int round = 0; round < 4; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.input("beside" + std::to_string(round) + " <- " + std::to_string(round) + "\n");
        client.expr("during" + std::to_string(round), "1");
    }
    for (int value = 0; value < 5; value++) ASSERT_TRUE(client.waitFor("executed"));
    EXPECT_EQ(session.valueOf("c(length(workers), beside3)").serialize(), "[2,3]");
    EXPECT_EQ(client.all("expression-result", from).size(), 5u);
    EXPECT_TRUE(client.waitForOutput("worker 2 20 \n", "out", from));
    EXPECT_TRUE(client.waitForOutput("child 1 \n", "out"));
    ASSERT_TRUE(session.run("tools::pskill(job$pid); invisible(mccollect(job))\n"));
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readFile(entry.path() / "stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 1));
        std::string state;
        pid_t parentId = 0;
        fields >> state >> parentId;
        if (parentId == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// A forked child can never be given input: its console reads meet the end of input at
// once, as R's do with its standard input closed, and the parent collects what it
// returns. Its browser and view calls send nothing; one back at R's top level (a bare
// fork) ends. A child that hangs is killed.
TEST(Streams, forked_children_meet_the_end_of_their_input) {
    Session session;
    ASSERT_TRUE(session.ready());
    Client &client = session.client;
    struct Case {
        const char *line;     // forks, keeps the job in j (if one), and prints what comes back
        const char *printed;  // in the line's "out" text
    } cases[] = {
        {"j <- mcparallel({ browser(); 7 }); str(mccollect(j))\n", " num 7"},
        {"j <- mcparallel({ browseURL('http://127.0.0.1:9/x'); view(1); 7 }); str(mccollect(j))\n", " num 7"},
        {"j <- NULL; str(mclapply(1:2, function(i) scan(n = 1), mc.cores = 2))\n",
         "List of 2\n $ : num(0) \n $ : num(0) \n"},
        {"j <- parallel:::mcfork(); if (inherits(j, 'masterProcess')) cat('child\\n') else str(mccollect(j))\n", " NULL"},
    };
    ASSERT_TRUE(session.run("library(parallel)\n"));
    for (auto &c : cases) {
        size_t from = client.received.size();
        client.input(c.line);
        bool collected = client.waitFor("executed").has_value();
        EXPECT_TRUE(collected) << c.line;
        if (!collected) {
            client.interrupt();
            ASSERT_TRUE(client.waitFor("executed"));
            ASSERT_TRUE(session.run("if (!is.null(j)) tools::pskill(j$pid, tools::SIGKILL)\n"));
            continue;
        }
        EXPECT_TRUE(client.waitForOutput(c.printed, "out", from)) << c.line << client.outputText("out", from);
    }
    EXPECT_TRUE(client.all("url").empty());
    EXPECT_TRUE(client.all("inspect").empty());
    // A child may still wait for its parent's leave to exit (parallel's mcexit), which a
    // parent that the test ends never gives.
    for (pid_t child : childrenOf(session.process.id())) kill(child, SIGKILL);
}

}  // namespace

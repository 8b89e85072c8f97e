// Output that does not come through R's console writer, through a real quolmd: the
// pager, and what child processes and C code write to descriptors 1 and 2.
#include "support/session.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace testing_support;
using Records = std::vector<std::pair<std::string, std::string>>;

namespace {

// True when `text` is well-formed UTF-8 (no cut or stray sequence).
bool validUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = text[i];
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; k++) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

class Output : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.ready()); }

    size_t mark() const { return client.received.size(); }

    // The records of one input line, from its echo to the next prompt.
    Records recordsOf(const std::string &line) {
        size_t from = mark();
        client.input(line);
        return client.waitForValueOutput(from, patienceMs(), line);
    }

    // Loads the routine writeStdout, which leaves its text in C's stdout buffer.
    void loadStdoutWriter() { ASSERT_TRUE(session.run("dyn.load('" STDOUT_WRITER "')\n")); }

    // The text of one type in `records`.
    static std::string textOf(const Records &records, const std::string &type) {
        std::string text;
        for (auto &[recordType, recordText] : records) {
            if (recordType == type) text += recordText;
        }
        return text;
    }

    // Reads as a client that takes 64 KiB at a time with pauses between, until `bytes`
    // more have arrived; false when they do not within a generous time.
    bool readSlowly(size_t bytes) {
        size_t until = client.raw.size() + bytes;
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (client.raw.size() < until) {
            if (std::chrono::steady_clock::now() > end) return false;
            client.receive(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // True when R's working directory holds a file of this name.
    bool exists(const std::string &name) const {
        return std::ifstream(session.process.directory() + "/" + name).good();
    }

    // R's own pager program would show nothing: what is shown comes through the program.
    Session session{[] {
        ProcessOptions options;
        options.setEnv["PAGER"] = "false";
        return options;
    }()};
    Client &client = session.client;
};

/* ---- Pager ---- */

TEST_F(Output, shown_files_arrive_as_r_shows_them) {
    ASSERT_TRUE(session.run("f <- tempfile(); writeLines(c('x', 'y'), f)\n"));
    struct Case {
        const char *line;
        const char *shown;  // the "out" text between the echo and the prompt
    } cases[] = {
        {"file.show(f, header = 'H')\n", "H\n\nx\ny\n\n"},
        {"file.show(f)\n", "x\ny\n\n"},
        {"file.show(f, f, header = c('A', ''), title = 'T')\n", "A\n\nx\ny\n\nx\ny\n\n"},
        {"file.show(c(f, '/nonexistent/z'), header = c('A', 'B'))\n",
         "A\n\nx\ny\n\nB\n\nCannot open file '/nonexistent/z': No such file or directory\n\n"},
        {"cat('a'); file.show(f); cat('c')\n", "ax\ny\n\nc"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(recordsOf(c.line), (Records{{"input", c.line}, {"out", c.shown}, {"prompt", "> "}}));
    }
    EXPECT_TRUE(session.valueOf("file.exists(f)").get<bool>());
}

TEST_F(Output, delete_flag_removes_the_shown_file) {
    std::string line = "f <- tempfile(); writeLines('gone', f); file.show(f, delete.file = TRUE)\n";
    EXPECT_EQ(recordsOf(line), (Records{{"input", line}, {"out", "gone\n\n"}, {"prompt", "> "}}));
    EXPECT_FALSE(session.valueOf("file.exists(f)").get<bool>());
}

TEST_F(Output, text_help_is_shown_as_output) {
    auto records = recordsOf("help('sum', help_type = 'text')\n");
    std::string shown = textOf(records, "out");
    EXPECT_NE(shown.find("package:base"), std::string::npos) << shown;
    EXPECT_NE(shown.find("sum(..., na.rm = FALSE)"), std::string::npos) << shown;
    EXPECT_EQ(textOf(records, "err"), "");
}

/* ---- Descriptors 1 and 2 ---- */

TEST_F(Output, descriptor_output_keeps_its_place_among_r_output) {
    loadStdoutWriter();
    struct Case {
        std::string line;
        Records between;  // the records between the echo and the prompt
    } cases[] = {
        {"cat('a'); system('echo b'); cat('c')\n", {{"out", "ab\nc"}}},
        {"cat('a'); system('echo b; echo e >&2'); cat('c')\n", {{"out", "ab\n"}, {"err", "e\n"}, {"out", "c"}}},
        {"system2('sh', c('-c', shQuote('echo e >&2')))\n", {{"err", "e\n"}}},
        {"cat('a'); invisible(.C('writeStdout', 'b\\n')); cat('c')\n", {{"out", "ab\nc"}}},
        // a forked R, with its console text
        {"invisible(parallel::mccollect(parallel::mcparallel(cat('w\\n'))))\n", {{"out", "w\n"}}},
        // written last, before the prompt
        {"system('printf tail')\n", {{"out", "tail"}}},
    };
    for (auto &c : cases) {
        Records expected{{"input", c.line}};
        expected.insert(expected.end(), c.between.begin(), c.between.end());
        expected.emplace_back("prompt", "> ");
        EXPECT_EQ(recordsOf(c.line), expected);
    }
    EXPECT_EQ(session.valueOf("isatty(stdout())").get<bool>(), false);
}

// Text that native code writes straight to descriptors 1 and 2 is still in the pipe, or
// in the reader thread's hands, when R writes next: it comes first all the same. Many
// rounds, since either may win the race for it.
TEST_F(Output, descriptor_writes_just_before_r_output_come_first) {
    loadStdoutWriter();
    std::string line = "for (i in 1:1000) { .C('writeDescriptor', 'b', 1L); cat('c'); "
                       ".C('writeDescriptor', 'e', 2L); cat('c') }\n";
    Records expected{{"input", line}};
    auto add = [&](const std::string &type, const std::string &text) {
        if (expected.back().first == type) expected.back().second += text;
        else expected.emplace_back(type, text);
    };
    for (int i = 0; i < 1000; i++) {
        add("out", "bc");
        add("err", "e");
        add("out", "c");
    }
    expected.emplace_back("prompt", "> ");
    EXPECT_EQ(recordsOf(line), expected);
}

// With every write end closed, the pipes stay readable at their end: R's waits must not
// wake at once for ever. The process's CPU time over a second of waiting tells.
TEST_F(Output, closed_descriptors_leave_waits_idle) {
    loadStdoutWriter();
    ASSERT_TRUE(session.run("invisible(.C('closeStandardDescriptors'))\n"));
    auto cpu = session.valueOf("{t <- proc.time(); Sys.sleep(1); d <- proc.time() - t; d[[1]] + d[[2]]}");
    EXPECT_LT(cpu.get<double>(), 0.5);
}

// The reader thread's first read ends inside the two bytes of "é".
TEST_F(Output, character_cut_by_a_read_arrives_whole) {
    size_t from = mark();
    auto records = recordsOf("system(\"printf 'caf\\\\303'; sleep 0.3; printf '\\\\251\\\\n'\")\n");
    EXPECT_EQ(textOf(records, "out"), "caf\xc3\xa9\n");
    for (auto &message : client.all("output", from)) EXPECT_TRUE(validUtf8(message.text)) << message.text;
}

// A sequence that never ends is not held past the prompt.
TEST_F(Output, cut_sequence_goes_out_before_the_prompt) {
    auto records = recordsOf("system(\"printf 'ab\\\\303'\")\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, "out");
    EXPECT_EQ(records[1].second.substr(0, 2), "ab");
    EXPECT_GT(records[1].second.size(), 2u);
}

TEST(OutputLog, log_and_reports_keep_the_original_streams) {
    ProcessOptions options;
    options.args = {"--verbose=3"};
    Session session(options);
    ASSERT_TRUE(session.ready());
    size_t from = session.client.received.size();
    ASSERT_TRUE(session.run("system('echo hi; echo oops >&2')\n"));
    ASSERT_TRUE(session.client.waitForOutput("oops\n", "err", from));
    EXPECT_EQ(session.client.outputText("out", from), "hi\n");
    ASSERT_TRUE(session.client.sendRaw("[1]"));
    ASSERT_TRUE(session.run("1\n"));  // its log line flushes the report
    std::string log = session.process.out();
    EXPECT_NE(log.find("JSON is not an object: [1]"), std::string::npos) << log;
    EXPECT_NE(log.find("New input: system('echo hi; echo oops >&2')\n\nhi\n"), std::string::npos) << log;
    EXPECT_NE(log.find("oops\n"), std::string::npos) << log;
    EXPECT_EQ(session.process.err(), "");
    EXPECT_EQ(session.client.outputText("out", from).find("JSON"), std::string::npos);
}

// R's user profile runs a child that writes far more than a pipe holds, before any client
// is connected, then leaves a mark.
TEST(OutputLog, child_output_without_a_client_is_held_for_it) {
    std::string dir = tempDir();
    {
        std::ofstream profile(dir + "/profile.R");
        profile << "system('yes 0123456789abcdef | head -n 100000'); cat('after\\n'); file.create('" << dir
                << "/done')\n";
    }
    ProcessOptions options;
    options.setEnv["R_PROFILE_USER"] = dir + "/profile.R";
    Session session(options);
    ASSERT_TRUE(eventually([&] { return !!std::ifstream(dir + "/done"); }));
    ASSERT_TRUE(session.ready());
    std::string lines;
    for (int i = 0; i < 100000; i++) lines += "0123456789abcdef\n";
    ASSERT_TRUE(session.client.waitForOutput(lines + "after\n", "out"));
}

TEST_F(Output, output_written_just_before_quitting_reaches_the_client) {
    loadStdoutWriter();
    size_t from = mark();
    client.input("cat('a'); system('echo b; echo e >&2'); invisible(.C('writeStdout', 'z\\n')); q(status = 4)\n");
    EXPECT_EQ(session.process.exitCode(), 4);
    while (client.next()) {
    }
    EXPECT_EQ(client.outputText("out", from), "ab\nz\n");
    EXPECT_EQ(client.outputText("err", from), "e\n");
}

/* ---- A client that does not read, or reads slowly ---- */

// A child that writes far faster than the one client reads waits on its full pipe, while
// R idles at its prompt: it cannot get 200 MB out while the client takes 24 MB.
TEST_F(Output, a_child_that_writes_faster_than_the_client_reads_waits_for_it) {
    ASSERT_TRUE(session.run("system('(yes 0123456789abcdef | head -c 200000000; touch written)', wait = FALSE)\n"));
    ASSERT_TRUE(readSlowly(24 << 20));
    EXPECT_FALSE(exists("written"));
}

// An interrupt that R cannot act on yet ends the wait it met, and no more: R goes on
// printing at the client's pace, and cannot print 200 MB while the client takes 24 MB.
TEST_F(Output, an_interrupt_that_r_holds_back_lets_no_more_output_through) {
    client.input("suspendInterrupts({ for (i in 1:20000) cat(strrep('x', 1e4), '\\n'); file.create('looped') })\n");
    ASSERT_TRUE(readSlowly(6 << 20));  // R waits for the client
    client.interrupt();
    ASSERT_TRUE(readSlowly(24 << 20));
    EXPECT_FALSE(exists("looped"));
}

// R printing without end to its one client, which stops reading, soon waits for it (its
// output buffers are full); an interrupt still stops the loop, and once the client reads
// again it gets the rest and the prompt.
TEST_F(Output, an_interrupt_stops_r_while_it_waits_for_a_client_that_does_not_read) {
    client.input("repeat cat(strrep('x', 9999), '\\n')\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // R fills what lies between it and the client
    client.interrupt();
    auto executed = client.waitFor("executed");
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->get("command").to_str(), "repeat cat(strrep('x', 9999), '\\n')\n");
    ASSERT_TRUE(session.run("1 + 1\n"));
    EXPECT_TRUE(client.waitForOutput("[1] 2"));
}

}  // namespace

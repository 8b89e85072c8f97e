// How a client's byte stream becomes queued commands and reports on standard output,
// fed whole, cut in two at every byte, and one byte at a time: the outcome never changes.
#include "network.h"
#include "thread.h"

#include <gtest/gtest.h>

// Defined outside this file with C linkage; feed zeroes it before each run and reads it after the
// stream finishes to learn whether an interrupt reached R.
extern "C" int R_interrupts_pending;

using namespace std::string_literals;

namespace {

// Runs during static initialization, so the mutex exists before any test body locks it.
const int mutexReady = Thread::InitMutex();

// What one run leaves behind: the queued commands, each as "type|arg|expr" in queue order, and
// whether the interrupt flag was raised. The equality operator compares both, so EXPECT_EQ can
// check a whole run at once.
struct Outcome {
    std::vector<std::string> queued;
    bool interrupted;
    bool operator==(const Outcome &other) const { return queued == other.queued && interrupted == other.interrupted; }
};

// Lets gtest print an Outcome in a failure message: each command in brackets, then "interrupted"
// only when the flag was raised.
std::ostream &operator<<(std::ostream &out, const Outcome &outcome) {
    for (auto &command : outcome.queued) out << "[" << command << "] ";
    return out << (outcome.interrupted ? "interrupted" : "");
}

// Feeds the chunks to a fresh stream, then ends the connection.
Outcome feed(const std::vector<std::string> &chunks) {
    // The queue is a shared static, so each run starts it empty and takes the same mutex the queue
    // tests use to guard it.
    Thread::LockMutex();
    RInstance::waitingCommands.clear();
    Thread::UnlockMutex();
    R_interrupts_pending = 0;
    // With initialized false, an interrupt only drops queued input lines and leaves
    // R_interrupts_pending at zero, so rows expecting "interrupted" need it true.
    RInstance::initialized = true;  // an interrupt reaches R
    // A fresh stream per run, so bytes held back from an earlier run cannot join this one.
    PacketStream stream;
    for (auto &chunk : chunks) stream.feed(chunk.data(), chunk.size());
    // Ending the connection is when leftover junk is reported and an unfinished value is dropped;
    // both the whole and the split runs pass through here.
    stream.finish();
    // The flag is read before the queue is copied; both are final once finish has returned.
    Outcome outcome{{}, R_interrupts_pending != 0};
    Thread::LockMutex();
    // For example, cmdAddExpr("7", "x", false) gives "expr|7|x", and an input line has an empty
    // third part, as in "input|a|".
    for (auto &c : RInstance::waitingCommands) outcome.queued.push_back(c.type + "|" + c.arg + "|" + c.expr);
    Thread::UnlockMutex();
    return outcome;
}

// One case: name becomes the test name, input is the raw byte stream, printed is the exact
// standard output of a single whole-input run, and outcome is what every run must produce.
struct Row {
    const char *name;
    std::string input;
    std::string printed;
    Outcome outcome;
};

// The prefix of every syntax or size report; rows build their expected text from it.
const std::string parseError = "Error while parsing JSON entry: ";

// Inputs with the s suffix keep their embedded NUL bytes, which a plain literal would cut off. In
// the deep case, 1500 '{' plus 1500 '}' is 3000 bytes, and the report shows only the first 1024
// bytes followed by "...".
const Row rows[] = {
    {"input line decoded", R"({"op":"C_input","value":"1+1\n\"\\\/\t"})", "", {{"input|1+1\n\"\\/\t|"}, false}},
    {"empty line", R"({"op":"C_input","value":""})", "", {{"input||"}, false}},
    {"member order and extra members", R"({"value":"x","extra":[1,{"a":null}],"op":"C_input"})", "", {{"input|x|"}, false}},
    {"last of a repeated member", R"({"op":"C_input","value":"a","value":"b"})", "", {{"input|b|"}, false}},
    {"unicode escapes become UTF-8", R"({"op":"C_input","value":"\u00e9\u20ac"})", "", {{"input|\xc3\xa9\xe2\x82\xac|"}, false}},
    {"value missing or not a string",
     R"({"op":"C_input"}{"op":"C_input","value":1}{"op":"C_input","value":["a"]}{"op":"C_input","value":null})", "", {{}, false}},
    {"environment listing", R"({"op":"C_listEnv","env":"e"}{"op":"C_listEnv","env":2})", "", {{"env|e|"}, false}},
    {"expression and excerpt requests",
     R"({"op":"C_expr","id":"1","expr":"x"}{"op":"excerpt","expr":"y","id":"1"}{"op":"C_expr","id":1,"expr":"x"})"
     R"({"op":"excerpt","id":"2","expr":3}{"op":"C_expr","id":"3"})",
     "", {{"expr|1|x", "excerpt|1|y"}, false}},
    {"interrupt with extra members", R"({"op":"interrupt","value":"x"})", "", {{}, true}},
    {"ops of no meaning",
     R"({"op":"c_input","value":"a"}{"op":"C_excerpt","id":"1","expr":"x"}{"op":"Interrupt"}{"op":1}{"op":null})", "", {{}, false}},
    {"white space and zero bytes between messages",
     " \t\r\n\0{\"op\":\"C_input\",\"value\":\"a\"}\n\0\0{\"op\":\"C_input\",\"value\":\"b\"}\n"s, "", {{"input|a|", "input|b|"}, false}},
    {"white space only", " \n\0 "s, "", {{}, false}},
    {"values that are not objects", R"([1,{"op":"interrupt"}] "s" -1.5e3 true false null {"op":"C_input","value":"a"})",
     "JSON is not an object: [1,{\"op\":\"interrupt\"}]\nJSON is not an object: \"s\"\nJSON is not an object: -1.5e3\n"
     "JSON is not an object: true\nJSON is not an object: false\nJSON is not an object: null\n",
     {{"input|a|"}, false}},
    {"a length prefix is a number, the message after it counts", R"(30{"op":"C_input","value":"a"})",
     "JSON is not an object: 30\n", {{"input|a|"}, false}},
    {"object without op", R"({"value":"x"})", "JSON does not have an op code: {\"value\":\"x\"}\n", {{}, false}},
    {"a bad value is reported alone and scanning resumes after it",
     "{\"op\":\"interrupt\"}{\"op\":\"C_input\",\"value\":\"f <- function() {\\n\",}\n"
     "{\"op\":\"C_input\",\"value\":\"a\"}{\"op\":\"C_listEnv\",\"env\":\"e\"}",
     parseError + "syntax error at line 1 near: }\nPacket is: {\"op\":\"C_input\",\"value\":\"f <- function() {\\n\",}\n",
     {{"input|a|", "env|e|"}, true}},
    {"junk between messages", R"({"op":"interrupt"}junk] {"op":"C_input","value":"b"})",
     parseError + "syntax error at line 1 near: junk] \nPacket is: junk] \n", {{"input|b|"}, true}},
    {"a bad literal", R"(nul{"op":"C_input","value":"b"})", parseError + "syntax error at line 1 near: \nPacket is: nul\n",
     {{"input|b|"}, false}},
    {"line numbers count from the bad value", "\n\n{\"op\":\n\"C_input\",\n x}{\"op\":\"interrupt\"}",
     parseError + "syntax error at line 3 near: x}\nPacket is: {\"op\":\n\"C_input\",\n x}\n", {{}, true}},
    {"nothing inside a rejected value is dispatched",
     R"({"note": oops, "payload": {"op":"C_expr","id":"inner","expr":"40+2"}}{"op":"C_input","value":"b"})",
     parseError + "syntax error at line 1 near: oops, \"payload\": {\"op\":\"C_expr\",\"id\":\"inner\",\"expr\":\"40+2\"}}\n"
                  "Packet is: {\"note\": oops, \"payload\": {\"op\":\"C_expr\",\"id\":\"inner\",\"expr\":\"40+2\"}}\n",
     {{"input|b|"}, false}},
    {"a control byte in a string ends its value, scanning resumes at the next brace",
     "{\"op\":\"C_input\",\"value\":\"never closes\n]{\"op\":\"C_input\",\"value\":\"b\"}"
     "\"\t\"{\"op\":\"C_input\",\"value\":\"c\"}",
     parseError + "syntax error at line 1 near: \nPacket is: {\"op\":\"C_input\",\"value\":\"never closes\n]\n" +
         parseError + "syntax error at line 1 near: \"\nPacket is: \"\t\"\n",
     {{"input|b|", "input|c|"}, false}},
    {"a deep bad value costs one shortened report",
     std::string(1500, '{') + std::string(1500, '}') + R"({"op":"C_input","value":"b"})",
     parseError + "syntax error at line 1 near: " + std::string(1024, '{') + "...\nPacket is: " +
         std::string(1024, '{') + "... (3000 bytes)\n",
     {{"input|b|"}, false}},
    {"junk at the end is reported when the connection ends", R"({"op":"C_input","value":"a"} ]])",
     parseError + "syntax error at line 1 near: ]]\nPacket is: ]]\n", {{"input|a|"}, false}},
    {"an unfinished value at the end is dropped", R"({"op":"C_input","value":"a"}{"op":"C_input")", "", {{"input|a|"}, false}},
    {"an unterminated string swallows what follows", R"({"op":"C_input","value":"a{"op":"interrupt"})", "", {{}, false}},
    {"numbers beyond a double's range read as null", R"({"op":"C_input","value":"a","n":1e999}[-1e400] 1e309 )",
     "JSON is not an object: [-1e400]\nJSON is not an object: 1e309\n", {{"input|a|"}, false}},
};

// Each Row becomes one test instance through the suite below.
class PacketStreamTest : public testing::TestWithParam<Row> {};

TEST_P(PacketStreamTest, outcome_is_the_same_however_the_bytes_arrive) {
    const Row &row = GetParam();
    const std::string &in = row.input;
    // The whole-input run is captured alone, so its output must equal printed exactly once.
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed({in}), row.outcome) << "whole";
    std::string whole = testing::internal::GetCapturedStdout();
    EXPECT_EQ(whole, row.printed);

    // One capture covers in.size() - 1 two-piece runs and one byte-by-byte run, which makes
    // in.size() runs in all. A 5-byte input gives cuts 1 to 4 plus one byte run, so printed must
    // appear 5 times.
    testing::internal::CaptureStdout();
    for (size_t cut = 1; cut < in.size(); cut++) {
        EXPECT_EQ(feed({in.substr(0, cut), in.substr(cut)}), row.outcome) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : in) bytes.push_back(std::string(1, c));
    EXPECT_EQ(feed(bytes), row.outcome) << "byte by byte";
    std::string split = testing::internal::GetCapturedStdout();
    std::string expected;
    for (size_t i = 0; i < in.size(); i++) expected += row.printed;
    EXPECT_EQ(split, expected);
}

// Test names allow only letters, digits and underscores, so every other character becomes '_'. For
// example, "a bad literal" becomes "a_bad_literal". The unsigned char cast keeps isalnum defined
// for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Cases, PacketStreamTest, testing::ValuesIn(rows), [](const testing::TestParamInfo<Row> &info) {
    std::string name = info.param.name;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(PacketStream, a_value_over_the_limit_is_reported_once_and_not_kept) {
    // The string alone holds PacketStream::limit bytes, so the whole message exceeds the limit.
    std::string big = R"({"op":"C_input","value":")" + std::string(PacketStream::limit, '{') + R"("})";
    std::string after = R"( {"op":"C_input","value":"after"})";
    testing::internal::CaptureStdout();
    // The cut after 100 bytes spreads the oversized value over two feeds before the good message
    // arrives.
    Outcome outcome = feed({big.substr(0, 100), big.substr(100), after});
    // A single report line for the oversized value. The outcome below shows that none of its bytes
    // were dispatched and that scanning resumed for the message after it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error while parsing JSON entry: message larger than 67108864 bytes\n");
    EXPECT_EQ(outcome, (Outcome{{"input|after|"}, false}));
}

}  // namespace

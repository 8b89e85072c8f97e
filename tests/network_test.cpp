// The server in this process on a real 127.0.0.1 socket, driven by the shared test client.
// R is not started: commands stay in the queue, where the tests read them.
#include "network.h"
#include "thread.h"

#include "support/client.h"
#include "support/process.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <numeric>

extern "C" int R_interrupts_pending;

using namespace std::string_literals;
using TestClient = testing_support::Client;
using testing_support::eventually;

namespace {

// Starts the one server of this test process on a free port, once.
int serverPort() {
    static int port = [] {
        Thread::InitMutex();
        int chosen = testing_support::freePort();
        std::thread([chosen] { (new Network())->init(chosen); }).detach();
        return chosen;
    }();
    return port;
}

std::vector<int> clientIds() {
    std::lock_guard<std::mutex> hold(Network::stateLock);
    std::vector<int> ids;
    for (auto &client : Network::clients) ids.push_back(client.id);
    return ids;
}

bool clientCountIs(size_t count) {
    return eventually([count] { return clientIds().size() == count; });
}

int joinedSoFar() {
    std::lock_guard<std::mutex> hold(Network::stateLock);
    return Network::nextClientId;
}

std::string describe(const RNetCommand &command) {
    return command.type + "|" + command.arg + "|" + command.expr;
}

std::vector<std::string> queued() {
    Thread::LockMutex();
    std::vector<std::string> commands;
    for (auto &command : RInstance::waitingCommands) commands.push_back(describe(command));
    Thread::UnlockMutex();
    return commands;
}

// Waits until the queue holds `count` commands and returns them.
std::vector<std::string> queuedWhenThere(size_t count) {
    eventually([count] { return queued().size() >= count; });
    return queued();
}

// R's pending-interrupt flag, read under the lock that the client threads set it with.
int interruptsPending() {
    Thread::LockMutex();
    int pending = R_interrupts_pending;
    Thread::UnlockMutex();
    return pending;
}

std::string jsonString(const std::string &text) {
    return picojson::value(text).serialize();
}

// Expects the next message to have exactly this text and framing.
void expectNext(TestClient &client, const std::string &text, bool framed) {
    auto message = client.next();
    ASSERT_TRUE(message) << "waiting for " << text;
    EXPECT_EQ(message->text, text);
    EXPECT_EQ(message->framed, framed) << text;
}

const std::string marker = R"({"busy":true,"op":"busy"})";

// Broadcasts the marker and expects it as the client's next message: nothing came before.
void expectOnlyMarkerNext(TestClient &client) {
    expectNext(client, marker, false);
}

class NetworkTest : public testing::Test {
protected:
    void SetUp() override {
        port = serverPort();
        ASSERT_TRUE(clientCountIs(0)) << "a client of an earlier test is still connected";
        Network::setPrompt("");
        {
            std::lock_guard<std::mutex> hold(Network::stateLock);
            Network::bufferOut.clear();
            Network::heldBytes = 0;
            Network::heldLeftOut.clear();
        }
        Thread::LockMutex();
        RInstance::waitingCommands.clear();
        Thread::UnlockMutex();
        RInstance::initialized = false;
        Thread::LockMutex();
        R_interrupts_pending = 0;
        Thread::UnlockMutex();
        Network::utf8Text = false;
    }

    // A connected client whose greeting up to "wd" has been read and checked.
    std::unique_ptr<TestClient> connectGreeted(const std::string &prompt = "") {
        auto client = std::make_unique<TestClient>();
        EXPECT_TRUE(client->connect(port));
        std::string wd;
        {
            std::lock_guard<std::mutex> hold(Network::stateLock);
            wd = Network::lastWD;
        }
        expectNext(*client, R"({"op":"prompt","prompt":)" + jsonString(prompt) + "}", true);
        expectNext(*client, R"({"op":"wd","wd":)" + jsonString(wd) + "}", true);
        return client;
    }

    int port = 0;
};

/* ---- Outgoing messages ---- */

TEST_F(NetworkTest, every_message_has_its_exact_text) {
    auto client = connectGreeted();
    picojson::value content(picojson::array{});
    picojson::value result(picojson::array{picojson::value(3.0), picojson::value(-7.0), picojson::value(-0.0),
                                           picojson::value(0.1), picojson::value(1e17), picojson::value(1.5)});
    std::vector<ROutput> printed{{"[1] 2\n", 0}, {"> ", 2}};
    std::vector<ROutput> typed{{"a", 1}, {"b", 3}, {"c", 7}};
    std::vector<ROutput> empty;
    struct Case {
        std::function<void()> send;
        std::string text;
    } cases[] = {
        {[] { Network::sendInitialized(); }, R"({"op":"initialized","ready":true})"},
        {[] { Network::sendBusy(false); }, R"({"busy":false,"op":"busy"})"},
        {[&] { Network::sendOutput(printed); },
         R"({"op":"output","output":[{"text":"[1] 2\n","type":"out"},{"text":"> ","type":"prompt"}]})"},
        {[&] { Network::sendOutput(typed); },
         R"({"op":"output","output":[{"text":"a","type":"err"},{"text":"b","type":"input"},{"text":"c","type":"out"}]})"},
        {[&] { Network::sendOutput(empty); }, R"({"op":"output","output":[]})"},
        {[&] { Network::sendEnvironmentList("R_GlobalEnv", content); },
         R"({"content":[],"environment":"R_GlobalEnv","op":"environment-content"})"},
        {[&] { Network::sendExprResult("7", result); },
         R"({"id":"7","op":"expression-result","result":[3,-7,-0,0.10000000000000001,1e+17,1.5]})"},
        {[] { Network::sendURL("http://127.0.0.1:27100/doc/html/index.html"); },
         R"({"op":"url","url":"http:\/\/127.0.0.1:27100\/doc\/html\/index.html"})"},
        {[] { Network::sendInspect("x", true); }, R"({"complex":true,"expr":"x","op":"inspect"})"},
        {[] { Network::sendCommandExecuting("1+1"); }, R"({"command":"1+1","op":"executing"})"},
        {[] { Network::sendCommandExecuted("1+1", false, 1234); },
         R"({"command":"1+1","error":false,"op":"executed","time":1234})"},
        {[] { Network::sendURL("q\"b\\t\t\x01\x7f\xc3\xa9\n\r\b\f"); },
         "{\"op\":\"url\",\"url\":\"q\\\"b\\\\t\\t\\u0001\\u007f\xc3\xa9\\n\\r\\b\\f\"}"},
    };
    for (auto &c : cases) {
        c.send();
        expectNext(*client, c.text, false);
    }
}

// In a UTF-8 locale each byte outside a valid UTF-8 sequence becomes the text \xhh, as R
// prints it; valid sequences pass byte for byte. Otherwise bytes pass as they are.
TEST_F(NetworkTest, bytes_outside_valid_utf8_are_written_as_r_prints_them) {
    struct Case {
        std::string text, written;  // the string, and its JSON text without the quotes
    } cases[] = {
        {"ascii /\"", "ascii \\/\\\""},
        {"caf\xe9", "caf\\\\xe9"},
        {"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf", "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf"},
        {"a\xe6\x97", "a\\\\xe6\\\\x97"},                           // cut at the end
        {"\xe6\x97z", "\\\\xe6\\\\x97z"},                           // cut by ASCII
        {"\x80\xbf", "\\\\x80\\\\xbf"},                             // lone continuation bytes
        {"\xc0\xaf\xe0\x80\xaf", "\\\\xc0\\\\xaf\\\\xe0\\\\x80\\\\xaf"},  // overlong forms
        {"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},                  // a surrogate
        {"\xf4\x90\x80\x80\xf5\xff", "\\\\xf4\\\\x90\\\\x80\\\\x80\\\\xf5\\\\xff"},  // above U+10FFFF
        {"\xc3\xc3\xa9", "\\\\xc3\xc3\xa9"},                        // a lead byte, then a whole character
        {std::string(13, 'a') + "\xff" + std::string(9, 'b'), std::string(13, 'a') + "\\\\xff" + std::string(9, 'b')},
    };
    Network::utf8Text = true;
    for (auto &c : cases) {
        std::string text = Network::messageText(picojson::value(c.text));
        EXPECT_EQ(text, "\"" + c.written + "\"") << c.text;
        EXPECT_TRUE(testing_support::isStrictUtf8(text)) << c.text;
    }
    std::vector<ROutput> held{{"caf\xe9", 0}};
    Network::sendOutput(held);
    auto client = connectGreeted();
    expectNext(*client, R"({"op":"output","output":[{"text":"caf\\xe9","type":"out"}]})", true);
    Network::utf8Text = false;
    EXPECT_EQ(Network::messageText(picojson::value("caf\xe9\xed\xa0\x80")), "\"caf\xe9\xed\xa0\x80\"");
}

TEST_F(NetworkTest, messages_made_with_nobody_connected_go_nowhere_except_output) {
    std::vector<ROutput> a{{"a", 0}}, b{{"b", 0}}, c{{"c", 0}};
    Network::sendOutput(a);
    Network::sendBusy(true);
    Network::sendInitialized();
    Network::sendOutput(b);
    Network::sendURL("u");
    Network::sendOutput(c);
    Network::setPrompt("+ ");

    auto first = connectGreeted("+ ");
    for (auto text : {"a", "b", "c"}) {
        expectNext(*first, R"({"op":"output","output":[{"text":")"s + text + R"(","type":"out"}]})", true);
    }
    Network::sendBusy(true);
    expectOnlyMarkerNext(*first);

    // A second after it was written to a client that is still connected, it counts as delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto second = connectGreeted("+ ");
    Network::sendBusy(true);
    expectOnlyMarkerNext(*second);
}

TEST_F(NetworkTest, greeting_before_ready_has_no_initialized_and_the_broadcast_follows) {
    auto client = connectGreeted();
    Network::sendBusy(true);
    expectOnlyMarkerNext(*client);
    RInstance::initialized = true;
    Network::sendInitialized();
    expectNext(*client, R"({"op":"initialized","ready":true})", false);
}

TEST_F(NetworkTest, greeting_after_ready_ends_with_initialized) {
    RInstance::initialized = true;
    Network::setPrompt("> ");
    TestClient client;
    ASSERT_TRUE(client.connect(port));
    std::string expected = R"(29{"op":"prompt","prompt":"> "})";
    std::string bytes(expected.size(), '\0');
    ASSERT_EQ(recv(client.fd, bytes.data(), bytes.size(), MSG_WAITALL), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bytes, expected);
    ASSERT_EQ(client.next()->op(), "wd");
    expectNext(client, R"({"op":"initialized","ready":true})", true);
    Network::sendBusy(true);
    expectOnlyMarkerNext(client);
}

TEST_F(NetworkTest, prompt_and_directory_are_sent_only_when_they_change) {
    auto client = connectGreeted();
    Network::setPrompt("");
    Network::setPrompt("> ");
    Network::setPrompt("> ");
    Network::setPrompt("+ ");
    Network::setPrompt("> ");
    expectNext(*client, R"({"op":"prompt","prompt":"> "})", false);
    expectNext(*client, R"({"op":"prompt","prompt":"+ "})", false);
    expectNext(*client, R"({"op":"prompt","prompt":"> "})", false);

    char original[4096];
    ASSERT_TRUE(getcwd(original, sizeof original));
    ASSERT_EQ(chdir("/tmp"), 0);
    Network::setWD();
    Network::setWD();
    ASSERT_EQ(chdir(original), 0);
    Network::setWD();
    Network::setWD();
    expectNext(*client, R"({"op":"wd","wd":"\/tmp"})", false);
    expectNext(*client, R"({"op":"wd","wd":)" + jsonString(original) + "}", false);
    Network::sendBusy(true);
    expectOnlyMarkerNext(*client);
}

/* ---- Client list ---- */

TEST_F(NetworkTest, broadcasts_reach_every_client_in_the_list_and_leavers_are_removed) {
    auto a = connectGreeted(), b = connectGreeted(), c = connectGreeted();
    auto ids = clientIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);

    Network::sendURL("u");
    for (auto *client : {a.get(), b.get(), c.get()}) expectNext(*client, R"({"op":"url","url":"u"})", false);

    a.reset();
    ASSERT_TRUE(clientCountIs(2));
    EXPECT_EQ(clientIds(), (std::vector<int>{ids[1], ids[2]}));
    auto d = connectGreeted();
    d.reset();
    ASSERT_TRUE(clientCountIs(2));
    EXPECT_EQ(clientIds(), (std::vector<int>{ids[1], ids[2]}));
    Network::sendBusy(true);
    expectOnlyMarkerNext(*b);
    expectOnlyMarkerNext(*c);
}

TEST_F(NetworkTest, a_reset_connection_does_not_stop_broadcasts_to_the_others) {
    auto gone = connectGreeted(), stays = connectGreeted();
    linger reset{1, 0};
    setsockopt(gone->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    gone->close();
    for (int i = 0; i < 50; i++) Network::sendBusy(true);  // some reach the reset socket
    for (int i = 0; i < 50; i++) expectOnlyMarkerNext(*stays);
}

TEST_F(NetworkTest, a_peer_that_closes_at_once_is_removed_and_accepting_goes_on) {
    int before = joinedSoFar();
    for (int i = 0; i < 5; i++) {
        TestClient brief;
        ASSERT_TRUE(brief.connect(port));
    }
    ASSERT_TRUE(eventually([before] { return joinedSoFar() == before + 5; }));
    ASSERT_TRUE(clientCountIs(0));
    connectGreeted();
}

// Output made while clients come and go: each client gets every message from the oldest
// undelivered one at its join on, once and in order, the earlier ones in its greeting,
// and each message arrives whole while two threads broadcast.
TEST_F(NetworkTest, output_reaches_each_joiner_once_and_in_order_under_concurrent_joins) {
    const int count = 2000;
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (int i = 0; i < count; i++) {
            std::vector<ROutput> batch{{std::to_string(i) + std::string(i % 7 == 0 ? 20000 : 10, '.'), 0}};
            Network::sendOutput(batch);
        }
        producing = false;
    });
    std::thread busy([&] {
        while (producing) Network::sendBusy(false);
    });
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(port));
        readers.emplace_back([client = clients.back().get()] { client->waitFor("url"); });
    }
    producer.join();
    busy.join();
    EXPECT_TRUE(clientCountIs(clients.size()));  // connected is not yet joined
    Network::sendURL("end");
    for (auto &reader : readers) reader.join();
    int complete = 0;
    for (auto &client : clients) {
        ASSERT_FALSE(client->received.empty());
        EXPECT_EQ(client->received.back().op(), "url");
        EXPECT_FALSE(client->streamError);
        std::vector<int> numbers;
        size_t greeted = 0;  // outputs that came in the greeting, all before the broadcast ones
        for (auto &m : client->received) {
            if (m.op() != "output") continue;
            numbers.push_back(std::stoi(m.get("output").get(0).get("text").to_str()));
            if (m.framed) {
                EXPECT_EQ(greeted++, numbers.size() - 1);
            }
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), count - 1);
        for (size_t i = 1; i < numbers.size(); i++) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
        complete += numbers.front() == 0;
    }
    EXPECT_GE(complete, 1);  // the first to join had everything
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Network::sendBusy(true);  // confirms what the clients were written a second ago
    std::lock_guard<std::mutex> hold(Network::stateLock);
    EXPECT_TRUE(Network::bufferOut.empty());
}

/* ---- Clients that fall behind, held output ---- */

// Output messages whose texts start with their number, in order, `bytes` of text each.
void sendNumberedOutput(int count, size_t bytes) {
    for (int i = 0; i < count; i++) {
        std::string text = std::to_string(i) + ":";
        std::vector<ROutput> batch{{text + std::string(bytes - text.size(), '.'), 0}};
        Network::sendOutput(batch);
    }
}

// The numbers of the numbered output messages received, in order.
std::vector<int> outputNumbers(const TestClient &client) {
    std::vector<int> numbers;
    for (auto &m : client.received) {
        if (m.op() != "output") continue;
        std::string text = m.get("output").get(0).get("text").to_str();
        if (std::isdigit(static_cast<unsigned char>(text[0]))) numbers.push_back(std::stoi(text));
    }
    return numbers;
}

// The slow client's connection (its socket buffers, some megabytes) holds less than
// what is sent meanwhile: a reading client gets everything while the slow one, taking
// 256 KiB a second (so it does not stall), is still connected, and the slow one, which
// kept its place, gets everything too once it reads.
TEST_F(NetworkTest, a_client_that_reads_slowly_delays_nobody_else) {
    auto slow = connectGreeted(), reading = connectGreeted();
    const int count = 112;  // 7 MiB: more than the buffers, less than a client's queue
    std::atomic<bool> done{false};
    std::thread slowReader([&] {
        while (!done) {
            for (int chunk = 0; chunk < 4; chunk++) slow->receive(0);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::thread producer([] {
        sendNumberedOutput(count, 64 * 1024);
        Network::sendURL("end");
    });
    EXPECT_TRUE(reading->waitFor("url"));
    EXPECT_EQ(clientIds().size(), 2u);
    done = true;
    slowReader.join();
    EXPECT_TRUE(slow->waitFor("url"));
    producer.join();
    std::vector<int> all(count);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(outputNumbers(*reading), all);
    EXPECT_EQ(outputNumbers(*slow), all);
}

// Far more output than is held, made while nobody is connected: the next client gets a
// note of how much was left out, then the most recent messages whole and in order.
TEST_F(NetworkTest, held_output_keeps_the_most_recent_text_and_says_how_much_was_left_out) {
    const int count = 24;
    const size_t bytes = 512 * 1024;  // 12 MiB in all
    sendNumberedOutput(count, bytes);
    auto client = connectGreeted();
    Network::sendBusy(true);
    auto note = client->next();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->framed);
    std::string text = note->get("output").get(0).get("text").to_str();
    size_t leftOut = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "[... %zu bytes of output left out ...]\n", &leftOut), 1) << text;
    ASSERT_TRUE(client->waitUntil([](const testing_support::Message &m) { return !m.framed; }));
    auto numbers = outputNumbers(*client);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count - 1);
    EXPECT_EQ(numbers.front() * bytes, leftOut);
    for (size_t i = 1; i < numbers.size(); i++) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_EQ(client->received.back().text, marker);
}

// What a client that stays was written counts as delivered, with what the bound left
// out meanwhile: a later client gets neither that output nor a note of it.
TEST_F(NetworkTest, output_a_staying_client_was_written_is_not_held_for_the_next) {
    auto staying = connectGreeted();
    const int count = 24;  // 12 MiB, past the bound
    std::thread producer([] {
        sendNumberedOutput(count, 512 * 1024);
        Network::sendURL("end");
    });
    EXPECT_TRUE(staying->waitFor("url"));
    producer.join();
    EXPECT_EQ(outputNumbers(*staying).size(), size_t(count));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto later = connectGreeted();
    Network::sendBusy(true);
    expectOnlyMarkerNext(*later);
}

// A client that ends its sending side while a long greeting is still being written to it
// reads its stream to the end: it ends between two messages.
TEST_F(NetworkTest, a_client_that_ends_its_stream_gets_the_message_being_written_whole) {
    sendNumberedOutput(16, 256 * 1024);  // held: the greeting carries 4 MiB
    TestClient leaving;
    ASSERT_TRUE(leaving.connect(port));
    int small = 65536;
    setsockopt(leaving.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(leaving.receive(testing_support::patienceMs()));
    sendNumberedOutput(8, 256 * 1024);  // more than the connection's buffers hold
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sender waits inside a message
    leaving.shutdownWrite();
    while (leaving.next()) {
    }
    EXPECT_TRUE(leaving.closedByPeer());
    EXPECT_FALSE(leaving.streamError);
    EXPECT_EQ(leaving.pendingBytes(), 0u);
}

// A port probe takes nothing: the held output waits for the client after it.
TEST_F(NetworkTest, a_connection_that_closes_at_once_leaves_held_output_to_the_next_client) {
    std::vector<ROutput> batch{{"held", 0}};
    Network::sendOutput(batch);
    int before = joinedSoFar();
    {
        TestClient probe;
        ASSERT_TRUE(probe.connect(port));
    }
    ASSERT_TRUE(eventually([before] { return joinedSoFar() == before + 1; }));
    ASSERT_TRUE(clientCountIs(0));
    auto client = connectGreeted();
    Network::sendBusy(true);
    expectNext(*client, R"({"op":"output","output":[{"text":"held","type":"out"}]})", true);
    expectOnlyMarkerNext(*client);
}

/* ---- Incoming stream over the socket ---- */

TEST_F(NetworkTest, joined_and_split_messages_are_each_dispatched_once_in_order) {
    auto client = connectGreeted();
    client->sendRaw(R"({"op":"C_input","value":"a"}{"op":"C_input","value":"b"})");
    std::string split = R"({"op":"C_expr","id":"1","expr":"x\"\u00e9"})";
    size_t from = 0;  // cut after "{", inside both escapes, and at the end
    for (size_t cut : {size_t(1), split.find("\\\"") + 1, split.find("\\u") + 3, split.size()}) {
        client->sendRaw(split.substr(from, cut - from));
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    client->sendRaw("{\"op\":\"C_input\",\"value\":\"c\"}");
    EXPECT_EQ(queuedWhenThere(4), (std::vector<std::string>{"input|a|", "input|b|", "expr|1|x\"\xc3\xa9", "input|c|"}));
}

TEST_F(NetworkTest, a_one_megabyte_input_arrives_whole) {
    auto client = connectGreeted();
    std::string line;
    for (int i = 0; line.size() < 1000000; i++) line += std::to_string(i) + (i % 100 ? " " : "\"\\\n");
    client->send({{"op", picojson::value("C_input")}, {"value", picojson::value(line)}});
    client->listEnv("e");  // a second message right behind it
    auto commands = queuedWhenThere(2);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], "input|" + line + "|");
    EXPECT_EQ(commands[1], "env|e|");
}

TEST_F(NetworkTest, junk_between_messages_is_reported_and_the_messages_survive) {
    auto client = connectGreeted();
    testing::internal::CaptureStdout();
    client->sendRaw(R"({"op":"C_input","value":"a"} junk] {"op":"C_input","value":"b"})");
    auto commands = queuedWhenThere(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error while parsing JSON entry: syntax error at line 1 near: junk] \nPacket is: junk] \n");
    EXPECT_EQ(commands, (std::vector<std::string>{"input|a|", "input|b|"}));
}

TEST_F(NetworkTest, a_value_over_64_mib_is_reported_once_and_skipped) {
    auto client = connectGreeted();
    testing::internal::CaptureStdout();
    std::thread sender([&] {
        client->sendRaw(R"({"op":"C_input","value":")" + std::string(PacketStream::limit, 'a') +
                        R"("}{"op":"C_input","value":"after"})");
    });
    auto commands = queuedWhenThere(1);
    sender.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error while parsing JSON entry: message larger than 67108864 bytes\n");
    EXPECT_EQ(commands, (std::vector<std::string>{"input|after|"}));
}

TEST_F(NetworkTest, queued_input_is_dropped_by_an_interrupt_and_later_input_stays) {
    auto client = connectGreeted();
    RInstance::initialized = true;  // an interrupt reaches R
    client->sendRaw(R"({"op":"C_input","value":"a"}{"op":"C_expr","id":"1","expr":"x"})"
                    R"({"op":"C_input","value":"b"}{"op":"C_listEnv","env":"e"})"
                    R"({"op":"interrupt","x":1}{"op":"C_input","value":"c"})");
    // The queue grows to four and shrinks to two on its way there.
    std::vector<std::string> expected{"expr|1|x", "env|e|", "input|c|"};
    eventually([&] { return queued() == expected; });
    EXPECT_EQ(queued(), expected);
    EXPECT_EQ(interruptsPending(), 1);
}

/* ---- Listener ---- */

TEST_F(NetworkTest, a_port_above_65535_keeps_its_low_16_bits) {
    int low = testing_support::freePort();
    std::thread([low] { (new Network())->init(low + 65536); }).detach();
    TestClient client;
    ASSERT_TRUE(client.connect(low));
    EXPECT_EQ(client.next()->op(), "prompt");
}

// Running out of descriptors: accept fails, the failure is reported and accepting goes on.
TEST_F(NetworkTest, accept_failures_from_exhaustion_are_reported_and_pass) {
    char path[] = "/tmp/quolmd-stderr-XXXXXX";
    int log = mkstemp(path);
    unlink(path);
    int savedStderr = dup(2);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    rlimit original;
    getrlimit(RLIMIT_NOFILE, &original);
    dup2(log, 2);

    rlimit low = original;
    low.rlim_cur = sock + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fillers;  // takes every free descriptor below the limit
    for (int fd; (fd = dup(log)) >= 0;) fillers.push_back(fd);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    auto logged = [log] {
        char text[4096] = {};
        return std::string(text, std::max<ssize_t>(0, pread(log, text, sizeof text - 1, 0)));
    };
    bool reported = eventually([&] { return logged().find("\n") != std::string::npos; });
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &original);
    dup2(savedStderr, 2);
    close(savedStderr);

    ASSERT_TRUE(connected);
    ASSERT_TRUE(reported);
    std::string text = logged();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Too many open files\n");
    char greeting[3] = {};
    EXPECT_EQ(recv(sock, greeting, 2, MSG_WAITALL), 2);  // accepted once descriptors are free
    EXPECT_STREQ(greeting, "27");
    close(sock);
    close(log);
}

// A client that connects as soon as quolmd listens, before R has written anything, gets
// a "wd" as valid UTF-8 as every later message, in a directory whose name is not.
TEST(NetworkGreeting, the_first_greetings_directory_is_valid_utf8_before_r_runs) {
    std::string dir = testing_support::tempDir() + "/caf\xe9";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    testing_support::ProcessOptions options;
    options.cwd = dir;
    testing_support::Session session(options);
    TestClient &client = session.client;
    ASSERT_TRUE(client.connect(session.port));
    auto wd = client.waitFor("wd");
    ASSERT_TRUE(wd);
    EXPECT_TRUE(testing_support::isStrictUtf8(wd->text)) << wd->text;
    std::string shown = dir.substr(0, dir.size() - 1) + "\\xe9";
    EXPECT_EQ(wd->get("wd").to_str(), shown);
}

TEST(NetworkListener, a_broken_listener_ends_the_process_with_minus_3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Network network;
    network.sock = -1;
    EXPECT_EXIT(network.acceptClients(), testing::ExitedWithCode(253), "^Bad file descriptor\n$");
}

TEST(NetworkListener, a_port_in_use_ends_quolmd_with_minus_1) {
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t length = sizeof addr;
    getsockname(held, reinterpret_cast<sockaddr *>(&addr), &length);

    testing_support::ProcessOptions options;
    options.args = {"--port=" + std::to_string(ntohs(addr.sin_port))};
    testing_support::Process quolmd(options);
    EXPECT_EQ(quolmd.exitCode(), 255);
    // R may print its banner before the process is gone; the messages come first.
    std::string expected = "Error calling bind(): " + std::to_string(EADDRINUSE) +
                           "\nError during server startup. Please consult debug log for details.\n";
    EXPECT_EQ(quolmd.out().substr(0, expected.size()), expected);
    close(held);
}

}  // namespace

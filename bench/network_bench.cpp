// Load on the network server in this process: 64 clients at once, each sending 2,000
// messages cut at random places, then 10,000 broadcasts to all of them. Checks that
// every message reaches the queue once and in each client's order and that every
// broadcast reaches every client whole; prints throughput and peak memory.
#include "network.h"
#include "thread.h"

#include "support/client.h"
#include "support/process.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace {

const int clientCount = 64;
const int messagesPerClient = 2000;
const int broadcasts = 10000;

using Clock = std::chrono::steady_clock;
using TestClient = testing_support::Client;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t joinedClients() {
    std::lock_guard<std::mutex> hold(Network::stateLock);
    return Network::clients.size();
}

// Client k's messages, one stream: values "k:i:" plus filler with characters to escape.
std::string clientStream(int k, std::mt19937 &random) {
    std::string stream;
    for (int i = 0; i < messagesPerClient; i++) {
        std::string value = std::to_string(k) + ":" + std::to_string(i) + ":";
        value += std::string(random() % 200, 'x') + "\"\\{}\n";
        stream += picojson::value(picojson::object{{"op", picojson::value("C_input")}, {"value", picojson::value(value)}})
                      .serialize();
    }
    return stream;
}

// Sends the stream in pieces of 1 to 4096 bytes.
void sendInRandomSplits(TestClient &client, const std::string &stream, std::mt19937 &random) {
    for (size_t at = 0; at < stream.size();) {
        size_t piece = std::min<size_t>(1 + random() % 4096, stream.size() - at);
        client.sendRaw(stream.substr(at, piece));
        at += piece;
    }
}

// Takes commands from the queue as R would until all have come; false if any is
// missing, repeated or out of its client's order.
bool drainQueue(size_t expected) {
    std::vector<int> next(clientCount, 0);
    size_t taken = 0;
    auto deadline = Clock::now() + std::chrono::seconds(300);
    while (taken < expected && Clock::now() < deadline) {
        std::vector<RNetCommand> batch;
        Thread::LockMutex();
        batch.swap(RInstance::waitingCommands);
        Thread::UnlockMutex();
        for (auto &command : batch) {
            int k = std::stoi(command.arg);
            int i = std::stoi(command.arg.substr(command.arg.find(':') + 1));
            if (command.type != "input" || i != next[k]++) return false;
            taken++;
        }
        if (batch.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return taken == expected;
}

bool inbound(std::vector<std::unique_ptr<TestClient>> &clients) {
    std::vector<std::string> streams;
    size_t bytes = 0;
    for (int k = 0; k < clientCount; k++) {
        std::mt19937 random(k);
        streams.push_back(clientStream(k, random));
        bytes += streams.back().size();
    }
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int k = 0; k < clientCount; k++) {
        senders.emplace_back([&, k] {
            std::mt19937 random(1000 + k);
            sendInRandomSplits(*clients[k], streams[k], random);
        });
    }
    bool complete = drainQueue(size_t(clientCount) * messagesPerClient);
    double seconds = secondsSince(start);
    for (auto &sender : senders) sender.join();
    std::printf("in:  %d messages (%.1f MB) from %d clients in %.3f s: %.0f messages/s, %.1f MB/s; %s\n",
                clientCount * messagesPerClient, bytes / 1e6, clientCount, seconds,
                clientCount * messagesPerClient / seconds, bytes / 1e6 / seconds,
                complete ? "all queued once, in order" : "LOST OR MISORDERED");
    return complete;
}

// Reads until every broadcast has come; false if one is missing, repeated, out of order
// or not a whole message.
bool receiveBroadcasts(TestClient &client) {
    int next = 0;
    while (next < broadcasts) {
        auto message = client.next(60000);
        if (!message || client.streamError) return false;
        client.received.clear();
        if (message->op() != "output") continue;
        if (std::stoi(message->get("output").get(0).get("text").to_str()) != next++) return false;
    }
    return true;
}

bool outbound(std::vector<std::unique_ptr<TestClient>> &clients) {
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    for (auto &client : clients) {
        readers.emplace_back([&whole, &client] { whole += receiveBroadcasts(*client); });
    }
    std::mt19937 random(7);
    size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < broadcasts; i++) {
        std::vector<ROutput> batch{{std::to_string(i) + std::string(random() % 400, '"') + "\n", 0}};
        batch.push_back({"> ", 2});
        Network::sendOutput(batch);
        bytes += batch[0].text.size() * 2 + 60;  // quotes are escaped; record framing
    }
    for (auto &reader : readers) reader.join();
    double seconds = secondsSince(start);
    std::printf("out: %d broadcasts to %d clients in %.3f s: %.0f messages/s sent, %.0f deliveries/s, ~%.1f MB/s; "
                "%d of %d clients got all whole and in order\n",
                broadcasts, clientCount, seconds, broadcasts / seconds, broadcasts * clientCount / seconds,
                bytes * clientCount / 1e6 / seconds, whole.load(), clientCount);
    return whole == clientCount;
}

}  // namespace

int main() {
    Thread::InitMutex();
    int port = testing_support::freePort();
    std::thread([port] { (new Network())->init(port); }).detach();

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int k = 0; k < clientCount; k++) {
        clients.push_back(std::make_unique<TestClient>());
        if (!clients.back()->connect(port)) return 2;
        clients.back()->waitFor("wd");
    }
    while (joinedClients() < size_t(clientCount)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bool ok = inbound(clients);
    ok = outbound(clients) && ok;
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory (server and the 64 clients in one process): %.1f MB\n", usage.ru_maxrss / 1024.0);
    return ok ? 0 : 1;
}

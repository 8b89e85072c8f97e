// What one bad message costs the messages behind it: the time to dispatch 10,000
// requests sent on one connection right after a 1 MB malformed message, next to the same
// requests sent alone, for several kinds of malformed message. The server runs in this
// process; a request counts as dispatched when it is in the command queue.
#include "network.h"
#include "thread.h"

#include "support/client.h"
#include "support/process.h"
#include "timing.h"

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

const int requests = 10000;
const int runs = 15;
const size_t badSize = 1000000;

using TestClient = testing_support::Client;

std::string requestStream() {
    std::string stream;
    for (int i = 0; i < requests; i++)
        stream += R"({"op":"C_expr","id":")" + std::to_string(i) + R"(","expr":"x[)" + std::to_string(i) + R"(]"})";
    return stream;
}

// A console line of `size` bytes or so, with characters that need escapes.
std::string longLine(size_t size) {
    std::string line;
    for (int i = 0; line.size() < size; i++) line += "cat(\\\"" + std::to_string(i) + " {[\\\")\\n";
    return line;
}

struct Malformed {
    const char *name;
    std::string bytes;
};

std::vector<Malformed> malformedMessages() {
    std::string line = longLine(badSize - 40);
    return {
        {"a value that closes but does not parse (trailing comma)", R"({"op":"C_input","value":")" + line + R"(",})"},
        {"nested brackets that balance, too deep to parse",
         std::string(badSize / 2, '{') + std::string(badSize / 2, '}')},
        {"a string cut by a line feed", R"({"op":"C_input","value":")" + line + "\n"},
        {"junk without a brace", std::string(badSize, ']')},
    };
}

// Empties the queue; false if the requests were not all there, once and in order.
bool takeRequests() {
    int next = 0;
    auto deadline = bench::Clock::now() + std::chrono::seconds(120);
    while (next < requests && bench::Clock::now() < deadline) {
        std::vector<RNetCommand> batch;
        Thread::LockMutex();
        batch.swap(RInstance::waitingCommands);
        Thread::UnlockMutex();
        for (auto &command : batch)
            if (command.type != "expr" || command.arg != std::to_string(next++)) return false;
        if (batch.empty()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return next == requests;
}

// Milliseconds from the first byte sent to the last request queued, on a new connection;
// negative if a request was lost. The reports on a malformed message go to /dev/null.
double dispatchMillis(int port, const std::string &bytes) {
    TestClient client;
    if (!client.connect(port) || !client.waitFor("wd")) return -1;
    std::fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto start = bench::Clock::now();
    std::thread sender([&] { client.sendRaw(bytes); });
    bool complete = takeRequests();
    double millis = bench::microsSince(start) / 1000;
    sender.join();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    return complete ? millis : -1;
}

}  // namespace

// The runs of each stream take turns, so that a busy moment of the machine weighs on all
// of them alike; each figure is a median.
int main() {
    Thread::InitMutex();
    int port = testing_support::freePort();
    std::thread([port] { (new Network())->init(port); }).detach();

    std::string requestsAlone = requestStream();
    std::vector<Malformed> streams = malformedMessages();
    streams.insert(streams.begin(), {"", ""});
    std::vector<std::vector<double>> samples(streams.size());
    bool ok = true;
    for (int run = 0; run < runs; run++) {
        for (size_t i = 0; i < streams.size(); i++) {
            double millis = dispatchMillis(port, streams[i].bytes + requestsAlone);
            ok = ok && millis >= 0;
            samples[i].push_back(millis);
        }
    }
    double alone = bench::quantile(samples[0], 0.5);
    std::printf("%d requests (%.1f MB) alone: median %.2f ms over %d runs\n", requests, requestsAlone.size() / 1e6,
                alone, runs);
    for (size_t i = 1; i < streams.size(); i++) {
        double after = bench::quantile(samples[i], 0.5);
        std::printf("after 1 MB of %s: median %.2f ms, %.2f x alone (aim: within 2 x)\n", streams[i].name, after,
                    after / alone);
    }
    if (!ok) std::printf("REQUESTS LOST OR MISORDERED\n");
    return ok ? 0 : 1;
}

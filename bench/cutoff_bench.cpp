// The cut-off of clients that stop reading, against a real quolmd: one client, then 200,
// that never read while R prints 110 MB. For each run: the time from a client's stall
// (its receive buffer stops filling) to its cut-off (quolmd shuts its sending side: the
// connection leaves ESTABLISHED in /proc/net/tcp), and how long R stood still (the longest
// pause between two of its 1 MB writes).
#include "support/session.h"
#include "timing.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

const char *printing = "stamps <- numeric(110); for (i in 1:110) {cat(strrep('x', 1e6), '\\n'); "
                       "stamps[i] <- as.numeric(Sys.time())}\n";

double secondsBetween(bench::Clock::time_point from, bench::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// The state of quolmd's side of each connection to `server`, by the client's port, in
// /proc's hexadecimal form ("01" established).
std::map<int, std::string> serverSideStates(int server) {
    std::map<int, std::string> states;
    std::istringstream lines(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != server) continue;
        states[std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16)] = state;
    }
    return states;
}

// One client that never reads: when its receive buffer last grew, and when quolmd cut it off.
struct Stalled {
    Client client;
    int port = 0;
    int buffered = -1;
    bench::Clock::time_point lastGrowth, cutAt;
    bool cut = false;
};

int buffered(const Stalled &stalled) {
    int bytes = 0;
    ioctl(stalled.client.fd, FIONREAD, &bytes);
    return bytes;
}

// Watches every client until all are cut off (or two minutes pass).
void watch(std::vector<std::unique_ptr<Stalled>> &crowd, int server) {
    auto end = bench::Clock::now() + std::chrono::seconds(120);
    size_t cut = 0;
    while (cut < crowd.size() && bench::Clock::now() < end) {
        auto now = bench::Clock::now();
        auto states = serverSideStates(server);
        for (auto &stalled : crowd) {
            int bytes = buffered(*stalled);
            if (bytes != stalled->buffered) stalled->lastGrowth = now;
            stalled->buffered = bytes;
            if (!stalled->cut && states.count(stalled->port) && states[stalled->port] != "01") {
                stalled->cut = true;
                stalled->cutAt = now;
                cut++;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The value of an R expression, asked by a client that connects for it.
double askR(int port, const std::string &expr) {
    Client asking;
    if (!asking.connect(port)) return -1;
    asking.expr("q", expr);
    auto reply = asking.waitForResult("q", 600000);
    if (!reply) return -1;
    auto value = reply->get("result").get("value");
    return value.is<double>() ? value.get<double>() : -1;
}

void run(int count) {
    Session session;
    if (!session.ready()) return;
    session.client.close();
    std::vector<std::unique_ptr<Stalled>> crowd;
    for (int i = 0; i < count; i++) {
        crowd.push_back(std::make_unique<Stalled>());
        crowd.back()->client.connect(session.port);
        crowd.back()->port = localPort(crowd.back()->client.fd);
    }
    for (auto &stalled : crowd) {
        while (buffered(*stalled) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // greeted
    }
    auto start = bench::Clock::now();
    crowd.front()->client.input(printing);
    watch(crowd, session.port);
    double fewest = 1e9, most = 0, last = 0;
    size_t cut = 0;
    for (auto &stalled : crowd) {
        if (!stalled->cut) continue;
        cut++;
        double delay = secondsBetween(stalled->lastGrowth, stalled->cutAt);
        fewest = std::min(fewest, delay);
        most = std::max(most, delay);
        last = std::max(last, secondsBetween(start, stalled->cutAt));
    }
    double stood = askR(session.port, "max(diff(stamps))");
    double took = askR(session.port, "stamps[110] - stamps[1]");
    std::printf("%d client%s that never read%s, R printing 110 MB: %zu cut off %.2f to %.2f s after they stalled, "
                "the last %.2f s after printing began; R stood still at most %.2f s, printed for %.2f s\n",
                count, count == 1 ? "" : "s", count == 1 ? "s" : "", cut, fewest, most, last, stood, took);
    std::fflush(stdout);
}

}  // namespace

int main() {
    run(1);
    run(200);
    return 0;
}

// A real quolmd under careless clients: a crowd that never reads, a client that reads
// slowly, and the memory that output waiting for a slow reader takes.
#include "support/session.h"
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

// 20 MB of output in lines of 100 bytes, then a last line "END".
const char *twentyMegabytes = "for (i in 1:200) cat(rep(paste0(strrep('x', 99), '\\n'), 1000), sep = ''); cat('END\\n')\n";

// 2,000 lines of 20 KB, then "END".
const char *longLines = "for (i in 1:2000) cat(strrep('x', 20000), '\\n'); cat('END\\n')\n";

double secondsSince(bench::Clock::time_point start) {
    return bench::microsSince(start) / 1e6;
}

// Seconds from sending `code` until its output up to "END" has reached the session's client.
double outputSeconds(Session &session, const char *code) {
    session.client.received.clear();
    auto start = bench::Clock::now();
    session.client.input(code);
    if (!session.client.waitForOutput("END\n", "out", 0, 1800 * 1000)) return -1;
    double seconds = secondsSince(start);
    // The line is done once reported: "executed" may have come before the output's end.
    auto &received = session.client.received;
    bool executed = std::any_of(received.begin(), received.end(), [](const Message &m) { return m.op() == "executed"; });
    if (!executed) session.client.waitFor("executed", 60000);
    session.client.received.clear();
    return seconds;
}

// Connections that take their greeting's place in the queue and never read.
std::vector<std::unique_ptr<Client>> stalledCrowd(int port, int count) {
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < count; i++) {
        crowd.push_back(std::make_unique<Client>());
        crowd.back()->connect(port);
    }
    return crowd;
}

// Reads `chunk` bytes every `period` (100 ms unless given) on its own thread, until
// stopped or the server closes the connection.
class SlowReader {
public:
    SlowReader(int port, size_t chunk, std::chrono::milliseconds period = std::chrono::milliseconds(100))
        : chunk(chunk), period(period) {
        client.connect(port);
        thread = std::thread([this] { run(); });
    }
    ~SlowReader() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    Client client;
    std::atomic<size_t> bytes{0};
    std::atomic<bool> cutOff{false};

private:
    void run() {
        std::vector<char> buffer(chunk);
        while (!stopping) {
            size_t got = 0;
            while (got < chunk) {
                ssize_t n = recv(client.fd, buffer.data(), chunk - got, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    cutOff = true;
                    return;
                }
                if (n < 0) break;
                got += n;
            }
            bytes += got;
            std::this_thread::sleep_for(period);
        }
    }

    size_t chunk;
    std::chrono::milliseconds period;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

void stalledCrowds(Session &session) {
    double alone = outputSeconds(session, twentyMegabytes);
    std::printf("stalled crowd: 20 MB to a reading client alone: %.2f s\n", alone);
    for (int count : {20, 200}) {
        auto crowd = stalledCrowd(session.port, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all greeted
        double seconds = outputSeconds(session, twentyMegabytes);
        std::printf("stalled crowd: 20 MB to a reading client beside %d clients that never read: %.2f s\n", count,
                    seconds);
    }
}

void slowReader(Session &session) {
    double alone = outputSeconds(session, longLines);
    std::printf("slow reader: 20 KB lines to a client alone: %.0f lines/s\n", 2000 / alone);
    SlowReader slow(session.port, 32 * 1024);
    double seconds = outputSeconds(session, longLines);
    slow.stop();
    std::printf("slow reader: 20 KB lines to a client beside one reading 320 KB/s: %.0f lines/s (the slow one %s after "
                "%.1f MB)\n",
                2000 / seconds, slow.cutOff ? "was cut off" : "stayed", slow.bytes / 1e6);
}

// CPU time of the process so far in seconds, its ended threads' included (a client
// thread ends with its connection).
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // from field 3, the state
    std::string skipped;
    for (int field = 3; field < 14; field++) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
}

double residentMegabytes(pid_t pid) {
    return bench::statusKiB("VmRSS", std::to_string(pid)) / 1024.0;
}

// The resident memory of the process while `slow`, its only client, reads for 20 s after
// `load` has sent it work: R waits for the client. Prints the figures after `what`, with
// the CPU that the process used meanwhile: a writer that waits costs none.
template <typename Load>
void memoryUnderSlowReader(Session &session, SlowReader &slow, const char *what, Load load) {
    double before = residentMegabytes(session.process.id()), peak = before;
    load(slow.client);
    auto start = bench::Clock::now();
    double cpu = cpuSeconds(session.process.id());
    while (secondsSince(start) < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        peak = std::max(peak, residentMegabytes(session.process.id()));
    }
    cpu = cpuSeconds(session.process.id()) - cpu;
    slow.stop();
    std::printf("memory: %s: %.0f MB before, at most %.0f MB (+%.0f MB) in 20 s; %.1f MB read; CPU %.0f%% of a core\n",
                what, before, peak, peak - before, slow.bytes / 1e6, 100 * cpu / secondsSince(start));
}

void memoryUnderPrinting(Session &session) {
    session.client.close();
    SlowReader slow(session.port, 100 * 1024);
    memoryUnderSlowReader(session, slow, "R printing for 20 s to one client reading 1 MB/s", [](Client &client) {
        client.input("t0 <- Sys.time(); while (Sys.time() - t0 < 20) cat(strrep('x', 9999), '\\n')\n");
    });
}

// R's answers wait for the reader too, rather than all being queued at once.
void memoryUnderRequests() {
    Session session;
    if (!session.ready() || !session.run("x <- runif(1e6)\n")) return;
    session.client.close();
    SlowReader slow(session.port, 64 * 1024);
    memoryUnderSlowReader(session, slow, "40 requests for a million numbers from one client reading 640 KB/s",
                          [](Client &client) {
                              for (int i = 0; i < 40; i++) client.expr("q" + std::to_string(i), "x");
                          });
}

}  // namespace

// The same in a session of its own, to one client reading 64 KB every 0.5 s, as a remote
// front end on a slow link might. The session's end ends what the load started: a child
// then loses its pipe's reader.
template <typename Load>
void memoryUnderVerySlowReader(const char *what, Load load) {
    Session session;
    if (!session.ready()) return;
    session.client.close();
    SlowReader slow(session.port, 64 * 1024, std::chrono::milliseconds(500));
    memoryUnderSlowReader(session, slow, what, load);
}

// A child process prints without end: it waits on its full pipe, as on a slow terminal,
// while R idles at its prompt.
void memoryUnderChildOutput() {
    memoryUnderVerySlowReader("a child printing without end to one client reading 128 KB/s", [](Client &client) {
        client.input("system('yes quolm-0123456789', wait = FALSE)\n");
    });
}

// An interrupt that R holds back (suspendInterrupts) ends one wait for the reader, and no more.
void memoryUnderHeldInterrupt() {
    memoryUnderVerySlowReader("an interrupt held back while R prints to one client reading 128 KB/s",
                              [](Client &client) {
                                  client.input("suspendInterrupts(for (i in 1:20000) cat(strrep('x', 1e5), '\\n'))\n");
                                  std::this_thread::sleep_for(std::chrono::seconds(2));  // R waits for the client
                                  client.interrupt();
                              });
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    stalledCrowds(session);
    slowReader(session);
    memoryUnderPrinting(session);
    memoryUnderRequests();
    memoryUnderChildOutput();
    memoryUnderHeldInterrupt();
    return 0;
}

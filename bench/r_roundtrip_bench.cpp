// Round trip of "1+1\n" from sending it to receiving "executed", next to a plain
// loopback echo of a message of similar size in the same run.
#include "support/session.h"
#include "timing.h"

#include <thread>

using namespace testing_support;

static const int rounds = 2000;

// Accepts one connection and echoes what it reads until the peer closes.
static void serveEcho(int listener) {
    int sock = accept(listener, nullptr, nullptr);
    char bytes[8192];
    ssize_t n;
    while ((n = recv(sock, bytes, sizeof bytes, 0)) > 0) send(sock, bytes, n, MSG_NOSIGNAL);
    close(sock);
}

static std::vector<double> echoRounds(const std::string &message) {
    int port = freePort();
    int listener = listenOnLoopback(port);
    std::thread server(serveEcho, listener);
    Client client;
    client.connect(port);
    std::vector<double> samples;
    for (int i = 0; i < rounds; i++) {
        auto start = bench::Clock::now();
        client.sendRaw(message);
        if (!client.next()) break;
        samples.push_back(bench::microsSince(start));
    }
    client.close();
    server.join();
    close(listener);
    return samples;
}

static std::vector<double> lineRounds(Session &session) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; i++) {
        auto start = bench::Clock::now();
        if (!session.run("1+1\n")) break;
        samples.push_back(bench::microsSince(start));
    }
    return samples;
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    auto lines = lineRounds(session);
    auto echo = echoRounds(R"({"op":"C_input","value":"1+1\n"})");
    double lineMedian = bench::quantile(lines, 0.5), echoMedian = bench::quantile(echo, 0.5);
    std::printf("\"1+1\\n\" to \"executed\" over %zu lines: median %.1f us, p99 %.1f us\n", lines.size(), lineMedian,
                bench::quantile(lines, 0.99));
    std::printf("loopback echo over %zu rounds:        median %.1f us, p99 %.1f us\n", echo.size(), echoMedian,
                bench::quantile(echo, 0.99));
    std::printf("median ratio: %.2f (aim: under 3)\n", lineMedian / echoMedian);
    return lines.size() == rounds ? 0 : 1;
}

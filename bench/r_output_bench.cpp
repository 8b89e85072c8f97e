// Console throughput: a loop of cat() calls sent to a connected client, next to Rscript
// writing the same to a pipe.
#include "support/session.h"
#include "timing.h"

#include <cstdio>

using namespace testing_support;

static const char *loop = "for (i in 1:200000) cat(\"line\", i, \"\\n\")";

// Seconds that Rscript takes to run `code` with its output read from a pipe, and the bytes read.
static double rscriptSeconds(const std::string &code, size_t *bytes) {
    auto start = bench::Clock::now();
    FILE *pipe = popen(("Rscript --vanilla -e '" + code + "'").c_str(), "r");
    char chunk[65536];
    size_t n, total = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) total += n;
    pclose(pipe);
    *bytes = total;
    return bench::microsSince(start) / 1e6;
}

// Reads output messages until the loop's last line; adds up the bytes of its "out" text.
// Looks at each message once, so that the client keeps up with the server.
static bool readLoopOutput(Client &client, size_t *bytes) {
    const std::string last = "line 200000 \n";
    std::string tail;
    for (;;) {
        auto message = client.next(60000);
        if (!message) return false;
        client.received.clear();
        if (message->op() != "output") continue;
        for (auto &record : message->get("output").get<picojson::array>()) {
            if (record.get("type").to_str() != "out") continue;
            const std::string &text = record.get("text").get<std::string>();
            *bytes += text.size();
            tail += text.substr(text.size() - std::min(text.size(), last.size()));
            if (tail.size() > last.size()) tail.erase(0, tail.size() - last.size());
            if (tail == last) return true;
        }
    }
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    auto start = bench::Clock::now();
    session.client.input(std::string(loop) + "\n");
    size_t bytes = 0;
    if (!readLoopOutput(session.client, &bytes)) return 1;
    double ours = bench::microsSince(start) / 1e6;

    size_t rBytes, emptyBytes;
    double rscript = rscriptSeconds(loop, &rBytes);
    double startUp = rscriptSeconds("invisible(0)", &emptyBytes);
    double rRate = rBytes / (rscript - startUp), ourRate = bytes / ours;
    std::printf("quolmd to a client: %zu bytes in %.3f s (%.1f MB/s)\n", bytes, ours, ourRate / 1e6);
    std::printf("Rscript to a pipe:  %zu bytes in %.3f s, %.3f s without its start-up (%.1f MB/s)\n", rBytes, rscript,
                rscript - startUp, rRate / 1e6);
    std::printf("rate ratio: %.2f of Rscript's (aim: at least 1.3)\n", ourRate / rRate);
    return 0;
}

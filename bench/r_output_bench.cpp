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

int main() {
    Session session;
    if (!session.ready()) return 1;
    size_t from = session.client.received.size();
    auto start = bench::Clock::now();
    session.client.input(std::string(loop) + "\n");
    if (!session.client.waitForOutput("line 200000 \n", "out", from, 600000)) return 1;
    double ours = bench::microsSince(start) / 1e6;
    size_t bytes = session.client.outputText("out", from).size();

    size_t rBytes, emptyBytes;
    double rscript = rscriptSeconds(loop, &rBytes);
    double startUp = rscriptSeconds("invisible(0)", &emptyBytes);
    double rRate = rBytes / (rscript - startUp), ourRate = bytes / ours;
    std::printf("quolmd to a client: %zu bytes in %.3f s (%.1f MB/s)\n", bytes, ours, ourRate / 1e6);
    std::printf("Rscript to a pipe:  %zu bytes in %.3f s, %.3f s without its start-up (%.1f MB/s)\n", rBytes, rscript,
                rscript - startUp, rRate / 1e6);
    std::printf("rate ratio: %.2f of Rscript's (aim: at least 0.8)\n", ourRate / rRate);
    return 0;
}

// The environment listing sent at every prompt, with 10,000 variables in the global environment.
#include "support/session.h"
#include "timing.h"

using namespace testing_support;

static const int prompts = 50;

// Mean microseconds from sending a line that does nothing to receiving the listing of its prompt.
static double promptMicros(Session &session) {
    double total = 0;
    for (int i = 0; i < prompts; i++) {
        auto start = bench::Clock::now();
        session.client.input("invisible(0)\n");
        if (!session.client.waitFor("environment-content", 60000)) return -1;
        total += bench::microsSince(start);
    }
    return total / prompts;
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    double empty = promptMicros(session);
    if (!session.run("for (i in 1:10000) assign(paste0('v', i), i)\n")) return 1;
    double full = promptMicros(session);
    std::printf("prompt with an empty global environment: %.0f us\n", empty);
    std::printf("prompt with 10,000 variables:            %.0f us (listing: about %.0f us per prompt)\n", full,
                full - empty);
    return 0;
}

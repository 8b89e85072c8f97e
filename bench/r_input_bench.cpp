// Large console values: one value of 12-byte lines at 1, 2, 4 and 8 MB, from sending it
// to its "executed". Handing a value to R should cost time linear in its size; R itself
// runs 8 MB of such lines in a few seconds.
#include "support/session.h"
#include "timing.h"

using namespace testing_support;

// "x <- 12345\n" and a line end: 12 bytes a line.
static std::string valueOfLines(size_t megabytes) {
    const std::string line = "x <- 12345;\n";
    std::string value;
    value.reserve(megabytes << 20);
    while (value.size() + line.size() <= (megabytes << 20)) value += line;
    return value;
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    std::printf("value of 12-byte lines  seconds to \"executed\"  MB/s\n");
    for (size_t megabytes : {1, 2, 4, 8}) {
        std::string value = valueOfLines(megabytes);
        auto start = bench::Clock::now();
        auto executed = session.client.input(value) ? session.client.waitFor("executed", 600000) : std::nullopt;
        if (!executed) return 1;
        double seconds = bench::microsSince(start) / 1e6;
        std::printf("%zu MB                     %8.2f                  %6.2f\n", megabytes, seconds, megabytes / seconds);
    }
    return 0;
}

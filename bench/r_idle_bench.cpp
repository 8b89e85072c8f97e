// CPU that quolmd uses while R waits at its prompt with one client connected.
#include "support/session.h"
#include "timing.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace testing_support;

// User plus system CPU time of the process so far, in seconds.
static double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / sysconf(_SC_CLK_TCK);
}

int main() {
    Session session;
    if (!session.ready()) return 1;
    const double seconds = 10;
    double before = cpuSeconds(session.process.id());
    auto start = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double used = cpuSeconds(session.process.id()) - before;
    double wall = bench::microsSince(start) / 1e6;
    std::printf("idle CPU at the prompt: %.3f%% of one core over %.1f s (aim: under 0.5%%)\n", 100 * used / wall, wall);
    return 0;
}

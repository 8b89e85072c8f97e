// CPU that quolmd uses while R waits at its prompt with one client connected.
#include "support/session.h"
#include "timing.h"

#include <filesystem>
#include <fstream>

using namespace testing_support;

// CPU time of all the process's threads so far, in seconds, from the scheduler's
// nanosecond counts (finer than the clock ticks of /proc/<pid>/stat).
static double cpuSeconds(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double nanos = 0;
    for (auto &task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream stat(task.path() / "schedstat");
        double onCpu = 0;
        if (stat >> onCpu) nanos += onCpu;
    }
    return nanos / 1e9;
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
    std::printf("idle CPU at the prompt: %.4f%% of one core over %.1f s (aim: under 0.5%%)\n", 100 * used / wall, wall);
    return 0;
}

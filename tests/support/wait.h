#pragma once
// How long tests wait for what must happen, in one place.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace testing_support {

// The wait for an event that must come: long enough for the slowest build (the
// sanitizers) on a machine that other work keeps busy, so that a test fails by the event
// that did not come, not by the clock. A passing test never waits it out.
// QUOLM_TEST_PATIENCE, in seconds, replaces it.
inline int patienceMs() {
    static const int ms = [] {
        const char *given = std::getenv("QUOLM_TEST_PATIENCE");
        int seconds = given ? std::atoi(given) : 0;
        return (seconds > 0 ? seconds : 120) * 1000;
    }();
    return ms;
}

// Polls `done` until it holds or timeoutMs have passed; true when it holds.
inline bool eventually(const std::function<bool()> &done, int timeoutMs = patienceMs()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support

/*
 * Tests Thread's creation and its mutex. Create must run the entry with its argument on another
 * thread without writing to standard error. The started thread must block asynchronous signals,
 * keep fault signals deliverable and leave its creator's mask unchanged. The mutex test runs three
 * threads that each take the lock 20000 times and counts entries into the locked section. Results
 * pass between threads through atomics and are polled with eventually.
 */
#include "thread.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

namespace {

// Written by other threads and read by the test thread, so each field is atomic to avoid a data
// race.
struct Shared {
    std::atomic<int> ran{0};
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
};

void *markRan(void *arg) {
    static_cast<Shared *>(arg)->ran = 42;
    return nullptr;
}

TEST(Thread, CreateRunsEntryWithArgumentAndPrintsNothing) {
    Shared shared;
    Thread thread;
    testing::internal::CaptureStderr();
    ASSERT_EQ(thread.Create(markRan, &shared), 0);
    EXPECT_TRUE(testing_support::eventually([&] { return shared.ran == 42; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// R's signal handlers (SIGPIPE, SIGCHLD, SIGINT) must run on R's thread only: a started
// thread blocks the asynchronous signals but not those of its own faults, and its
// creator's mask is left as it was.
TEST(Thread, CreatedThreadBlocksAsynchronousSignalsOnly) {
    struct Masks {
        sigset_t seen;
        std::atomic<bool> done{false};
    } masks;
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Thread thread;
    ASSERT_EQ(thread.Create([](void *arg) -> void * {
        auto *shared = static_cast<Masks *>(arg);
        pthread_sigmask(SIG_SETMASK, nullptr, &shared->seen);
        shared->done = true;
        return nullptr;
    }, &masks), 0);
    // The entry fills seen before it sets done, so once done holds, seen is complete.
    ASSERT_TRUE(testing_support::eventually([&] { return masks.done.load(); }));
    for (int blocked : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGALRM, SIGUSR1}) EXPECT_TRUE(sigismember(&masks.seen, blocked)) << blocked;
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(sigismember(&masks.seen, fault)) << fault;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Standard signals 1 to 31, compared one by one, so a changed creator mask names the signal
    // that moved.
    for (int signal = 1; signal < 32; signal++) EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
}

TEST(Thread, MutexExcludesAndSucceedsSilently) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(Thread::InitMutex(), 0);
    Shared shared;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            ASSERT_EQ(Thread::LockMutex(), 0);
            // exchange returns the old flag: true means another thread was inside at the same
            // time, which a working mutex never allows.
            if (shared.inside.exchange(true)) shared.overlaps++;
            shared.inside = false;
            ASSERT_EQ(Thread::UnlockMutex(), 0);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

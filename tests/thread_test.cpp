#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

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
    for (int i = 0; i < 1000 && shared.ran != 42; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shared.ran, 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Thread, MutexExcludesAndSucceedsSilently) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(Thread::InitMutex(), 0);
    Shared shared;
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            ASSERT_EQ(Thread::LockMutex(), 0);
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

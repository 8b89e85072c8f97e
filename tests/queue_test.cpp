// The command queue that client threads fill and R's console reader empties.
#include "r.h"
#include "thread.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <thread>

extern "C" int R_interrupts_pending;

namespace {

const int mutexReady = Thread::InitMutex();

std::vector<std::string> queued() {
    Thread::LockMutex();
    std::vector<std::string> commands;
    for (auto &c : RInstance::waitingCommands) commands.push_back(c.type + "|" + c.arg + "|" + c.expr);
    Thread::UnlockMutex();
    return commands;
}

std::atomic<int> wakeUps{0};
std::atomic<size_t> sizeSeenByWakeUp{0};

// The queue size the hook sees shows it runs after the change, with the lock released.
void countWakeUp() {
    wakeUps++;
    Thread::LockMutex();
    sizeSeenByWakeUp = RInstance::waitingCommands.size();
    Thread::UnlockMutex();
}

class QueueTest : public testing::Test {
protected:
    void SetUp() override {
        Thread::LockMutex();
        RInstance::waitingCommands.clear();
        Thread::UnlockMutex();
        R_interrupts_pending = 0;
        RInstance::wakeUp = nullptr;
        RInstance::initialized = true;  // R is ready: an interrupt reaches it
    }
};

TEST_F(QueueTest, each_operation_appends_its_record_as_given) {
    RInstance::cmdAddInput("1+1\n");
    RInstance::cmdAddInput("");
    RInstance::cmdAddListEnv("R_GlobalEnv");
    RInstance::cmdAddExpr("7", "x", false);
    RInstance::cmdAddExpr("7", "y", true);
    RInstance::cmdAddExpr("7", "x", false);
    EXPECT_EQ(queued(), (std::vector<std::string>{"input|1+1\n|", "input||", "env|R_GlobalEnv|", "expr|7|x", "excerpt|7|y",
                                                  "expr|7|x"}));
    EXPECT_EQ(R_interrupts_pending, 0);
}

TEST_F(QueueTest, interrupt_drops_input_lines_only_and_raises_the_flag) {
    RInstance::cmdAddInput("a");
    RInstance::cmdAddExpr("1", "x", false);
    RInstance::cmdAddInput("b");
    RInstance::cmdAddListEnv("e");
    RInstance::cmdInterrupt();
    EXPECT_EQ(queued(), (std::vector<std::string>{"expr|1|x", "env|e|"}));
    EXPECT_EQ(R_interrupts_pending, 1);
    RInstance::cmdAddInput("c");
    EXPECT_EQ(queued(), (std::vector<std::string>{"expr|1|x", "env|e|", "input|c|"}));
}

TEST_F(QueueTest, interrupt_with_an_empty_queue_still_raises_the_flag) {
    RInstance::cmdInterrupt();
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(R_interrupts_pending, 1);
}

// R cannot take an interrupt while it starts: only the queued lines go.
TEST_F(QueueTest, interrupt_before_r_is_ready_drops_input_lines_and_leaves_the_flag) {
    RInstance::initialized = false;
    RInstance::cmdAddInput("a");
    RInstance::cmdAddListEnv("e");
    RInstance::cmdInterrupt();
    EXPECT_EQ(queued(), (std::vector<std::string>{"env|e|"}));
    EXPECT_EQ(R_interrupts_pending, 0);
}

TEST_F(QueueTest, every_change_wakes_the_interpreter_after_it_is_made) {
    RInstance::cmdAddInput("a");  // no hook installed yet: nothing to call
    RInstance::wakeUp = countWakeUp;
    wakeUps = 0;
    RInstance::cmdAddInput("b");
    EXPECT_EQ(sizeSeenByWakeUp, 2u);
    RInstance::cmdAddListEnv("e");
    RInstance::cmdAddExpr("1", "x", true);
    EXPECT_EQ(sizeSeenByWakeUp, 4u);
    RInstance::cmdInterrupt();
    EXPECT_EQ(sizeSeenByWakeUp, 2u);
    EXPECT_EQ(wakeUps, 4);
}

// Several client threads queue while the main thread takes commands from the head, as R
// does: nothing is lost and each thread's commands keep their order.
TEST_F(QueueTest, concurrent_producers_keep_their_own_order) {
    const int threads = 8, each = 5000;
    RInstance::wakeUp = countWakeUp;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; t++) {
        producers.emplace_back([t] {
            for (int i = 0; i < each; i++) RInstance::cmdAddExpr(std::to_string(t), std::to_string(i), false);
        });
    }
    std::vector<int> next(threads, 0);
    int taken = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::patienceMs());
    while (taken < threads * each && std::chrono::steady_clock::now() < deadline) {
        Thread::LockMutex();
        std::vector<RNetCommand> batch;
        batch.swap(RInstance::waitingCommands);
        Thread::UnlockMutex();
        for (auto &command : batch) {
            int t = std::stoi(command.arg);
            EXPECT_EQ(std::stoi(command.expr), next[t]++);
            taken++;
        }
    }
    for (auto &producer : producers) producer.join();
    EXPECT_EQ(next, std::vector<int>(threads, each));
}

}  // namespace

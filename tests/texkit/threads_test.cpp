#include "texkit/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every item of every step runs exactly once, on the team or the caller, step after step.
TEST(WorkerTeam, RunCoversEveryItemOncePerStep) {
    for (unsigned workers : {0u, 1u, 5u}) {
        texkit::WorkerTeam team(workers);
        EXPECT_EQ(team.workers(), workers);
        for (size_t count : {0u, 1u, 7u, 1000u}) {
            std::vector<std::atomic<int>> runs(count);
            team.run(count, [&](size_t i) { runs[i].fetch_add(1); });
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1) << workers << " workers, item " << i << " of " << count;
        }
    }
}

// A started step runs on the workers alone, under their numbers, and can be waited for.
TEST(WorkerTeam, StartedStepRunsOnNumberedWorkers) {
    texkit::WorkerTeam team(3);
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> runs(200);
    std::atomic<bool> on_caller{false}, bad_number{false};
    team.start(runs.size(), [&](unsigned worker, size_t item) {
        on_caller = on_caller || std::this_thread::get_id() == caller;
        bad_number = bad_number || worker < 1 || worker > 3;
        runs[item].fetch_add(1);
    });
    while (!team.wait_for(std::chrono::milliseconds(100))) {
    }
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
    EXPECT_FALSE(on_caller);
    EXPECT_FALSE(bad_number);
}

TEST(WorkerTeam, ParallelForCoversEveryItem) {
    std::vector<std::atomic<int>> runs(333);
    texkit::parallel_for(runs.size(), 4, [&](size_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
}

// What a failing step saw: which items ran, and whether any was still running when the step was over.
struct StepLog {
    explicit StepLog(size_t count) : runs(count) {}
    std::vector<std::atomic<int>> runs;
    std::atomic<int> running{0};
    size_t ran() const {
        size_t n = 0;
        for (const auto& r : runs)
            n += size_t(r.load());
        return n;
    }
};

// An item of a step in which item `failing` throws E; the others take a little time, so that the failure
// comes while most items are still to be handed out.
template <class E> auto failing_item(StepLog& log, size_t failing, E error) {
    return [&log, failing, error](size_t i) {
        log.running.fetch_add(1);
        log.runs[i].fetch_add(1);
        if (i == failing) {
            log.running.fetch_sub(1);
            throw error;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        log.running.fetch_sub(1);
    };
}

// An item that throws ends its step: whatever it threw reaches the caller of run once the items in hand
// have returned, no item is handed out after it, and the team runs its next step whole. Items that fail on
// the calling thread and on workers, of standard and other types, all travel.
TEST(WorkerTeam, AFailingItemEndsItsStepAndReachesTheCaller) {
    constexpr size_t kCount = 1000;
    for (unsigned workers : {0u, 1u, 5u})
        for (size_t failing : {size_t(0), size_t(7), kCount - 1}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, item " << failing << " fails");
            texkit::WorkerTeam team(workers);
            StepLog log(kCount);
            EXPECT_THROW(team.run(kCount, failing_item(log, failing, std::bad_alloc())), std::bad_alloc);
            EXPECT_EQ(log.running.load(), 0) << "an item was still running when run returned";
            EXPECT_EQ(log.runs[failing].load(), 1);
            if (failing < kCount / 2) {
                EXPECT_LT(log.ran(), kCount / 2) << "items went on being handed out after the failure";
            }

            StepLog other(kCount);
            EXPECT_THROW(team.run(kCount, failing_item(other, failing, 42)), int);

            StepLog next(kCount);
            team.run(kCount, [&](size_t i) { next.runs[i].fetch_add(1); });
            for (size_t i = 0; i < kCount; ++i)
                ASSERT_EQ(next.runs[i].load(), 1) << "the step after a failure missed item " << i;
        }
}

TEST(WorkerTeam, ParallelForRaisesWhatAnItemThrew) {
    StepLog log(500);
    EXPECT_THROW(texkit::parallel_for(500, 4, failing_item(log, 3, std::runtime_error("item 3"))),
                 std::runtime_error);
    EXPECT_EQ(log.running.load(), 0);
    EXPECT_LT(log.ran(), 250u);
}

// Only the first failure of a step travels; when every item fails the step still ends.
TEST(WorkerTeam, EveryItemFailingEndsTheStepWithOneFailure) {
    texkit::WorkerTeam team(7);
    std::atomic<int> calls{0};
    EXPECT_THROW(team.run(10000,
                          [&](size_t) {
                              calls.fetch_add(1);
                              throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 8) << "each thread fails at most once";
}

// A started step holds to the same rule: wait_for raises the failure once the items in hand have
// returned, and only once; the step hands out nothing more.
TEST(WorkerTeam, AFailingStartedStepRaisesFromWaitFor) {
    texkit::WorkerTeam team(3);
    StepLog log(1000);
    auto item = failing_item(log, 5, std::bad_alloc());
    team.start(1000, [&](unsigned, size_t i) { item(i); });
    bool raised = false;
    for (int polls = 0; polls < 600 && !raised; ++polls) {
        try {
            if (team.wait_for(std::chrono::milliseconds(100)))
                break;
        } catch (const std::bad_alloc&) {
            raised = true;
        }
    }
    ASSERT_TRUE(raised);
    EXPECT_EQ(log.running.load(), 0);
    EXPECT_LT(log.ran(), 500u);
    EXPECT_TRUE(team.wait_for(std::chrono::milliseconds(0))) << "the failure is raised once";
}

// A cancelled started step ends once the items in hand have returned.
TEST(WorkerTeam, ACancelledStartedStepEnds) {
    texkit::WorkerTeam team(2);
    std::atomic<int> ran{0};
    team.start(100000, [&](unsigned, size_t) {
        ran.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    team.cancel();
    bool ended = false;
    for (int polls = 0; polls < 100 && !ended; ++polls)
        ended = team.wait_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended);
    const int after = ran.load();
    EXPECT_LT(after, 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), after) << "items ran after the step had ended";
}

} // namespace

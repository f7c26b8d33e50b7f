#include "texkit/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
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

} // namespace

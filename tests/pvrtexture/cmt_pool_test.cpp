/*
 * Tests a C-style work pool. cmt_initialize sizes a list for a fixed number of items and picks a
 * thread count from the processor count, and cmt_add_block_param fills the list with source,
 * destination and parameter. cmt_start then gives the items to a job function on the workers, and
 * cmt_end_wait is polled until it answers 0. cmt_uninitialize waits for the jobs in hand and
 * empties the record. cmt_run_blocks wraps that sequence for a run of fixed-size blocks with a
 * progress callback that can stop it. Most tests force the processor count so that thread counts
 * are predictable.
 */
#include "pvrtexture/cmt_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace pvrtexture;

namespace {

struct ProcsOverride {
    // A nonzero count replaces the detected processor count; setting 0 in the destructor brings
    // back the real one, so an override never reaches later tests.
    explicit ProcsOverride(int n) { cmt_set_num_procs_override(n); }
    ~ProcsOverride() { cmt_set_num_procs_override(0); }
};

// What the jobs saw: item order, worker numbers and how often each item ran.
struct Log {
    std::mutex m;
    std::vector<int> order, workers;
    // Sized for the largest item count used here, 1000; logging_job indexes it by item and stays
    // in range only while no test adds more.
    std::vector<int> runs = std::vector<int>(1000, 0);
};

int logging_job(tag_cmt_work* pool, int worker, int item) {
    // Each item's source pointer is the shared Log, so all jobs write to one record under its
    // mutex.
    auto* log = static_cast<Log*>(cmt_func_get_src_buf(pool, item));
    std::lock_guard lk(log->m);
    log->order.push_back(item);
    log->workers.push_back(worker);
    ++log->runs[static_cast<size_t>(item)];
    return 1;
}

// A gate that jobs from item `first_blocked` on wait at until it is opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int first_blocked = 0;
    std::atomic<int> entered{0}, finished{0};
    // The flag is set under the mutex before notify_all, so a job checking the predicate at that
    // moment cannot miss the wake-up.
    void release() {
        {
            std::lock_guard lk(m);
            open = true;
        }
        cv.notify_all();
    }
};

int gated_job(tag_cmt_work* pool, int, int item) {
    auto* gate = static_cast<Gate*>(cmt_func_get_src_buf(pool, item));
    gate->entered.fetch_add(1);
    // Items below first_blocked finish at once; later ones wait until release opens the gate.
    if (item >= gate->first_blocked) {
        std::unique_lock lk(gate->m);
        gate->cv.wait(lk, [gate] { return gate->open; });
    }
    gate->finished.fetch_add(1);
    return 1;
}

void wait_until(const std::function<bool()>& done) {
    // The 20-second cap makes a stuck pool fail the expectations that follow instead of hanging
    // the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int drain(tag_cmt_work* pool) {
    int polls = 0;
    // Each nonzero answer means work is still pending; the loop ends at the first 0.
    while (cmt_end_wait(pool))
        ++polls;
    return polls;
}

} // namespace

TEST(CmtPool, ThreadCountFollowsProcessorsAndCaps) {
    struct Row {
        int procs, max_threads, want_limit, want_threads;
    } rows[] = {{1, 32, 1, 1}, {8, 32, 8, 8}, {40, 32, 32, 32}, {40, 64, 32, 32}, {8, 3, 8, 3}};
    for (const Row& r : rows) {
        ProcsOverride force(r.procs);
        tag_cmt_work pool;
        ASSERT_EQ(cmt_initialize(&pool, r.max_threads, 4), 1);
        EXPECT_EQ(pool.num_procs, r.procs);
        EXPECT_EQ(pool.thread_limit, r.want_limit) << r.procs;
        EXPECT_EQ(pool.thread_count, r.want_threads) << r.procs << " " << r.max_threads;
        EXPECT_EQ(cmt_uninitialize(&pool), 1);
        // Uninitialising leaves no threads counted.
        EXPECT_EQ(pool.thread_count, 0);
    }
}

TEST(CmtPool, RealProcessorCountIsAtLeastOne) {
    EXPECT_GE(cmt_get_num_procs(), 1);
}

TEST(CmtPool, SingleProcessorRunsEveryItemInIndexOrderOnWorkerOne) {
    ProcsOverride force(1);
    Log log;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 20), 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(cmt_add_block_param(&pool, &log, nullptr, unsigned(i)), 1);
    ASSERT_EQ(cmt_start(&pool, logging_job), 1);
    drain(&pool);
    EXPECT_EQ(cmt_get_progress(&pool), 100);
    std::vector<int> expect(20);
    for (int i = 0; i < 20; ++i)
        expect[size_t(i)] = i;
    EXPECT_EQ(log.order, expect);
    // With one processor the items run in index order, and the single worker is numbered 1, not 0.
    EXPECT_EQ(log.workers, std::vector<int>(20, 1));
}

TEST(CmtPool, ManyWorkersRunEachItemExactlyOnce) {
    ProcsOverride force(8);
    Log log;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 1000), 1);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(cmt_add_block_param(&pool, &log, &log, unsigned(i)), 1);
    ASSERT_EQ(cmt_start(&pool, logging_job), 1);
    drain(&pool);
    EXPECT_EQ(pool.items_done.load(), 1000);
    // runs counts executions per item; all ones means no item was skipped or run twice across
    // eight workers.
    EXPECT_EQ(log.runs, std::vector<int>(1000, 1));
    for (int w : log.workers) {
        EXPECT_GE(w, 1);
        EXPECT_LE(w, 8);
    }
    EXPECT_EQ(cmt_uninitialize(&pool), 1);
}

TEST(CmtPool, EmptyOrBadListsAreRefused) {
    tag_cmt_work pool;
    // A total of zero is refused and leaves the pool unusable: the add, the wait and the progress
    // all answer 0 and no thread starts.
    EXPECT_EQ(cmt_initialize(&pool, 32, 0), 0);
    EXPECT_EQ(cmt_add_block_param(&pool, nullptr, nullptr, 1), 0);
    EXPECT_EQ(cmt_end_wait(&pool), 0);
    EXPECT_EQ(cmt_get_progress(&pool), 0);
    EXPECT_EQ(pool.thread_count, 0);
    // Zero threads, a negative total and a null pool are refused too.
    EXPECT_EQ(cmt_initialize(&pool, 0, 5), 0);
    EXPECT_EQ(cmt_initialize(&pool, 32, -1), 0);
    EXPECT_EQ(cmt_initialize(nullptr, 32, 5), 0);
    EXPECT_EQ(cmt_start(nullptr, logging_job), 0);
    EXPECT_EQ(cmt_start(&pool, nullptr), 0);
    EXPECT_EQ(cmt_uninitialize(nullptr), 0);
}

TEST(CmtPool, ListHoldsExactlyItsTotalAndAccessorsCheckIndexes) {
    tag_cmt_work pool;
    int src = 0, dst = 0;
    ASSERT_EQ(cmt_initialize(&pool, 32, 32), 1);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(cmt_add_block_param(&pool, &src, &dst, unsigned(100 + i)), 1);
    // The list takes exactly the total given at initialisation; the add after it answers 0.
    EXPECT_EQ(cmt_add_block_param(&pool, &src, &dst, 999), 0); // the 33rd
    EXPECT_EQ(cmt_func_get_src_buf(&pool, 31), &src);
    EXPECT_EQ(cmt_func_get_dst_buf(&pool, 0), &dst);
    EXPECT_EQ(cmt_func_get_param(&pool, 5), 105u);
    // Indexes that are negative or past the total give null pointers and a 0 parameter instead of
    // reading outside the list.
    for (int bad : {-1, 32, 1000}) {
        EXPECT_EQ(cmt_func_get_src_buf(&pool, bad), nullptr);
        EXPECT_EQ(cmt_func_get_dst_buf(&pool, bad), nullptr);
        EXPECT_EQ(cmt_func_get_param(&pool, bad), 0u);
    }
}

TEST(CmtPool, ProgressCountsDoneItems) {
    ProcsOverride force(1);
    Gate gate;
    // Items 0 to 2 finish at once and item 3 blocks, so with one worker exactly three are done
    // when entered reaches 4.
    gate.first_blocked = 3;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 8), 1);
    for (int i = 0; i < 8; ++i)
        cmt_add_block_param(&pool, &gate, nullptr, 0);
    EXPECT_EQ(cmt_get_progress(&pool), 0);
    cmt_start(&pool, gated_job);
    wait_until([&] { return gate.entered.load() == 4; });
    // Progress is done items over the total in whole percent, rounded down: 3 * 100 / 8 = 37.5
    // gives 37.
    EXPECT_EQ(cmt_get_progress(&pool), 37); // 3 of 8
    // The wait answers 1 while item 3 still blocks.
    EXPECT_EQ(cmt_end_wait(&pool), 1);
    gate.release();
    drain(&pool);
    EXPECT_EQ(cmt_get_progress(&pool), 100);
    EXPECT_EQ(cmt_end_wait(&pool), 0);
}

TEST(CmtPool, UninitialiseBeforeStartRunsNoJob) {
    ProcsOverride force(4);
    Log log;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 10), 1);
    for (int i = 0; i < 10; ++i)
        cmt_add_block_param(&pool, &log, nullptr, 0);
    // Uninitialising before the start runs no job and resets the counts and the workers.
    EXPECT_EQ(cmt_uninitialize(&pool), 1);
    EXPECT_TRUE(log.order.empty());
    EXPECT_EQ(pool.item_total, 0);
    EXPECT_EQ(pool.items_added.load(), 0);
    EXPECT_FALSE(pool.workers);
}

TEST(CmtPool, UninitialiseLetsJobsInHandFinishAndStartsNoMore) {
    ProcsOverride force(2);
    Gate gate;
    gate.first_blocked = 0;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 50), 1);
    for (int i = 0; i < 50; ++i)
        cmt_add_block_param(&pool, &gate, nullptr, 0);
    cmt_start(&pool, gated_job);
    // With two workers and every item gated, each worker holds one item.
    wait_until([&] { return gate.entered.load() == 2; });
    // Runs on its own thread, since uninitialising blocks until the gated jobs return.
    std::thread closer([&] { cmt_uninitialize(&pool); });
    // The gate opens only once the pool is closing; it stays so until the jobs in hand have returned.
    wait_until([&] { return pool.stop.load(); });
    gate.release();
    closer.join();
    EXPECT_EQ(gate.entered.load(), 2);
    EXPECT_EQ(gate.finished.load(), 2); // both jobs in hand completed; none was cut off
    EXPECT_FALSE(pool.workers);
}

TEST(CmtPool, SecondStartAndLateAddsAreRefused) {
    Log log;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 4), 1);
    cmt_add_block_param(&pool, &log, nullptr, 0);
    cmt_add_block_param(&pool, &log, nullptr, 0);
    ASSERT_EQ(cmt_start(&pool, logging_job), 1);
    EXPECT_EQ(cmt_start(&pool, logging_job), 0);
    EXPECT_EQ(cmt_add_block_param(&pool, &log, nullptr, 0), 0);
    // The work is the two items added before the start: waiting ends although the list had room for 4.
    drain(&pool);
    EXPECT_EQ(log.order.size(), 2u);
}

TEST(CmtPool, ReinitialisingAnActivePoolEndsItsOldWorkers) {
    Log log;
    tag_cmt_work pool;
    ASSERT_EQ(cmt_initialize(&pool, 32, 3), 1);
    // Initialising again replaces the three-item list with a two-item one, and the drain still
    // ends after those two items.
    ASSERT_EQ(cmt_initialize(&pool, 32, 2), 1);
    EXPECT_EQ(pool.item_total, 2);
    cmt_add_block_param(&pool, &log, nullptr, 0);
    cmt_add_block_param(&pool, &log, nullptr, 1);
    cmt_start(&pool, logging_job);
    drain(&pool);
    EXPECT_EQ(log.order.size(), 2u);
}

namespace {

// Copies the item's first source byte plus its parameter, and the context's byte, to the first destination
// bytes.
int copy_job(tag_cmt_work* pool, int, int item) {
    const auto* src = static_cast<const uint8_t*>(cmt_func_get_src_buf(pool, item));
    auto* dst = static_cast<uint8_t*>(cmt_func_get_dst_buf(pool, item));
    // Adds the parameter to the block's first source byte, wrapping modulo 256.
    dst[0] = uint8_t(src[0] + cmt_func_get_param(pool, item));
    if (const auto* context = static_cast<const uint8_t*>(cmt_func_get_context(pool)))
        dst[1] = *context;
    return 1;
}

} // namespace

TEST(CmtPool, RunBlocksGivesEveryBlockItsPlaces) {
    ProcsOverride procs(4);
    // Source blocks are 64 bytes apart and destination places kStride apart; the checks show that
    // cmt_run_blocks steps the source by 64 and the destination by the given stride.
    constexpr size_t kBlocks = 300, kStride = 16;
    std::vector<uint8_t> src(kBlocks * 64), dst(kBlocks * kStride, 0);
    for (size_t i = 0; i < kBlocks; ++i)
        src[i * 64] = uint8_t(i);
    std::vector<int32_t> reported;
    // Answering 0 lets the run go on; every percent it receives must lie between 0 and 100.
    auto record = [](void* user, int32_t percent) -> int32_t {
        static_cast<std::vector<int32_t>*>(user)->push_back(percent);
        return 0;
    };
    uint8_t context = 42;
    EXPECT_EQ(
        cmt_run_blocks(src.data(), dst.data(), kStride, kBlocks, 7, copy_job, record, &reported, &context),
        CmtRun::Done);
    for (size_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(dst[i * kStride], uint8_t(i + 7)) << i;
        EXPECT_EQ(dst[i * kStride + 1], 42) << "the context reaches every job: " << i;
        // The third byte of each place stays 0, so each job writes only its own two bytes.
        EXPECT_EQ(dst[i * kStride + 2], 0) << i;
    }
    for (int32_t p : reported)
        EXPECT_TRUE(p >= 0 && p <= 100);
}

// Globals, because a job gets only the pool and its numbers.
std::atomic<int> g_blocks_done{0};
std::chrono::steady_clock::time_point g_give_up;

// Runs until the pool closes: no block is done before the callback has stopped the run. A pool that never
// closes gets every block done after a while, and the test fails instead of hanging.
int job_until_closed(tag_cmt_work* pool, int, int) {
    // Polls the pool's stop flag every millisecond, with g_give_up as the bound.
    while (!pool->stop.load() && std::chrono::steady_clock::now() < g_give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_blocks_done.fetch_add(1);
    return 1;
}

TEST(CmtPool, RunBlocksStopsWhenTheCallbackSays) {
    // The first poll answers 0 and the run goes on; the second answers 1 and stops it. The two workers end
    // the block each has in hand and take no other.
    ProcsOverride procs(2);
    g_blocks_done = 0;
    g_give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> src(64 * 100), dst(100);
    int polls = 0;
    // A destination stride of 1 and 100 blocks; the callback counts its polls and answers 1 on the
    // second.
    EXPECT_EQ(cmt_run_blocks(
                  src.data(), dst.data(), 1, 100, 0, job_until_closed,
                  [](void* user, int32_t) { return ++*static_cast<int*>(user) == 2 ? 1 : 0; }, &polls),
              CmtRun::Stopped);
    EXPECT_EQ(polls, 2);
    // At most the one block in hand per worker finishes, two here.
    EXPECT_LE(g_blocks_done.load(), 2);
}

namespace {

std::atomic<int> g_jobs_run{0};

// Item 10 throws what the parameter names (0: std::bad_alloc, else std::runtime_error); the others take a
// little time, so that the failure comes while most items are still waiting.
int job_failing_at_ten(tag_cmt_work* pool, int, int item) {
    // Counted before the throw, so the failing run counts as well.
    g_jobs_run.fetch_add(1);
    if (item == 10) {
        if (cmt_func_get_param(pool, item) == 0)
            throw std::bad_alloc();
        throw std::runtime_error("item 10");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

} // namespace

// A job that throws stops the pool: no worker takes a further item, cmt_end_wait answers that the work has
// ended once the jobs in hand are done, the failure is there to read, and a run of blocks says why it
// ended.
TEST(CmtPool, AJobThatThrowsStopsThePool) {
    constexpr int kItems = 2000;
    // The same checks run with one processor and with four.
    for (int procs : {1, 4}) {
        SCOPED_TRACE(testing::Message() << procs << " processors");
        ProcsOverride override(procs);
        g_jobs_run = 0;
        tag_cmt_work pool;
        ASSERT_EQ(cmt_initialize(&pool, kCmtMaxThreads, kItems), 1);
        for (int i = 0; i < kItems; ++i)
            cmt_add_block_param(&pool, nullptr, nullptr, 0);
        ASSERT_EQ(cmt_start(&pool, job_failing_at_ten), 1);
        // The drain ends although most items never ran, because the failure has ended the work.
        drain(&pool);
        const std::exception_ptr failure = cmt_get_failure(&pool);
        ASSERT_TRUE(failure);
        // Every parameter is 0, so item 10 threw bad_alloc, and that is the failure kept.
        EXPECT_THROW(std::rethrow_exception(failure), std::bad_alloc);
        // Fewer than half the items ran, so the failure stopped the pool early instead of after
        // the list had been worked through.
        EXPECT_LT(g_jobs_run.load(), kItems / 2);
        EXPECT_LT(cmt_get_progress(&pool), 50);
        EXPECT_EQ(cmt_end_wait(&pool), 0) << "the ended work stays ended";
        cmt_uninitialize(&pool);
        EXPECT_FALSE(cmt_get_failure(&pool)) << "an emptied record holds no failure";

        struct Case {
            unsigned param;
            CmtRun ends;
        };
        // cmt_run_blocks reports bad_alloc as NoMemory and any other exception as Failed; a null
        // callback is accepted.
        for (const Case& c : {Case{0, CmtRun::NoMemory}, Case{1, CmtRun::Failed}}) {
            g_jobs_run = 0;
            std::vector<uint8_t> src(64 * kItems), dst(kItems);
            EXPECT_EQ(cmt_run_blocks(src.data(), dst.data(), 1, kItems, c.param, job_failing_at_ten, nullptr,
                                     nullptr),
                      c.ends)
                << "parameter " << c.param;
            EXPECT_LT(g_jobs_run.load(), kItems / 2);
        }
    }
}

// A small pool of worker threads that spreads a fixed list of independent work items over the
// processors. One pool serves one list: initialise, add every item, start, poll until done, uninitialise.
// Its workers are a team of the kit's (texkit/threads.h), numbered 1..32 within the pool.
#pragma once

#include "texkit/threads.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace pvrtexture {

struct tag_cmt_work;

// The job run for one item: (pool, worker number 1..32, item index). Its result is not used. A job that
// throws stops the pool: no worker takes a further item, and the run ends with what it threw (see
// cmt_end_wait and cmt_get_failure).
using cmt_job_fn = int (*)(tag_cmt_work* pool, int worker, int item);

constexpr int kCmtMaxThreads = 32;

// Item states.
constexpr uint8_t kCmtItemWaiting = 0;
constexpr uint8_t kCmtItemDone = 255;

struct CmtItem {
    void* src = nullptr;
    void* dst = nullptr;
    unsigned param = 0;
};

// The pool record, owned by the caller (usually on its stack). It ends its workers when destroyed.
struct tag_cmt_work {
    tag_cmt_work() = default;
    ~tag_cmt_work();
    tag_cmt_work(const tag_cmt_work&) = delete;
    tag_cmt_work& operator=(const tag_cmt_work&) = delete;

    int num_procs = 0;    // processor count when the pool was made
    int thread_limit = 0; // processor count capped at kCmtMaxThreads
    int thread_count = 0; // workers created

    std::mutex lock; // guards the item states, first_open, next_waiting, started and job
    bool started = false;
    std::atomic<bool> stop{false}; // set when the pool is being closed or a job threw: workers take no
                                   // further item

    int item_total = 0;
    std::atomic<int> items_added{0};
    std::atomic<int> items_done{0};
    std::vector<uint8_t> item_states; // kCmtItemWaiting, worker number, or kCmtItemDone
    int first_open = 0;               // every item below it is done
    int next_waiting = 0;             // items are taken in index order: the next one not yet taken
    cmt_job_fn job = nullptr;
    std::vector<CmtItem> items;
    std::unique_ptr<texkit::WorkerTeam> workers; // idle until the start
    void* context = nullptr;                     // what cmt_run_blocks hands every job
    std::exception_ptr failure;                  // what the first job that threw threw, once the run ended
};

// Processor count for sizing pools: 1 on a single processor, else what the system reports for this
// process. A positive override (tests) replaces the system's answer; 0 restores it.
int cmt_get_num_procs();
void cmt_set_num_procs_override(int count);

// Makes the workers (waiting for cmt_start) and an empty list for `item_total` items. 1 or 0.
int cmt_initialize(tag_cmt_work* pool, int max_threads, int item_total);
// Stores one item; 0 when the pool has no list, is full or already started.
int cmt_add_block_param(tag_cmt_work* pool, void* src, void* dst, unsigned param);
// Lets the workers take the items added so far. 0 for a null pool or job, or a second start.
int cmt_start(tag_cmt_work* pool, cmt_job_fn job);
// Waits up to 100 ms for the work; 1 while items remain, 0 when the work has ended: every item done, or
// a job threw and the jobs in hand have returned (cmt_get_failure then says what it threw); also 0 when
// there is no work.
int cmt_end_wait(tag_cmt_work* pool);
// What the first job that threw threw, once cmt_end_wait has answered 0; null when no job threw.
std::exception_ptr cmt_get_failure(tag_cmt_work* pool);
// items done x 100 / item total; 0 for an empty pool.
int cmt_get_progress(tag_cmt_work* pool);
// An item's source, destination and parameter (null / 0 for an index outside the added items).
void* cmt_func_get_src_buf(tag_cmt_work* pool, int item);
void* cmt_func_get_dst_buf(tag_cmt_work* pool, int item);
unsigned cmt_func_get_param(tag_cmt_work* pool, int item);
// The context cmt_run_blocks was given, null for a pool of another making.
void* cmt_func_get_context(tag_cmt_work* pool);
// Stops the workers (each finishes the item in hand), joins them and empties the record. 1, 0 for null.
int cmt_uninitialize(tag_cmt_work* pool);

// How a run of block items ended: every block done; no pool could be made (its memory or its threads);
// stopped by the progress callback; a job ran out of memory (std::bad_alloc); a job threw anything else.
// After the last three some blocks were not coded.
enum class CmtRun { Done, NoPool, Stopped, NoMemory, Failed };

// The whole cycle with one item per 4 x 4 block: block i reads src + i * 64 and writes dst + i * dst_stride,
// with `param`, on up to kCmtMaxThreads workers; every job finds `context` through cmt_func_get_context.
// Polls from the calling thread, telling `progress` (when given) the percentage done; a non-zero answer
// stops the work once the blocks in hand are done. A job that throws stops the work the same way.
CmtRun cmt_run_blocks(uint8_t* src, uint8_t* dst, size_t dst_stride, size_t count, unsigned param,
                      cmt_job_fn job, int32_t (*progress)(void* user_data, int32_t percent), void* user_data,
                      void* context = nullptr);

} // namespace pvrtexture

#include "pvrtexture/cmt_pool.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <sched.h>
#include <thread>

namespace pvrtexture {

namespace {

std::atomic<int> g_num_procs_override{0};

// The most items a worker takes at once.
constexpr int kLongestRun = 32;

// The items of a run that returned are done, the rest go back to waiting (they never ran). Settled however
// the run ends.
struct RunSettlement {
    tag_cmt_work* p;
    int first, last;
    int next; // the item running or about to run
    ~RunSettlement() {
        p->items_done.fetch_add(next - first);
        std::lock_guard lk(p->lock);
        for (int j = first; j < last; ++j)
            p->item_states[size_t(j)] = j < next ? kCmtItemDone : kCmtItemWaiting;
    }
};

// The worker body: takes runs of waiting items under the lock (long runs while much is left, single items
// towards the end so that the workers finish together) until none is left or the pool stops. A run saves
// a hand-over per item, which short jobs such as one small block would otherwise pay more for than the
// job itself. Each item's state says who has it, then that it is done. A job that throws stops the pool,
// and the worker team carries what it threw to cmt_end_wait.
void work(tag_cmt_work* p, unsigned worker) {
    for (;;) {
        int first = 0, last = 0;
        cmt_job_fn job = nullptr;
        {
            std::lock_guard lk(p->lock);
            const int added = p->items_added.load();
            while (p->first_open < added && p->item_states[size_t(p->first_open)] == kCmtItemDone)
                ++p->first_open;
            if (p->stop.load() || p->next_waiting >= added)
                return;
            const int run = std::clamp((added - p->next_waiting) / (p->thread_count * 8), 1, kLongestRun);
            first = p->next_waiting, last = first + run;
            p->next_waiting = last;
            for (int i = first; i < last; ++i)
                p->item_states[size_t(i)] = static_cast<uint8_t>(worker);
            job = p->job;
        }
        RunSettlement taken{p, first, last, first};
        try {
            for (; taken.next < last && !p->stop.load(std::memory_order_relaxed); ++taken.next)
                job(p, int(worker), taken.next);
        } catch (...) {
            p->stop.store(true);
            throw;
        }
    }
}

void reset(tag_cmt_work* p) {
    p->num_procs = p->thread_limit = p->thread_count = 0;
    p->started = false;
    p->item_total = 0;
    p->items_added.store(0);
    p->items_done.store(0);
    p->item_states.clear();
    p->item_states.shrink_to_fit();
    p->first_open = 0;
    p->next_waiting = 0;
    p->context = nullptr;
    p->failure = nullptr;
    p->stop.store(false);
    p->job = nullptr;
    p->items.clear();
    p->items.shrink_to_fit();
}

const CmtItem* item_at(tag_cmt_work* p, int item) {
    if (!p || item < 0 || item >= p->items_added.load())
        return nullptr;
    return &p->items[static_cast<size_t>(item)];
}

} // namespace

tag_cmt_work::~tag_cmt_work() {
    cmt_uninitialize(this);
}

void cmt_set_num_procs_override(int count) {
    g_num_procs_override.store(count > 0 ? count : 0);
}

int cmt_get_num_procs() {
    if (const int forced = g_num_procs_override.load(); forced > 0)
        return forced;
    int count = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    if (count < 1)
        count = static_cast<int>(std::thread::hardware_concurrency());
    return count < 2 ? 1 : count;
}

int cmt_initialize(tag_cmt_work* pool, int max_threads, int item_total) {
    if (!pool)
        return 0;
    cmt_uninitialize(pool);
    if (max_threads <= 0 || item_total <= 0)
        return 0;
    pool->num_procs = cmt_get_num_procs();
    pool->thread_limit = std::min(pool->num_procs, kCmtMaxThreads);
    const int wanted = std::min(pool->thread_limit, max_threads);
    try {
        pool->item_states.assign(static_cast<size_t>(item_total), kCmtItemWaiting);
        pool->items.assign(static_cast<size_t>(item_total), CmtItem{});
        pool->item_total = item_total;
        pool->workers = std::make_unique<texkit::WorkerTeam>(unsigned(wanted), true);
    } catch (const std::bad_alloc&) {
        cmt_uninitialize(pool);
        return 0;
    }
    if (pool->workers->workers() != unsigned(wanted)) {
        cmt_uninitialize(pool);
        return 0;
    }
    pool->thread_count = wanted;
    return 1;
}

int cmt_add_block_param(tag_cmt_work* pool, void* src, void* dst, unsigned param) {
    if (!pool)
        return 0;
    std::lock_guard lk(pool->lock);
    const int added = pool->items_added.load();
    if (pool->started || added >= pool->item_total)
        return 0;
    pool->items[static_cast<size_t>(added)] = CmtItem{src, dst, param};
    pool->items_added.store(added + 1);
    return 1;
}

int cmt_start(tag_cmt_work* pool, cmt_job_fn job) {
    if (!pool || !job)
        return 0;
    {
        std::lock_guard lk(pool->lock);
        if (pool->started || pool->item_total == 0)
            return 0;
        pool->job = job;
        pool->started = true;
    }
    // Items are added only before the start, so the work is the items added by now; each worker runs the
    // body once (one that wakes late may find nothing left).
    pool->workers->start(size_t(pool->thread_count), [pool](unsigned worker, size_t) { work(pool, worker); });
    return 1;
}

int cmt_end_wait(tag_cmt_work* pool) {
    if (!pool || pool->item_total == 0)
        return 0;
    if (!pool->started) {
        // Nothing runs before the start: waiting only passes the time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 1;
    }
    try {
        return pool->workers->wait_for(std::chrono::milliseconds(100)) ? 0 : 1;
    } catch (...) {
        pool->failure = std::current_exception();
        return 0;
    }
}

std::exception_ptr cmt_get_failure(tag_cmt_work* pool) {
    return pool ? pool->failure : nullptr;
}

int cmt_get_progress(tag_cmt_work* pool) {
    if (!pool || pool->item_total <= 0)
        return 0;
    return static_cast<int>(int64_t{pool->items_done.load()} * 100 / pool->item_total);
}

void* cmt_func_get_src_buf(tag_cmt_work* pool, int item) {
    const CmtItem* it = item_at(pool, item);
    return it ? it->src : nullptr;
}

void* cmt_func_get_dst_buf(tag_cmt_work* pool, int item) {
    const CmtItem* it = item_at(pool, item);
    return it ? it->dst : nullptr;
}

unsigned cmt_func_get_param(tag_cmt_work* pool, int item) {
    const CmtItem* it = item_at(pool, item);
    return it ? it->param : 0;
}

int cmt_uninitialize(tag_cmt_work* pool) {
    if (!pool)
        return 0;
    // A worker finishes the item in hand and takes no other; none is ever killed.
    pool->stop.store(true);
    pool->workers.reset();
    reset(pool);
    return 1;
}

void* cmt_func_get_context(tag_cmt_work* pool) {
    return pool ? pool->context : nullptr;
}

CmtRun cmt_run_blocks(uint8_t* src, uint8_t* dst, size_t dst_stride, size_t count, unsigned param,
                      cmt_job_fn job, int32_t (*progress)(void* user_data, int32_t percent), void* user_data,
                      void* context) {
    tag_cmt_work pool;
    if (count > size_t(std::numeric_limits<int>::max()) || !cmt_initialize(&pool, kCmtMaxThreads, int(count)))
        return CmtRun::NoPool;
    pool.context = context;
    for (size_t i = 0; i < count; ++i)
        cmt_add_block_param(&pool, src + i * 64, dst + i * dst_stride, param);
    cmt_start(&pool, job);
    CmtRun result = CmtRun::Done;
    while (cmt_end_wait(&pool))
        if (progress && progress(user_data, cmt_get_progress(&pool)) != 0) {
            result = CmtRun::Stopped;
            break;
        }
    if (const std::exception_ptr failure = cmt_get_failure(&pool)) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            result = CmtRun::NoMemory;
        } catch (...) {
            result = CmtRun::Failed;
        }
    }
    cmt_uninitialize(&pool);
    return result;
}

} // namespace pvrtexture

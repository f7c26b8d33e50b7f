#include "pvrtexture/cmt_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace pvrtexture {

namespace {

std::atomic<int> g_num_procs_override{0};

// Workers run one step below the caller's priority so that the program driving the conversion (the
// editor) stays responsive. Failing to lower it changes nothing else.
void lower_own_priority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        setpriority(PRIO_PROCESS, tid, nice_value + 1);
}

// Items are only added before the start, so once started the work is the items added then.
bool all_done(const tag_cmt_work& p) {
    const int target = p.started ? p.items_added.load() : p.item_total;
    return p.items_done.load() >= target;
}

void worker_main(tag_cmt_work* p, int number) {
    lower_own_priority();
    std::unique_lock lk(p->lock);
    p->wake.wait(lk, [p] { return p->started || p->stop.load(); });
    while (!p->stop.load()) {
        const int added = p->items_added.load();
        while (p->first_open < added && p->item_states[p->first_open] == kCmtItemDone)
            ++p->first_open;
        int item = -1;
        for (int i = p->first_open; i < added; ++i) {
            if (p->item_states[i] == kCmtItemWaiting) {
                item = i;
                break;
            }
        }
        // Nothing left to take: the remaining items are in other workers' hands and no item is added
        // after the start, so this worker has nothing more to do.
        if (item < 0)
            break;
        p->item_states[item] = static_cast<uint8_t>(number);
        const cmt_job_fn job = p->job;
        lk.unlock();
        job(p, number, item);
        lk.lock();
        p->item_states[item] = kCmtItemDone;
        p->items_done.fetch_add(1);
        p->finished.notify_all();
    }
}

void reset(tag_cmt_work* p) {
    p->num_procs = p->thread_limit = p->thread_count = 0;
    p->stop.store(false);
    p->started = false;
    p->item_total = 0;
    p->items_added.store(0);
    p->items_done.store(0);
    p->item_states.clear();
    p->item_states.shrink_to_fit();
    p->first_open = 0;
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
        pool->threads.reserve(static_cast<size_t>(wanted));
        for (int i = 0; i < wanted; ++i) {
            pool->threads.emplace_back(worker_main, pool, i + 1);
            pool->thread_count = i + 1;
        }
    } catch (const std::bad_alloc&) {
        cmt_uninitialize(pool);
        return 0;
    } catch (const std::system_error&) {
        cmt_uninitialize(pool);
        return 0;
    }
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
    pool->wake.notify_all();
    return 1;
}

int cmt_end_wait(tag_cmt_work* pool) {
    if (!pool)
        return 0;
    std::unique_lock lk(pool->lock);
    if (pool->item_total == 0 || all_done(*pool))
        return 0;
    pool->finished.wait_for(lk, std::chrono::milliseconds(100), [pool] { return all_done(*pool); });
    return all_done(*pool) ? 0 : 1;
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
    {
        std::lock_guard lk(pool->lock);
        pool->stop.store(true);
    }
    pool->wake.notify_all();
    // A worker finishes the item in hand before it sees the stop flag; none is ever killed.
    for (std::thread& t : pool->threads)
        if (t.joinable())
            t.join();
    pool->threads.clear();
    reset(pool);
    return 1;
}

} // namespace pvrtexture

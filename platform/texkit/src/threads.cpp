#include "texkit/threads.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace texkit {

namespace {

std::atomic<unsigned> g_max_threads{0};

// One step below the thread's current priority. Failing to lower it changes nothing else.
void lower_own_priority() {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        setpriority(PRIO_PROCESS, tid, nice_value + 1);
}

} // namespace

void set_max_threads(unsigned max_threads) {
    g_max_threads.store(max_threads, std::memory_order_relaxed);
}

unsigned effective_threads(unsigned requested) {
    unsigned n = requested ? requested : std::thread::hardware_concurrency();
    if (const unsigned cap = g_max_threads.load(std::memory_order_relaxed))
        n = std::min(n, cap);
    return std::max(n, 1u);
}

WorkerTeam::WorkerTeam(unsigned workers, bool lower_priority) {
    try {
        threads_.reserve(workers);
        for (unsigned t = 1; t <= workers; ++t)
            threads_.emplace_back([this, t, lower_priority] { work(t, lower_priority); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones running (and the caller, in run) still finish every step.
    } catch (const std::bad_alloc&) {
    }
}

WorkerTeam::~WorkerTeam() {
    cancel();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

WorkerTeam::Step WorkerTeam::begin(Step step) {
    {
        std::lock_guard lock(mutex_);
        step.generation = ++generation_;
        step_ = step;
        failure_ = nullptr;
        done_.store(0, std::memory_order_relaxed);
        next_.store(uint64_t(step.generation) << 32, std::memory_order_release);
    }
    start_.notify_all();
    return step;
}

void WorkerTeam::start(size_t count, std::function<void(unsigned worker, size_t item)> fn) {
    count = std::min<size_t>(count, UINT32_MAX);
    started_job_ = std::move(fn);
    begin({[](void* context, unsigned worker, size_t i) {
               (*static_cast<std::function<void(unsigned, size_t)>*>(context))(worker, i);
           },
           &started_job_, uint32_t(count), 0});
}

bool WorkerTeam::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, timeout,
                            [&] { return done_.load(std::memory_order_acquire) >= step_.count; }))
        return false;
    rethrow_failure(lock);
    return true;
}

void WorkerTeam::cancel() {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (const uint32_t withdrawn = withdraw(step_))
            ended = done_.fetch_add(withdrawn, std::memory_order_acq_rel) + withdrawn == step_.count;
    }
    if (ended)
        finished_.notify_all();
}

uint32_t WorkerTeam::withdraw(const Step& step) {
    // Only the current step's items can be withdrawn; a worker still holding an earlier step's item has
    // nothing left to withdraw from it.
    if (step.generation != generation_)
        return 0;
    // From here on every index counts as claimed, and the claims made before are exactly the indices below
    // the one replaced.
    const uint64_t before =
        next_.exchange(uint64_t(step.generation) << 32 | step.count, std::memory_order_acq_rel);
    if (uint32_t(before >> 32) != step.generation)
        return 0;
    return step.count - std::min(uint32_t(before), step.count);
}

void WorkerTeam::rethrow_failure(std::unique_lock<std::mutex>& lock) {
    if (!failure_)
        return;
    const std::exception_ptr failure = std::exchange(failure_, nullptr);
    lock.unlock();
    std::rethrow_exception(failure);
}

void WorkerTeam::take_items(const Step& step, unsigned worker) {
    for (;;) {
        uint64_t current = next_.load(std::memory_order_acquire);
        do {
            if (uint32_t(current >> 32) != step.generation || uint32_t(current) >= step.count)
                return;
        } while (!next_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
        uint32_t ended = 1; // this item, and the items a failure withdraws
        try {
            step.job(step.context, worker, size_t(uint32_t(current)));
        } catch (...) {
            // The step ends here: nothing more is handed out, and whoever waits for it gets the first
            // failure once the items in hand have returned.
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
            ended += withdraw(step);
        }
        if (done_.fetch_add(ended, std::memory_order_acq_rel) + ended == step.count) {
            { std::lock_guard lock(mutex_); }
            finished_.notify_all();
        }
    }
}

void WorkerTeam::work(unsigned worker, bool lower_priority) {
    if (lower_priority)
        lower_own_priority();
    uint32_t seen = 0;
    for (;;) {
        Step step;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            step = step_;
        }
        take_items(step, worker);
    }
}

} // namespace texkit

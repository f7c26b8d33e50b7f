#include "texkit/threads.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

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
    return finished_.wait_for(lock, timeout,
                              [&] { return done_.load(std::memory_order_acquire) >= step_.count; });
}

void WorkerTeam::cancel() {
    std::lock_guard lock(mutex_);
    // Every index of the step counts as claimed from now on.
    next_.store(uint64_t(step_.generation) << 32 | step_.count, std::memory_order_release);
}

void WorkerTeam::take_items(const Step& step, unsigned worker) {
    for (;;) {
        uint64_t current = next_.load(std::memory_order_acquire);
        do {
            if (uint32_t(current >> 32) != step.generation || uint32_t(current) >= step.count)
                return;
        } while (!next_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
        step.job(step.context, worker, size_t(uint32_t(current)));
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == step.count) {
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

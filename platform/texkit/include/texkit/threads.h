// Worker threads: the one way the kit and the texture library above it run work in parallel. A team of
// workers serves many steps (a wake-up each, not thread creation); parallel_for is a team for one loop; the
// texture library's numbered pool runs on a team too.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace texkit {

// Process-wide cap on the worker threads of the kit (0 = no cap, the default). Benchmarks use it to
// measure single-threaded speed through interfaces that do not take a thread count.
void set_max_threads(unsigned max_threads);

// Threads a call may use when it asks for `requested` (0 = one per processor), after the cap; at least 1.
unsigned effective_threads(unsigned requested);

// A team of worker threads, numbered 1..workers() in creation order. A step hands out its items one at a
// time in index order, so uneven items balance. Steps run one after another, never two at once.
//
// An item that throws ends its step: no further item is handed out, the items in hand finish, and the
// first exception reaches whoever waits for the step (run, parallel_for, wait_for). Nothing an item throws
// ever leaves a worker thread.
class WorkerTeam {
public:
    // Starts `workers` threads (fewer when the system gives fewer: see workers()). With `lower_priority`
    // they run one step below normal, so that the program driving the work stays responsive.
    explicit WorkerTeam(unsigned workers, bool lower_priority = false);
    // Hands out no more items, lets the items in hand finish and ends the threads.
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    unsigned workers() const { return unsigned(threads_.size()); }

    // Calls fn(i) once for every i in [0, count), on the workers and the calling thread, and returns when
    // all calls have returned. A step ends when its items are done, without waiting for workers that have
    // not woken up for it (on a busy machine a descheduled worker would otherwise hold up every step).
    // When a call throws, the items not yet handed out are skipped and the first exception is raised here
    // once the calls in hand have returned.
    template <class Fn> void run(size_t count, Fn&& fn) {
        if (threads_.empty() || count <= 1 || count > UINT32_MAX) {
            for (size_t i = 0; i < count; ++i)
                fn(i);
            return;
        }
        using F = std::remove_cvref_t<Fn>;
        const Step step = begin({[](void* context, unsigned, size_t i) { (*static_cast<F*>(context))(i); },
                                 const_cast<F*>(std::addressof(fn)), uint32_t(count), 0});
        take_items(step, 0);
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == step.count; });
        rethrow_failure(lock);
    }

    // Starts a step on the workers alone and returns at once: fn(worker, item) for every item in
    // [0, count). Follow with wait_for until it answers true. When an item throws, the step ends as in run.
    void start(size_t count, std::function<void(unsigned worker, size_t item)> fn);
    // Waits up to `timeout` for the started step; true when it has ended: all its items have returned, or
    // those in hand after a cancel or a failure (also when none was started). A step ended by an item that
    // threw raises that item's exception here instead, once.
    bool wait_for(std::chrono::milliseconds timeout);
    // Hands out no more items of the started step; the items in hand still finish, and the step then ends.
    void cancel();

private:
    struct Step {
        void (*job)(void*, unsigned worker, size_t item) = nullptr;
        void* context = nullptr;
        uint32_t count = 0;
        uint32_t generation = 0;
    };

    Step begin(Step step);
    void take_items(const Step& step, unsigned worker);
    void work(unsigned worker, bool lower_priority);
    // Claims every item of `step` not yet handed out and answers how many that was. Under the mutex.
    uint32_t withdraw(const Step& step);
    // Raises the step's failure, if any, and clears it. Takes the held lock and releases it first.
    void rethrow_failure(std::unique_lock<std::mutex>& lock);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    bool stop_ = false;
    uint32_t generation_ = 0;
    Step step_; // the current step, written and read under the mutex
    // Items are claimed from next_, which holds the step's generation above its next index, so that a
    // worker still holding an earlier step can never claim an item of a later one.
    std::atomic<uint64_t> next_{0};
    // Items of the current step that have returned, or that a cancel or failure withdrew: the step has
    // ended when it reaches the step's count.
    std::atomic<uint32_t> done_{0};
    std::exception_ptr failure_; // the current step's first exception, under the mutex
    std::function<void(unsigned, size_t)> started_job_;
};

// Calls fn(i) once for every i in [0, count), on up to `threads` threads (the calling thread included).
// When a call throws, no further call starts and the first exception is raised here once the calls in hand
// have returned.
template <class Fn> void parallel_for(size_t count, unsigned threads, Fn&& fn) {
    const size_t workers = std::min<size_t>(threads, count);
    WorkerTeam team(workers > 1 ? unsigned(workers - 1) : 0);
    team.run(count, fn);
}

} // namespace texkit

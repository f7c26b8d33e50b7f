// A team of worker threads that lives for one job of many short parallel steps (an encoder's phases), so
// that each step costs a wake-up rather than thread creation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace texkit::detail {

class WorkerTeam {
public:
    // `threads` counts the calling thread; 1 (or a failure to start threads) runs everything inline.
    explicit WorkerTeam(unsigned threads) {
        try {
            for (unsigned t = 1; t < threads; ++t)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones running and the caller still finish every step.
        }
    }

    ~WorkerTeam() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // Calls fn(i) once for every i in [0, count), spread over the team and the calling thread, and
    // returns when all calls have returned. Items are handed out one at a time; a step ends when its items
    // are done, without waiting for workers that have not woken up for it (on a busy machine a descheduled
    // worker would otherwise hold up every step). fn must not throw.
    template <class Fn> void run(size_t count, Fn&& fn) {
        if (workers_.empty() || count <= 1 || count > UINT32_MAX) {
            for (size_t i = 0; i < count; ++i)
                fn(i);
            return;
        }
        Step step;
        {
            std::lock_guard lock(mutex_);
            step = {[](void* context, size_t i) { (*static_cast<Fn*>(context))(i); }, &fn, uint32_t(count),
                    ++generation_};
            step_ = step;
            done_.store(0, std::memory_order_relaxed);
            next_.store(uint64_t(step.generation) << 32, std::memory_order_release);
        }
        start_.notify_all();
        take_items(step);
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == step.count; });
    }

private:
    struct Step {
        void (*job)(void*, size_t) = nullptr;
        void* context = nullptr;
        uint32_t count = 0;
        uint32_t generation = 0;
    };

    // Items are claimed from next_, which holds the step's generation above its next index, so that a
    // worker still holding an earlier step can never claim an item of a later one.
    void take_items(const Step& step) {
        for (;;) {
            uint64_t current = next_.load(std::memory_order_acquire);
            do {
                if (uint32_t(current >> 32) != step.generation || uint32_t(current) >= step.count)
                    return;
            } while (!next_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
            step.job(step.context, size_t(uint32_t(current)));
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == step.count) {
                { std::lock_guard lock(mutex_); }
                finished_.notify_one();
            }
        }
    }

    void work() {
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
            take_items(step);
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    bool stop_ = false;
    uint32_t generation_ = 0;
    Step step_; // the current step, written and read under the mutex
    std::atomic<uint64_t> next_{0};
    std::atomic<uint32_t> done_{0}; // items of the current step that have returned
};

} // namespace texkit::detail

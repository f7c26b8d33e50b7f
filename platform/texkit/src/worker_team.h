// A team of worker threads that lives for one job of many short parallel steps (an encoder's phases), so
// that each step costs a wake-up rather than thread creation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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

    unsigned size() const { return unsigned(workers_.size()) + 1; }

    // Calls fn(i) once for every i in [0, count), spread over the team and the calling thread, and
    // returns when all calls have returned. Items are handed out one at a time. fn must not throw.
    template <class Fn> void run(size_t count, Fn&& fn) {
        if (workers_.empty() || count <= 1) {
            for (size_t i = 0; i < count; ++i)
                fn(i);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = [](void* context, size_t i) { (*static_cast<Fn*>(context))(i); };
            context_ = &fn;
            count_ = count;
            next_.store(0, std::memory_order_relaxed);
            busy_ = workers_.size();
            ++generation_;
        }
        start_.notify_all();
        take_items();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void take_items() {
        for (size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            job_(context_, i);
    }

    void work() {
        size_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_)
                    return;
                seen = generation_;
            }
            take_items();
            {
                std::lock_guard lock(mutex_);
                --busy_;
            }
            done_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    bool stop_ = false;
    size_t generation_ = 0, busy_ = 0;
    // The current step; written under the mutex before the generation changes, read by workers after.
    void (*job_)(void*, size_t) = nullptr;
    void* context_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
};

} // namespace texkit::detail

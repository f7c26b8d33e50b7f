// Spreading independent work items over threads: used by the kit and by the texture library above it.
#pragma once

#include "texkit/threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace texkit {

// Calls fn(i) once for every i in [0, count), on up to `threads` threads (the calling thread included).
// Items are handed out one at a time, so uneven items balance. fn must not throw.
template <class Fn> void parallel_for(size_t count, unsigned threads, Fn&& fn) {
    const size_t workers = std::min<size_t>(threads, count);
    if (workers <= 1) {
        for (size_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            fn(i);
    };
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    try {
        for (size_t t = 1; t < workers; ++t)
            pool.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones running and this one still finish every item.
    }
    run();
}

} // namespace texkit

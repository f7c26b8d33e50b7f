#include "texkit/threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace texkit {

namespace {
std::atomic<unsigned> g_max_threads{0};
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

} // namespace texkit

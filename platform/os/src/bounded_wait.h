// Waiting with a bound for locks that the kernel takes only at once or not at all (flock without blocking,
// a name bound or in use): the attempt is made again and again, a little less often each time, until it is
// taken, fails for good, or the deadline has passed.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>

namespace os::detail {

enum class Attempt { taken, busy, failed };

template <class TryOnce> Attempt try_until(TryOnce try_once, std::chrono::steady_clock::time_point deadline) {
    // Holders keep these locks for moments; the longest pause keeps a waiter from oversleeping one by much.
    constexpr auto kLongestPause = std::chrono::milliseconds(20);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const Attempt result = try_once();
        if (result != Attempt::busy)
            return result;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Attempt::busy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// One flock without waiting; `operation` is LOCK_EX or LOCK_SH. Failed: the file system has no such locks.
inline Attempt try_flock(int fd, int operation) {
    if (::flock(fd, operation | LOCK_NB) == 0)
        return Attempt::taken;
    return errno == EWOULDBLOCK || errno == EINTR ? Attempt::busy : Attempt::failed;
}

} // namespace os::detail

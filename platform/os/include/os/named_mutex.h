// A mutex shared by every process of the user under one name.
//
// Implemented as flock() on a lock file named after the mutex in the user's private runtime folder. The
// kernel drops the lock when its holder dies, so a crashed holder never blocks the others (like an
// abandoned mutex, which the next waiter simply acquires).
#pragma once

#include <string>

namespace os {

class NamedMutex {
public:
    // Opens (creating when needed) the mutex of that name. A mutex that cannot be opened is not an error:
    // lock() and unlock() then do nothing, and callers go on without the serialisation.
    explicit NamedMutex(const std::wstring& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Waits without limit. Returns false when the mutex is not usable or the wait failed.
    bool lock();
    // Returns immediately; true when the mutex was taken.
    bool try_lock();
    void unlock();

private:
    int fd_ = -1;
};

} // namespace os

// Named system mutexes of the product and their scoped lock.
#pragma once

#include "os/named_mutex.h"

#include <string>

// Serialises start-up, decoding and the size and alpha rules of concurrent converter runs.
inline constexpr wchar_t kBrevokInitializeMutexName[] = L"BrevokInitializeMutex";
// Guards every load, read, write and save of settings.xml by the converter.
inline constexpr wchar_t kBrevokSettingMutexName[] = L"BrevokSettingMutex";

// Creates or opens the named mutex. One that cannot be made is not reported: locking it then does
// nothing and the caller goes on without the serialisation.
class BrevokMutex {
public:
    explicit BrevokMutex(const std::wstring& name) : mutex_(name) {}
    BrevokMutex(const BrevokMutex&) = delete;
    BrevokMutex& operator=(const BrevokMutex&) = delete;

    os::NamedMutex& native() { return mutex_; }

private:
    os::NamedMutex mutex_;
};

// Holds the mutex from construction (waiting without limit) until destruction.
class BrevokLock {
public:
    explicit BrevokLock(BrevokMutex& mutex) : mutex_(mutex) { mutex_.native().lock(); }
    ~BrevokLock() { mutex_.native().unlock(); }
    BrevokLock(const BrevokLock&) = delete;
    BrevokLock& operator=(const BrevokLock&) = delete;

private:
    BrevokMutex& mutex_;
};

// Makes one allocation of a process fail, the way a machine short of memory does: allocation number N
// (counted from 1; malloc, calloc, realloc, reallocarray, the aligned forms and C++'s operator new in all
// its forms) answers "no memory", once or from N on. The way to sweep a failure through every allocation
// a real program makes.
//
// Loaded with LD_PRELOAD, it is set by the environment:
//   ALLOC_FAIL_PROGRAM  the file name of the program to act in (the last part of its argv[0]); programs it
//                       starts inherit the preload but only pass their allocations through
//   ALLOC_FAIL_AT       N: allocation N fails; 0 or unset: none fails
//   ALLOC_FAIL_FROM_ON  "1": every allocation after N fails too
//   ALLOC_FAIL_COUNT    a file that receives the number of allocations counted, when the program exits
//   ALLOC_FAIL_TRACE    set (also in a test program that links it): the stack of allocation N, when it
//                       fails, goes to standard error, to find the code behind a point a sweep reports
// Counting starts when the library is set up, before the program's own initialisation.
//
// Linked into a test program instead, it counts only between alloc_fail_start and alloc_fail_stop
// (alloc_fail.h).
//
// The memory comes from the C library's allocator, or from AddressSanitizer's where the program has it
// (preloaded in front of it: ASAN_OPTIONS=verify_asan_link_order=0), so that every block is freed by the
// allocator that made it. operator new and delete are replaced too, since the sanitizer's do not go
// through malloc; allocations the sanitizer makes through the C library to start a thread are let be.
#include "alloc_fail.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

extern "C" {
// The C library's allocator under its own names.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
// AddressSanitizer's, when the program has it.
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));
void* __interceptor_reallocarray(void*, size_t, size_t) __attribute__((weak));
void __interceptor_free(void*) __attribute__((weak));
void* __interceptor_memalign(size_t, size_t) __attribute__((weak));
void* __interceptor_valloc(size_t) __attribute__((weak));
void* __interceptor_pvalloc(size_t) __attribute__((weak));
}

namespace {

std::atomic<bool> counting{false};
std::atomic<unsigned long> counted{0};
std::atomic<unsigned long> fail_at{0};
std::atomic<bool> fail_from_on{false};
char count_file[4096];

std::atomic<bool> tracing{false};

// Set while this thread does work of the library's own or the sanitizer's: what that allocates is neither
// counted nor failed.
__attribute__((tls_model("initial-exec"))) thread_local bool looking = false;

// Writes the stack of a failing allocation.
void trace(unsigned long n) {
    looking = true;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "allocation %lu fails:\n", n);
    if (::write(2, line, static_cast<size_t>(length)) == length) {
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
    }
    looking = false;
}

// Counts one allocation; true when it is to fail.
bool fails() {
    if (!counting.load(std::memory_order_relaxed) || looking)
        return false;
    const unsigned long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const unsigned long at = fail_at.load(std::memory_order_relaxed);
    const bool fail = at != 0 && (n == at || (n > at && fail_from_on.load(std::memory_order_relaxed)));
    if (fail && n == at && tracing.load(std::memory_order_relaxed))
        trace(n);
    return fail;
}

void* no_memory() {
    errno = ENOMEM;
    return nullptr;
}

bool sanitized() {
    return __interceptor_malloc != nullptr;
}

void* real_malloc(size_t n) {
    return sanitized() ? __interceptor_malloc(n) : __libc_malloc(n);
}

void* real_memalign(size_t alignment, size_t n) {
    return sanitized() ? __interceptor_memalign(alignment, n) : __libc_memalign(alignment, n);
}

unsigned long number(const char* text) {
    return text ? std::strtoul(text, nullptr, 10) : 0;
}

// Set up from the environment, in the program it names only.
__attribute__((constructor)) void set_up() {
    tracing = std::getenv("ALLOC_FAIL_TRACE") != nullptr;
    const char* program = std::getenv("ALLOC_FAIL_PROGRAM");
    if (!program || std::strcmp(program, program_invocation_short_name) != 0)
        return;
    fail_at = number(std::getenv("ALLOC_FAIL_AT"));
    const char* from_on = std::getenv("ALLOC_FAIL_FROM_ON");
    fail_from_on = from_on && std::strcmp(from_on, "1") == 0;
    if (const char* file = std::getenv("ALLOC_FAIL_COUNT"))
        std::snprintf(count_file, sizeof count_file, "%s", file);
    counting = true;
}

// Written with system calls only: the program may end short of memory.
__attribute__((destructor)) void report_count() {
    if (!count_file[0])
        return;
    counting = false;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lu\n", counted.load());
    const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, text, static_cast<size_t>(length)) != length)
        std::abort(); // a count that went missing would pass a sweep that swept nothing
    ::close(fd);
}

void* new_block(size_t n, size_t alignment = 0) {
    if (n == 0)
        n = 1;
    for (;;) {
        void* p = nullptr;
        if (alignment == 0)
            p = std::malloc(n);
        else if (::posix_memalign(&p, alignment, n) != 0)
            p = nullptr;
        if (p)
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

} // namespace

extern "C" {

void alloc_fail_start(unsigned long at, int from_on) {
    counting = false;
    counted = 0;
    fail_at = at;
    fail_from_on = from_on != 0;
    counting = true;
}

unsigned long alloc_fail_stop(void) {
    counting = false;
    return counted.load();
}

void* malloc(size_t n) {
    return fails() ? no_memory() : real_malloc(n);
}

void* calloc(size_t count, size_t n) {
    if (fails())
        return no_memory();
    return sanitized() ? __interceptor_calloc(count, n) : __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
    // A size of 0 only frees.
    if ((n != 0 || !p) && fails())
        return no_memory();
    return sanitized() ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}

void* reallocarray(void* p, size_t count, size_t n) {
    if (fails())
        return no_memory();
    if (sanitized())
        return __interceptor_reallocarray(p, count, n);
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, n, &bytes))
        return no_memory();
    return __libc_realloc(p, bytes);
}

void free(void* p) {
    if (sanitized())
        __interceptor_free(p);
    else
        __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
    return fails() ? no_memory() : real_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
    return fails() ? no_memory() : real_memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (fails())
        return ENOMEM;
    void* p = real_memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) {
    if (fails())
        return no_memory();
    return sanitized() ? __interceptor_valloc(n) : __libc_valloc(n);
}

void* pvalloc(size_t n) {
    if (fails())
        return no_memory();
    return sanitized() ? __interceptor_pvalloc(n) : __libc_pvalloc(n);
}

// The sanitizer starts every thread by reading the thread's stack bounds through the C library, which
// allocates to do so, and ends the program without them. Those allocations are not the program's.
int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
    using Real = int (*)(pthread_t, pthread_attr_t*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_getattr_np"));
    const bool was_looking = looking;
    looking = true;
    const int result = real ? real(thread, attr) : ENOSYS;
    looking = was_looking;
    return result;
}

} // extern "C"

// C++'s allocation functions, over the ones above.
void* operator new(size_t n) {
    return new_block(n);
}
void* operator new[](size_t n) {
    return new_block(n);
}
void* operator new(size_t n, std::align_val_t a) {
    return new_block(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
    return new_block(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_block(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_block(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_block(n, static_cast<size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_block(n, static_cast<size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

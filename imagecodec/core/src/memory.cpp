// Zeroed memory blocks and bounded wide-string helpers.
#include "imagecodec/core/zelimage.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <wchar.h>

extern "C" {

// A request for 0 bytes allocates 1 instead, so a 0-byte request still returns a usable, non-null
// block unless memory runs out. calloc zeroes every byte.
void* zelalloc(size_t n) {
    return std::calloc(n != 0 ? n : 1, 1);
}

bool zelMemAlloc(void** block, size_t n) {
    if (!block)
        return false;
    // Any block already held is freed first, so calling again with the same pointer does not leak.
    // On a failed allocation *block is left null, not pointing at the old block.
    zelMemFree(block);
    *block = zelalloc(n);
    return *block != nullptr;
}

void zelMemFree(void** block) {
    if (!block)
        return;
    std::free(*block);
    *block = nullptr;
}

int zelstrcpy_s(wchar_t* dst, size_t capacity, const wchar_t* src) {
    if (!dst || capacity == 0)
        return EINVAL;
    if (!src) {
        dst[0] = L'\0';
        return EINVAL;
    }
    const size_t n = std::wcslen(src);
    // n equal to capacity fails because the terminator needs one more slot. For example, capacity
    // 4 takes L"abc" but not L"abcd". Every failure after the dst check empties dst, so it is
    // never left holding a partial copy.
    if (n >= capacity) {
        dst[0] = L'\0';
        return ERANGE;
    }
    std::wmemcpy(dst, src, n + 1);
    return 0;
}

int zelstrcat_s(wchar_t* dst, size_t capacity, const wchar_t* src) {
    if (!dst || capacity == 0)
        return EINVAL;
    // The length is bounded by capacity. A result equal to capacity means dst has no terminator
    // inside its buffer, and that case is refused.
    const size_t used = ::wcsnlen(dst, capacity);
    if (!src || used == capacity) {
        dst[0] = L'\0';
        return EINVAL;
    }
    const size_t n = std::wcslen(src);
    // capacity - used counts the terminator slot. For example, capacity 8 with used 5 leaves room
    // for 2 more characters, and a 3-character src gives ERANGE.
    if (n >= capacity - used) {
        dst[0] = L'\0';
        return ERANGE;
    }
    std::wmemcpy(dst + used, src, n + 1);
    return 0;
}

} // extern "C"

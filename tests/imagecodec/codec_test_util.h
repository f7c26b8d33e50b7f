// Helpers for the image codec tests: in-memory streams with call logs, raised-code capture, pixel access.
#pragma once

#include "imagecodec/core/image_impl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace codectest {

// A read stream over a byte vector. Counts reads, seeks and cleanups; can be told to fail.
struct MemoryReader {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int reads = 0;
    int seeks = 0;
    int cleanups = 0;
    bool fail_reads = false;
    bool fail_seeks = false;

    static bool read(void* stream, void* buffer, unsigned size, unsigned* got) {
        auto* s = static_cast<MemoryReader*>(stream);
        ++s->reads;
        if (s->fail_reads)
            return false;
        const size_t n = std::min<size_t>(size, s->bytes.size() - std::min(s->pos, s->bytes.size()));
        if (n)
            std::memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        *got = static_cast<unsigned>(n);
        return true;
    }
    static bool setpos(void* stream, unsigned position) {
        auto* s = static_cast<MemoryReader*>(stream);
        ++s->seeks;
        if (s->fail_seeks)
            return false;
        s->pos = position;
        return true;
    }
    static void cleanup(void* stream) { ++static_cast<MemoryReader*>(stream)->cleanups; }
};

// A write stream into a byte vector. Logs the size of every write; can refuse writes from the n-th on.
struct MemoryWriter {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    std::vector<unsigned> writes;
    std::vector<unsigned> seeks;
    int cleanups = 0;
    int fail_from_write = -1; // index of the first write that fails, -1: none

    static bool write(void* stream, const void* data, unsigned size, unsigned* written) {
        auto* s = static_cast<MemoryWriter*>(stream);
        s->writes.push_back(size);
        if (s->fail_from_write >= 0 && static_cast<int>(s->writes.size()) > s->fail_from_write) {
            *written = 0;
            return false;
        }
        if (s->bytes.size() < s->pos + size)
            s->bytes.resize(s->pos + size);
        std::memcpy(s->bytes.data() + s->pos, data, size);
        s->pos += size;
        *written = size;
        return true;
    }
    static bool setpos(void* stream, unsigned position) {
        auto* s = static_cast<MemoryWriter*>(stream);
        s->seeks.push_back(position);
        s->pos = position;
        return true;
    }
    static void cleanup(void* stream) { ++static_cast<MemoryWriter*>(stream)->cleanups; }
};

// The ZELERR value `body` raised, 0 when it raised nothing.
template <class F> int raised(F&& body) {
    return zel::catch_abort(std::forward<F>(body));
}

// Pixel (x, y) of an image, rows from the top: bytes per pixel from the bit count.
inline const uint8_t* pixel(BITMAPINFO* image, int x, int y) {
    return zel::img_y_adr(image, static_cast<unsigned>(y)) + x * (image->bmiHeader.biBitCount / 8);
}

} // namespace codectest

// Helpers for the image codec tests: in-memory streams with call logs, raised-code capture, pixel access.
#pragma once

#include "imagecodec/core/image_impl.h"
#include "imagecodec/decoder/decoder_impl.h"

#include <algorithm>
#include <cmath>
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

// What a reader's probe (mode 0) raises over `bytes`, 0 when it accepts them: the reader's own code, which
// initialisation turns into 102 when no format accepts the data. claimed_size (when not 0) is the stream
// size the decoder is told instead of the real one.
inline int probe_raised(zel::DecodeFunction decode, const std::vector<uint8_t>& bytes,
                        unsigned claimed_size = 0) {
    MemoryReader stream;
    stream.bytes = bytes;
    // Binds any stream without reading it, so that the reader's probe can be run by hand.
    const ZELDEC_FORMAT accept_all[] = {{1, L"any\0", [](ZELDECODER_IMPL*, int) {}, nullptr}};
    ZELDECODER d = zelCreateDecoder();
    zel::use_format_table(d, accept_all);
    const unsigned size = claimed_size ? claimed_size : static_cast<unsigned>(bytes.size());
    int code = -1;
    if (zelDecoderInitialize(d, &stream, size, MemoryReader::read, MemoryReader::setpos, nullptr, L"probe") ==
        0) {
        code = raised([&] { decode(d, 0); });
        decode(d, -1);
    }
    zelCloseDecoder(d);
    return code;
}

// A 24-bit picture with smooth gradients, a wave and a checker pattern: what a photograph gives a lossy
// coder to chew on.
inline zel::DibHandle picture(int w, int h) {
    zel::DibHandle image(zelDIBAlloc(w, h, 24, 0));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = zel::img_y_adr(image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < w; ++x) {
            row[3 * x + 2] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.07) * std::cos(y * 0.05));
            row[3 * x + 1] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
            row[3 * x + 0] =
                static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 60 + (y * 150) / std::max(1, h - 1));
        }
    }
    return image;
}

// Pixel (x, y) of an image, rows from the top: bytes per pixel from the bit count.
inline const uint8_t* pixel(BITMAPINFO* image, int x, int y) {
    return zel::img_y_adr(image, static_cast<unsigned>(y)) + x * (image->bmiHeader.biBitCount / 8);
}

} // namespace codectest

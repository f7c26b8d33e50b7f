// What the APNG reader and writer share: PNG chunk framing (the reader splits an animation into stand-alone
// PNG files, the writer joins such files into an animation, both outside libpng, which knows no APNG) and the
// OVER blend with which the reader composes frames and the writer models what a player shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

namespace zel {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk types as their four bytes read big-endian.
constexpr uint32_t chunk_type(const char (&name)[5]) {
    return uint32_t{static_cast<uint8_t>(name[0])} << 24 | uint32_t{static_cast<uint8_t>(name[1])} << 16 |
           uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void store_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint16_t load_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The CRC-32 of one chunk, over its type and data.
class ChunkCrc {
public:
    void add(const void* data, size_t n) {
        const auto* p = static_cast<const Bytef*>(data);
        while (n > 0) {
            const auto k = static_cast<uInt>(n > 0x40000000u ? 0x40000000u : n);
            crc_ = crc32(crc_, p, k);
            p += k;
            n -= k;
        }
    }
    void add_be32(uint32_t v) {
        uint8_t b[4];
        store_be32(b, v);
        add(b, 4);
    }
    uint32_t value() const { return static_cast<uint32_t>(crc_); }

private:
    uLong crc_ = crc32(0, Z_NULL, 0);
};

// Chunk writing through put(const uint8_t* data, size_t n): begin_chunk writes length and type and answers
// the CRC started over the type; the caller writes the data through it; end_chunk writes the CRC.
template <class Put> ChunkCrc begin_chunk(Put&& put, uint32_t type, uint32_t length) {
    uint8_t head[8];
    store_be32(head, length);
    store_be32(head + 4, type);
    put(head, 8);
    ChunkCrc crc;
    crc.add(head + 4, 4);
    return crc;
}

template <class Put> void put_chunk_data(Put&& put, ChunkCrc& crc, const uint8_t* data, size_t n) {
    if (n == 0)
        return;
    put(data, n);
    crc.add(data, n);
}

template <class Put> void end_chunk(Put&& put, const ChunkCrc& crc) {
    uint8_t tail[4];
    store_be32(tail, crc.value());
    put(tail, 4);
}

template <class Put> void put_chunk(Put&& put, uint32_t type, const uint8_t* data, uint32_t length) {
    ChunkCrc crc = begin_chunk(put, type, length);
    put_chunk_data(put, crc, data, length);
    end_chunk(put, crc);
}

// Non-premultiplied OVER of a source pixel (colour s, alpha c) onto a canvas pixel (colour d, alpha a), in
// place. It weighs the canvas colour by the canvas alpha, so a source over a transparent pixel keeps its own
// colour; on an opaque canvas it is the usual (d x (255 - c) + s x c) / 255. Colours are 3 bytes in any
// order.
inline void blend_over(uint8_t* d, uint8_t& a, const uint8_t* s, unsigned c) {
    if (c == 0)
        return;
    if (c == 255) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
        a = 255;
        return;
    }
    const uint32_t ws = c * 255u;                // source weight, x 255
    const uint32_t wd = uint32_t{a} * (255 - c); // canvas weight, x 255
    const uint32_t total = ws + wd;
    for (int k = 0; k < 3; ++k)
        d[k] = static_cast<uint8_t>((s[k] * ws + d[k] * wd) / total);
    a = static_cast<uint8_t>(a + c - a * c / 255);
}

} // namespace zel

// Recognising the two PVR container headers in a file image held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

constexpr size_t kPvrHeaderSize = 52;
constexpr uint32_t kPvr3Version = 0x03525650;      // "PVR" 3, little-endian
constexpr uint32_t kPvr2Magic = 0x21525650;        // "PVR!" at offset 44 of a legacy header
constexpr size_t kPvr3MetadataBlockHeader = 12;    // fourCC, key, size
constexpr size_t kPvr3OrientationBlockSize = 15;   // header plus three axis bytes

// Little-endian 32-bit word at `offset`; the caller has checked that offset + 4 lies inside the data.
inline uint32_t read_le32(const uint8_t* data, size_t offset) {
    return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
           uint32_t(data[offset + 3]) << 24;
}

inline void write_le32(uint8_t* data, size_t offset, uint32_t value) {
    data[offset] = uint8_t(value);
    data[offset + 1] = uint8_t(value >> 8);
    data[offset + 2] = uint8_t(value >> 16);
    data[offset + 3] = uint8_t(value >> 24);
}

} // namespace pvrtexture

// A legacy header: more than 51 bytes, "PVR!" at offset 44 and a header-size word above 51.
bool is_pvr2_header(const void* data, size_t size);
// A version 3 header: more than 51 bytes and the version word 0x03525650.
bool is_pvr3_header(const void* data, size_t size);

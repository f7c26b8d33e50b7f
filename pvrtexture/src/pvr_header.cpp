/*
 * Tells PVR header versions apart by reading little-endian 32-bit fields at fixed offsets, after
 * requiring the buffer to hold at least a full header.
 */
#include "pvrtexture/pvr_header.h"

using pvrtexture::read_le32;

bool is_pvr2_header(const void* data, size_t size) {
    // A null or short buffer fails before any byte is read, so the fixed-offset reads below stay
    // inside the buffer.
    if (!data || size < pvrtexture::kPvrHeaderSize)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    return read_le32(p, 44) == pvrtexture::kPvr2Magic && read_le32(p, 0) > 51;
}

bool is_pvr3_header(const void* data, size_t size) {
    if (!data || size < pvrtexture::kPvrHeaderSize)
        return false;
    return read_le32(static_cast<const uint8_t*>(data), 0) == pvrtexture::kPvr3Version;
}

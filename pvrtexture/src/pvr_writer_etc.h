// Inside the PVR texture library: its own writers of ETC textures, building whole PVR file images in
// memory. ETC1 comes from the library's encoder (etclib2.h), ETC2 from the ETC kit wrapper (etcpack.h).
#pragma once

#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvrtexture {

enum class EtcWriteResult { Ok, Failed, NoMemory, Cancelled };

// An ETC1 file from a BGRA chain of `levels` levels (at least 1; sides halved per level, the last encoded
// level the first with a side of 1 or less): a legacy header (pixel type 54) or a version 3 header
// (pixel format 6) recording the levels encoded, the orientation block when `flip` (version 3 only), then
// 8-byte blocks level by level, rows of blocks top first in the source's row order. Encoded at
// `option_level` on the worker pool from 4 blocks on; progress goes to `callback` from this thread and a
// non-zero answer cancels (no file image then).
EtcWriteResult etc1_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels,
                               bool v3_header, bool flip, int option_level, ZELPVR_CALLBACK callback,
                               void* user_data, std::vector<uint8_t>& out);

// The version 3 pixel format of ETC2 format code 6, 7 or 8 (22, 23, 24); 0 for other codes.
uint32_t etc2_pvr3_format(int32_t format);

// A version 3 file of one ETC2 level (format code 6, 7 or 8) around `size` bytes of block data.
EtcWriteResult etc2_file_image(int32_t format, const uint8_t* data, size_t size, uint32_t width,
                               uint32_t height, bool flip, std::vector<uint8_t>& out);

// Codes a BGRA image (both sides at least 4) in ETC2 format code 6, 7 or 8 at `quality` (0, 2, 3; any
// other value as 1) and makes its file.
EtcWriteResult etc2_encode_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                      bool flip, int quality, ZELPVR_CALLBACK callback, void* user_data,
                                      std::vector<uint8_t>& out);

// The worker job of the threaded ETC1 encode: the item's 64-byte block into its 8-byte slot.
int mp_etc1_mtfunc(tag_cmt_work* pool, int worker, int item);

} // namespace pvrtexture

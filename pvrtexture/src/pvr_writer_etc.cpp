// The library's own writers of ETC textures: ETC1 by its own encoder, ETC2 through the ETC kit wrapper.
// Each builds the whole file image in memory: a legacy or version 3 header, the orientation block of a
// flipped version 3 file, then the blocks. The block data always keeps the source's row order; a flip is
// only recorded.
#include "pvr_writer_etc.h"

#include "etclib2.h"
#include "etcpack.h"
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/pvr_header.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pvrtexture {

namespace {

constexpr uint32_t kLegacyEtc1Flags = 54; // the legacy pixel type of ETC1
constexpr uint32_t kPvr3FormatEtc1 = 6;
constexpr uint32_t kOrientationKey = 3;
constexpr uint8_t kVerticalAxisUp = 2;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The version 3 header, and the orientation block when flipped.
void pvr3_header(std::vector<uint8_t>& out, uint32_t pixel_format, uint32_t width, uint32_t height,
                 uint32_t levels, bool flip) {
    for (uint32_t word : {kPvr3Version, 0u, pixel_format, 0u, 0u, 0u, height, width, 1u, 1u, 1u, levels,
                          uint32_t(flip ? kPvr3OrientationBlockSize : 0)})
        put32(out, word);
    if (flip) {
        for (uint32_t word : {kPvr3Version, kOrientationKey, 3u})
            put32(out, word);
        out.insert(out.end(), {0, kVerticalAxisUp, 0});
    }
}

// The ETC1 levels of a chain: sides halved per level, the last one encoded being the first whose width or
// height is 1 or less.
struct Level {
    const uint8_t* bgra;
    uint32_t width, height;
};

std::vector<Level> etc1_levels(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels) {
    std::vector<Level> out;
    for (uint32_t l = 0; l < std::max(levels, 1u); ++l) {
        out.push_back({bgra, width, height});
        if (width <= 1 || height <= 1)
            break;
        bgra += size_t(width) * height * 4;
        width /= 2, height /= 2;
    }
    return out;
}

size_t blocks_of(uint32_t width, uint32_t height) {
    return size_t((width + 3) / 4) * ((height + 3) / 4);
}

// Block (bx, by) of a level as 16 BGRA pixels, the last column and row repeated.
void gather(const Level& level, uint32_t bx, uint32_t by, uint8_t block[64]) {
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t x = std::min(bx * 4 + i, level.width - 1),
                           y = std::min(by * 4 + j, level.height - 1);
            std::memcpy(block + (j * 4 + i) * 4, level.bgra + (size_t(y) * level.width + x) * 4, 4);
        }
}

} // namespace

int mp_etc1_mtfunc(tag_cmt_work* pool, int, int item) {
    etclib2_encode(static_cast<const uint8_t*>(cmt_func_get_src_buf(pool, item)),
                   static_cast<uint8_t*>(cmt_func_get_dst_buf(pool, item)));
    return 1;
}

EtcWriteResult etc1_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels,
                               bool v3_header, bool flip, int option_level, ZELPVR_CALLBACK callback,
                               void* user_data, std::vector<uint8_t>& out) {
    out.clear();
    if (!bgra || width < 1 || height < 1 || width > ZELPVR_MAX_SIDE || height > ZELPVR_MAX_SIDE)
        return EtcWriteResult::Failed;
    etclib2_open();
    etclib2_set_option(option_level);
    const std::vector<Level> chain = etc1_levels(bgra, width, height, levels);
    size_t blocks = 0;
    for (const Level& l : chain)
        blocks += blocks_of(l.width, l.height);

    try {
        // The header records the levels actually encoded.
        const uint32_t recorded = uint32_t(chain.size());
        if (v3_header) {
            pvr3_header(out, kPvr3FormatEtc1, width, height, recorded, flip);
        } else {
            for (uint32_t word :
                 {uint32_t(kPvrHeaderSize), height, width, recorded, kLegacyEtc1Flags, uint32_t(blocks * 8),
                  4u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, kPvr2Magic, 1u})
                put32(out, word);
        }
        const size_t header = out.size();
        out.resize(header + blocks * 8);
        uint8_t* data = out.data() + header;

        if (blocks < 4 || cmt_get_num_procs() < 2) {
            uint8_t block[64];
            for (const Level& l : chain)
                for (uint32_t by = 0; by < (l.height + 3) / 4; ++by) {
                    for (uint32_t bx = 0; bx < (l.width + 3) / 4; ++bx, data += 8) {
                        gather(l, bx, by, block);
                        etclib2_encode(block, data);
                    }
                    if (callback && callback(user_data, int32_t(uint64_t(by) * 4 * 100 / l.height)) != 0) {
                        out.clear();
                        return EtcWriteResult::Cancelled;
                    }
                }
            return EtcWriteResult::Ok;
        }

        std::vector<uint8_t> gathered(blocks * 64);
        size_t at = 0;
        for (const Level& l : chain)
            for (uint32_t by = 0; by < (l.height + 3) / 4; ++by)
                for (uint32_t bx = 0; bx < (l.width + 3) / 4; ++bx, ++at)
                    gather(l, bx, by, &gathered[at * 64]);
        tag_cmt_work pool;
        if (!cmt_initialize(&pool, kCmtMaxThreads, int(blocks))) {
            out.clear();
            return EtcWriteResult::Failed;
        }
        for (size_t i = 0; i < blocks; ++i)
            cmt_add_block_param(&pool, &gathered[i * 64], data + i * 8, 0);
        cmt_start(&pool, mp_etc1_mtfunc);
        bool cancelled = false;
        while (cmt_end_wait(&pool))
            if (callback && callback(user_data, cmt_get_progress(&pool)) != 0) {
                cancelled = true;
                break;
            }
        cmt_uninitialize(&pool);
        if (cancelled) {
            out.clear();
            return EtcWriteResult::Cancelled;
        }
        return EtcWriteResult::Ok;
    } catch (const std::bad_alloc&) {
        out.clear();
        return EtcWriteResult::NoMemory;
    }
}

uint32_t etc2_pvr3_format(int32_t format) {
    switch (format) {
    case ZELPVR_FORMAT_ETC2_RGB:
        return 22;
    case ZELPVR_FORMAT_ETC2_RGBA:
        return 23;
    case ZELPVR_FORMAT_ETC2_RGB_A1:
        return 24;
    default:
        return 0;
    }
}

EtcWriteResult etc2_file_image(int32_t format, const uint8_t* data, size_t size, uint32_t width,
                               uint32_t height, bool flip, std::vector<uint8_t>& out) {
    out.clear();
    const uint32_t pixel_format = etc2_pvr3_format(format);
    if (!data || size == 0 || width < 1 || height < 1 || width > ZELPVR_MAX_SIDE ||
        height > ZELPVR_MAX_SIDE || pixel_format == 0)
        return EtcWriteResult::Failed;
    try {
        pvr3_header(out, pixel_format, width, height, 1, flip);
        out.insert(out.end(), data, data + size);
        return EtcWriteResult::Ok;
    } catch (const std::bad_alloc&) {
        out.clear();
        return EtcWriteResult::NoMemory;
    }
}

EtcWriteResult etc2_encode_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                      bool flip, int quality, ZELPVR_CALLBACK callback, void* user_data,
                                      std::vector<uint8_t>& out) {
    out.clear();
    const int mode = format == ZELPVR_FORMAT_ETC2_RGB      ? ETCPACK_RGB
                     : format == ZELPVR_FORMAT_ETC2_RGBA   ? ETCPACK_RGBA
                     : format == ZELPVR_FORMAT_ETC2_RGB_A1 ? ETCPACK_RGB_A1
                                                           : -1;
    if (mode < 0 || !bgra || width < 4 || height < 4)
        return EtcWriteResult::Failed;
    const size_t size = size_t((width + 3) / 4) * ((height + 3) / 4) * etcpack_block_bytes(mode);
    std::vector<uint8_t> blocks;
    try {
        blocks.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return EtcWriteResult::NoMemory;
    }
    etcpack_open();
    etcpack_set_option(quality == 0 || quality == 2 || quality == 3 ? quality : 1);
    const int ok = etcpack_conv_etc2(bgra, size_t(width) * height * 4, width, height, mode, blocks.data(),
                                     size, callback, user_data);
    etcpack_close();
    if (ok != 1)
        return EtcWriteResult::Failed;
    return etc2_file_image(format, blocks.data(), blocks.size(), width, height, flip, out);
}

} // namespace pvrtexture

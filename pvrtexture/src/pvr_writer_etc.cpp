// The library's own writers of ETC textures: ETC1 by its own encoder, ETC2 through the ETC kit wrapper.
// Each builds the whole file image in memory; the texture kit writes the headers.
#include "pvrtexture/etclib2.h"
#include "pvrtexture/etcpack.h"
#include "pvrtexture/pvr_own_writers.h"
#include "texkit/pvr_header.h"
#include "texkit/texture.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace {

using namespace pvrtexture;

// The ETC1 levels of a chain: sides halved per level, the last one encoded the first whose width or
// height is 1 or less.
struct Level {
    // The first pixel of the level inside the caller's chain, which is not copied.
    const uint8_t* bgra;
    uint32_t width, height;
};

// Levels of 0 counts as 1. For example, 8x2 with 4 levels requested gives 8x2 and 4x1, because the
// height of 1 stops the chain.
std::vector<Level> etc1_levels(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels) {
    std::vector<Level> out;
    for (uint32_t l = 0; l < std::max(levels, 1u); ++l) {
        out.push_back({bgra, width, height});
        if (width <= 1 || height <= 1)
            break;
        // The next level starts right after this one.
        bgra += size_t(width) * height * 4;
        width /= 2, height /= 2;
    }
    return out;
}

size_t blocks_of(const Level& l) {
    // Sides are rounded up to whole blocks; 5x3 gives 2 by 1, so 2 blocks.
    return size_t((l.width + 3) / 4) * ((l.height + 3) / 4);
}

// Block (bx, by) of a level as 16 BGRA pixels, the last column and row repeated.
void gather(const Level& level, uint32_t bx, uint32_t by, uint8_t block[64]) {
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
            // Coordinates past the edge clamp to the last column or row. On a 5-wide level, block
            // column 1 reads x = 4 for every i.
            const uint32_t x = std::min(bx * 4 + i, level.width - 1),
                           y = std::min(by * 4 + j, level.height - 1);
            // The block is row-major with 4 bytes per pixel, so pixel (i, j) starts at byte (j*4 +
            // i)*4.
            std::memcpy(block + (j * 4 + i) * 4, level.bgra + (size_t(y) * level.width + x) * 4, 4);
        }
}

// A version 3 header of `format`, and room for the blocks after it (and the orientation block).
size_t start_pvr3(texkit::PixelFormat format, uint32_t width, uint32_t height, uint32_t levels, bool flip,
                  size_t data_size, PvrFileImage& out) {
    // Returns the offset where the block data starts, after the header and the optional
    // orientation block.
    texkit::PvrHeader h;
    h.container = texkit::PvrContainer::Version3;
    h.pixel_format = texkit::pvr3_pixel_format(format);
    h.width = width, h.height = height, h.levels = levels;
    // The metadata holds only the orientation block, and only when flipping.
    h.metadata_size = flip ? uint32_t(texkit::kPvr3OrientationBlockSize) : 0;
    const size_t prefix = texkit::kPvrHeaderSize + h.metadata_size;
    // The whole image is zero-filled before the header is written over its start.
    out.assign(prefix + data_size, 0);
    texkit::write_pvr_header(h, out.data());
    if (flip)
        texkit::write_pvr3_orientation(out.data() + texkit::kPvrHeaderSize);
    return prefix;
}

// Codes outside ETC2 give nullopt, and callers treat that as a failure.
std::optional<texkit::PixelFormat> etc2_kit_format(int32_t format) {
    switch (format) {
    case ZELPVR_FORMAT_ETC2_RGB:
        return texkit::PixelFormat::Etc2Rgb;
    case ZELPVR_FORMAT_ETC2_RGBA:
        return texkit::PixelFormat::Etc2Rgba;
    case ZELPVR_FORMAT_ETC2_RGB_A1:
        return texkit::PixelFormat::Etc2RgbA1;
    default:
        return std::nullopt;
    }
}

// Passes progress on and remembers whether the caller asked to stop.
struct CancelWatch {
    ZELPVR_CALLBACK callback;
    void* user_data;
    bool cancelled = false;
    // The function is static so it can be passed as a plain callback, with the watch itself as its
    // user data. Without a caller callback the answer is 0 and the work goes on. Once any answer
    // is non-zero, cancelled stays true.
    static ZELPVR_CALLBACK_RESULT forward(void* self, int32_t percent) {
        auto* w = static_cast<CancelWatch*>(self);
        const ZELPVR_CALLBACK_RESULT answer = w->callback ? w->callback(w->user_data, percent) : 0;
        w->cancelled = w->cancelled || answer != 0;
        return answer;
    }
};

} // namespace

int pvrtexture::mp_etc1_mtfunc(tag_cmt_work* pool, int worker, int item) {
    // The worker's memory is its own, never a thread's: a thread-local object would have the C library
    // register its destructor, which ends the process where memory is short. What runs short here stops
    // the pool, which reports it.
    auto* workers = static_cast<Etc1Workers*>(cmt_func_get_context(pool));
    // Each worker's scratch is made on its first item and reused for all its later items.
    Etclib2ScratchPtr& scratch = workers->scratch.at(size_t(worker));
    if (!scratch)
        scratch = etclib2_make_scratch();
    etclib2_encode(static_cast<const uint8_t*>(cmt_func_get_src_buf(pool, item)),
                   static_cast<uint8_t*>(cmt_func_get_dst_buf(pool, item)), *scratch);
    // Each item reports 1.
    return 1;
}

PvrlibStatus pvr_etc1_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels,
                                 int32_t v3_header, const PvrlibSettings& settings, ZELPVR_CALLBACK callback,
                                 void* user_data, PvrFileImage& out) {
    // out is emptied first, so every failure path leaves it empty or clears it again.
    out.clear();
    if (!bgra || width < 1 || height < 1 || width > ZELPVR_MAX_SIDE || height > ZELPVR_MAX_SIDE ||
        (v3_header != 0 && v3_header != 1))
        return PvrlibStatus::Failed;
    // The encoder is opened and given the optimise setting on each call.
    etclib2_open();
    etclib2_set_option(settings.etc1_optimize);
    const std::vector<Level> chain = etc1_levels(bgra, width, height, levels);
    size_t blocks = 0;
    for (const Level& l : chain)
        blocks += blocks_of(l);
    // The header records the levels actually encoded.
    const uint32_t encoded = uint32_t(chain.size());
    size_t prefix = 0;
    if (v3_header) {
        // Each ETC1 block takes 8 bytes.
        prefix = start_pvr3(texkit::PixelFormat::Etc1, width, height, encoded, settings.flip != 0, blocks * 8,
                            out);
    } else {
        const texkit::PvrLegacyFormat label = *texkit::pvr_legacy_format(texkit::PixelFormat::Etc1);
        texkit::PvrHeader h;
        h.container = texkit::PvrContainer::Legacy;
        h.width = width, h.height = height, h.levels = encoded;
        h.flags = label.pixel_type;
        h.data_size = uint32_t(blocks * 8);
        h.bits_per_pixel = texkit::bits_per_pixel(texkit::PixelFormat::Etc1);
        std::copy(std::begin(label.masks), std::end(label.masks), h.masks);
        prefix = texkit::kPvrHeaderSize;
        // The legacy image is sized as header plus blocks, zero-filled, with the header written at
        // its start.
        out.assign(prefix + blocks * 8, 0);
        texkit::write_pvr_header(h, out.data());
    }
    uint8_t* data = out.data() + prefix;

    // Fewer than 4 blocks, or a single processor, are encoded on this thread with one scratch.
    if (blocks < 4 || cmt_get_num_procs() < 2) {
        const Etclib2ScratchPtr scratch = etclib2_make_scratch();
        uint8_t block[64];
        for (const Level& l : chain)
            for (uint32_t by = 0; by < (l.height + 3) / 4; ++by) {
                // data advances 8 bytes per block, in the same level, row and column order as the
                // threaded path.
                for (uint32_t bx = 0; bx < (l.width + 3) / 4; ++bx, data += 8) {
                    gather(l, bx, by, block);
                    etclib2_encode(block, data, *scratch);
                }
                // Progress is given per block row and restarts at 0 on each level. For example,
                // height 64 at block row 8 gives 8*4*100/64 = 50. It is computed in 64 bits.
                if (callback && callback(user_data, int32_t(uint64_t(by) * 4 * 100 / l.height)) != 0) {
                    out.clear();
                    return PvrlibStatus::Cancelled;
                }
            }
        return PvrlibStatus::Ok;
    }

    // Every block of every level is gathered first, 64 bytes apiece, in the same order as the
    // 8-byte slots in data.
    std::vector<uint8_t> gathered(blocks * 64);
    size_t at = 0;
    for (const Level& l : chain)
        for (uint32_t by = 0; by < (l.height + 3) / 4; ++by)
            for (uint32_t bx = 0; bx < (l.width + 3) / 4; ++bx, ++at)
                gather(l, bx, by, &gathered[at * 64]);
    Etc1Workers workers;
    // Every outcome but Done leaves out empty.
    switch (
        cmt_run_blocks(gathered.data(), data, 8, blocks, 0, mp_etc1_mtfunc, callback, user_data, &workers)) {
    case CmtRun::Done:
        return PvrlibStatus::Ok;
    case CmtRun::NoPool:
        // Its memory or its threads, which are made from memory too, could not be had.
    case CmtRun::NoMemory:
        out.clear();
        return PvrlibStatus::NoMemory;
    case CmtRun::Stopped:
        out.clear();
        return PvrlibStatus::Cancelled;
    case CmtRun::Failed:
        // A failed run ends in the shared failure below.
        break;
    }
    out.clear();
    return PvrlibStatus::Failed;
}

PvrlibStatus pvr3_etc2_file_image(int32_t format, const uint8_t* data, size_t size, uint32_t width,
                                  uint32_t height, const PvrlibSettings& settings, PvrFileImage& out) {
    out.clear();
    const auto kit_format = etc2_kit_format(format);
    if (!data || size == 0 || width < 1 || height < 1 || width > ZELPVR_MAX_SIDE ||
        height > ZELPVR_MAX_SIDE || !kit_format)
        return PvrlibStatus::Failed;
    // The file holds one level and the caller's block bytes, copied unchanged.
    const size_t prefix = start_pvr3(*kit_format, width, height, 1, settings.flip != 0, size, out);
    std::memcpy(out.data() + prefix, data, size);
    return PvrlibStatus::Ok;
}

PvrlibStatus pvr_etc2_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                 int32_t v3_header, const PvrlibSettings& settings, ZELPVR_CALLBACK callback,
                                 void* user_data, PvrFileImage& out) {
    out.clear();
    // Codes outside ETC2 map to -1 and are refused below.
    const int mode = format == ZELPVR_FORMAT_ETC2_RGB      ? ETCPACK_RGB
                     : format == ZELPVR_FORMAT_ETC2_RGBA   ? ETCPACK_RGBA
                     : format == ZELPVR_FORMAT_ETC2_RGB_A1 ? ETCPACK_RGB_A1
                                                           : -1;
    // ETC2 is written only with a version 3 header, and only for sides of at least 4.
    if (mode < 0 || !bgra || v3_header != 1 || width < 4 || height < 4 || width > ZELPVR_MAX_SIDE ||
        height > ZELPVR_MAX_SIDE)
        return PvrlibStatus::Failed;
    // The buffer holds rounded-up blocks times the bytes per block of the mode.
    std::vector<uint8_t> blocks(size_t((width + 3) / 4) * ((height + 3) / 4) * etcpack_block_bytes(mode));
    etcpack_open();
    const int q = settings.etc2_quality;
    // Quality 0, 2 and 3 are kept, and any other value becomes 1.
    etcpack_set_option(q == 0 || q == 2 || q == 3 ? q : 1);
    CancelWatch watch{callback, user_data};
    bool short_of_memory = false;
    const int ok =
        etcpack_conv_etc2(bgra, size_t(width) * height * 4, width, height, mode, blocks.data(), blocks.size(),
                          callback ? CancelWatch::forward : nullptr, &watch, &short_of_memory);
    etcpack_close();
    // Cancellation is reported ahead of a memory shortage, and anything else is a failure.
    if (ok != 1)
        return watch.cancelled   ? PvrlibStatus::Cancelled
               : short_of_memory ? PvrlibStatus::NoMemory
                                 : PvrlibStatus::Failed;
    // The coded blocks are wrapped in a version 3 file; out was emptied at the start.
    return pvr3_etc2_file_image(format, blocks.data(), blocks.size(), width, height, settings, out);
}

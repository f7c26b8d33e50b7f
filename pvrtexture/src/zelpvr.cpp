#include "pvrtexture/zelpvr.h"

#include "pvrtexture/pvr_filter.h"
#include "pvrtexture/pvr_guard.h"
#include "pvrtexture/pvr_optimizer.h"
#include "pvrtexture/pvrlib_conv.h"
#include "texkit/pvr_header.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

bool side_ok(uint32_t side) {
    return side >= 1 && side <= ZELPVR_MAX_SIDE;
}

// Bits per pixel of the stored texture, by format code.
constexpr uint32_t kBitsPerPixel[] = {2, 4, 4, 16, 16, 16, 4, 8, 4};

bool is_etc(int32_t format) {
    return format == ZELPVR_FORMAT_ETC1 || format >= ZELPVR_FORMAT_ETC2_RGB;
}

uint32_t round_up4(uint32_t v) {
    return (v + 3) & ~3u;
}

bool is_etc2(int32_t format) {
    return format >= ZELPVR_FORMAT_ETC2_RGB && format <= ZELPVR_FORMAT_ETC2_RGB_A1;
}

// The padded level-0 sides and the smallest stored level of a format.
struct Padding {
    uint32_t w, h;
    uint32_t min_w = 1, min_h = 1;
};

// The padding rule of the size query (zelpvr07): PVRTC to powers of two of at least its block grid, ETC to
// whole 4 x 4 blocks (ETC2 sides at least 4 first), the 16-bit formats as they are.
Padding size_padding(int32_t format, uint32_t width, uint32_t height) {
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        return {round_up_pow2(width, 16), round_up_pow2(height, 8), 16, 8};
    case ZELPVR_FORMAT_PVRTC_4BPP:
        return {round_up_pow2(width, 8), round_up_pow2(height, 8), 8, 8};
    case ZELPVR_FORMAT_ETC1:
        return {round_up4(width), round_up4(height), 4, 4};
    case ZELPVR_FORMAT_ETC2_RGB:
    case ZELPVR_FORMAT_ETC2_RGBA:
    case ZELPVR_FORMAT_ETC2_RGB_A1:
        return {round_up4(std::max(width, 4u)), round_up4(std::max(height, 4u)), 4, 4};
    default:
        return {width, height};
    }
}

// The padding rule of the encode (zelpvr08), which the file's header records: the size query's, except
// that ETC2 sides are only raised to at least 4, not rounded up to whole blocks.
Padding encode_padding(int32_t format, uint32_t width, uint32_t height) {
    if (is_etc2(format))
        return {std::max(width, 4u), std::max(height, 4u), 4, 4};
    return size_padding(format, width, height);
}

} // namespace

int zelpvr03(const void* pvr, size_t size, uint32_t* width, uint32_t* height, uint32_t* levels) {
    if (!pvr || !width || !height || !levels)
        return ZELPVR_BAD_ARGUMENT;
    *width = *height = *levels = 0;
    if (size == 0)
        return ZELPVR_BAD_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(pvr);
    // A header that looks legacy but fails its checks is still tried as version 3.
    const auto legacy = texkit::read_pvr_legacy_header(p, size);
    const auto v3 = texkit::read_pvr3_header(p, size);
    const texkit::PvrHeader* h = nullptr;
    if (legacy && side_ok(legacy->height) && side_ok(legacy->width) && legacy->data_size != 0)
        h = &*legacy;
    else if (v3 && side_ok(v3->height) && side_ok(v3->width))
        h = &*v3;
    if (h) {
        *height = h->height;
        *width = h->width;
        *levels = std::max(h->levels, 1u);
        return ZELPVR_OK;
    }
    return ZELPVR_BAD_HEADER;
}

size_t zelpvr04(uint32_t width, uint32_t height, uint32_t levels) {
    if (!side_ok(width) || !side_ok(height) || levels > ZELPVR_MAX_LEVELS)
        return 0;
    size_t bytes = 0;
    for (uint32_t level = 0; level < std::max(levels, 1u); ++level) {
        bytes += size_t(width) * height * 4;
        if (width >= 2)
            width /= 2;
        if (height >= 2)
            height /= 2;
    }
    return bytes;
}

int zelpvr06(ZELPVR_ENCODE_OPTION* option) {
    if (!option)
        return ZELPVR_BAD_ARGUMENT;
    *option = ZELPVR_ENCODE_OPTION{};
    option->format = ZELPVR_FORMAT_PVRTC_4BPP;
    option->etc2_quality = 1;
    option->filter = 3;
    return ZELPVR_OK;
}

size_t zelpvr07(uint32_t width, uint32_t height, uint32_t levels, const ZELPVR_ENCODE_OPTION* option) {
    if (!side_ok(width) || !side_ok(height) || levels > ZELPVR_MAX_LEVELS || !option)
        return 0;
    const int32_t format = option->format;
    if ((option->v3_header != 0 && option->v3_header != 1) || format < 0 ||
        format > ZELPVR_FORMAT_ETC2_RGB_A1)
        return 0;
    if (format >= ZELPVR_FORMAT_ETC2_RGB && option->v3_header == 0)
        return 0;

    const size_t header = option->v3_header && option->flip
                              ? texkit::kPvrHeaderSize + texkit::kPvr3OrientationBlockSize
                              : texkit::kPvrHeaderSize;
    const Padding padding = size_padding(format, width, height);
    uint32_t w = padding.w, h = padding.h;
    const uint32_t min_w = padding.min_w, min_h = padding.min_h;
    const size_t bpp = kBitsPerPixel[format];
    size_t bytes = header + size_t(w) * h * bpp / 8;
    if (!option->use_mipmaps && !option->gen_mipmap)
        return bytes;

    const uint32_t limit = option->gen_mipmap ? ZELPVR_MAX_LEVELS : levels;
    for (uint32_t level = 1; level < limit; ++level) {
        if (w == 1 || h == 1 || w % 2 || h % 2)
            break;
        w /= 2, h /= 2;
        if (is_etc(format))
            w = round_up4(w), h = round_up4(h);
        bytes += size_t(std::max(w, min_w)) * std::max(h, min_h) * bpp / 8;
    }
    return bytes;
}

ZELPVR_CALLBACK_RESULT call_progress(const ZELPVR_ENCODE_OPTION* option, int32_t percent) {
    if (!option || !option->callback)
        return 0;
    return option->callback(option->user_data, percent);
}

uint32_t round_up_pow2(uint32_t value, uint32_t start) {
    uint32_t v = std::max(start, 1u);
    while (v < value && v < ZELPVR_MAX_SIDE)
        v *= 2;
    return std::min(v, ZELPVR_MAX_SIDE);
}

// ---- Decoding and encoding under the library lock ----

namespace {

std::mutex g_library_lock;

struct LibraryLock {
    LibraryLock() { pvrlib_lock(); }
    ~LibraryLock() { pvrlib_unlock(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

constexpr size_t kMaxFileImage = 104857600; // 100 MiB

// The numbered interface's answer to how a conversion step ended.
int result_of(PvrlibStatus status) {
    switch (status) {
    case PvrlibStatus::Ok:
        return ZELPVR_OK;
    case PvrlibStatus::NoMemory:
        return ZELPVR_NO_MEMORY;
    case PvrlibStatus::Failed:
    case PvrlibStatus::Cancelled:
        break;
    }
    return ZELPVR_FAILED;
}

PvrlibBuffer allocate(size_t bytes) {
    return PvrlibBuffer(static_cast<uint8_t*>(pvrlib_alloc(bytes)));
}

// Copies each level of the source chain into the padded chain, repeating its last column and row.
void pad_chain(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t pw, uint32_t ph,
               uint32_t levels) {
    for (uint32_t level = 0; level < levels; ++level) {
        for (uint32_t y = 0; y < ph; ++y) {
            const uint8_t* row = src + size_t(std::min(y, h - 1)) * w * 4;
            uint8_t* out = dst + size_t(y) * pw * 4;
            std::memcpy(out, row, size_t(std::min(w, pw)) * 4);
            for (uint32_t x = w; x < pw; ++x)
                std::memcpy(out + size_t(x) * 4, row + size_t(w - 1) * 4, 4);
        }
        src += size_t(w) * h * 4;
        dst += size_t(pw) * ph * 4;
        w = w > 1 ? w / 2 : w, h = h > 1 ? h / 2 : h;
        pw = pw > 1 ? pw / 2 : pw, ph = ph > 1 ? ph / 2 : ph;
    }
}

// Forwards progress to the caller's callback and remembers whether it ever asked to stop, so that a stop
// asked while the optimiser runs (which only shortens its search) still ends the call as cancelled.
struct ProgressRelay {
    const ZELPVR_ENCODE_OPTION* option;
    bool cancelled = false;

    static ZELPVR_CALLBACK_RESULT forward(void* self, int32_t percent) {
        auto* relay = static_cast<ProgressRelay*>(self);
        const ZELPVR_CALLBACK_RESULT answer = call_progress(relay->option, percent);
        if (answer != 0)
            relay->cancelled = true;
        return answer;
    }
    bool report(int32_t percent) { return forward(this, percent) == 0; }
};

} // namespace

void pvrlib_lock() {
    g_library_lock.lock();
}
void pvrlib_unlock() {
    g_library_lock.unlock();
}

int zelpvr05(const void* pvr, size_t size, void* out, size_t out_size) {
    if (!pvr || size == 0 || size > kMaxFileImage || !out || out_size == 0)
        return ZELPVR_BAD_ARGUMENT;
    LibraryLock lock;
    PvrlibDecoded decoded;
    const PvrlibStatus status = pvrlib_decode_file_image(static_cast<const uint8_t*>(pvr), size, decoded);
    if (status != PvrlibStatus::Ok)
        return result_of(status);
    const size_t bytes = zelpvr04(decoded.width, decoded.height, decoded.levels);
    if (bytes == 0)
        return ZELPVR_FAILED;
    if (out_size < bytes)
        return ZELPVR_BAD_ARGUMENT;
    std::memcpy(out, decoded.bgra.data(), bytes);
    return ZELPVR_OK;
}

int zelpvr08(const void* bgra, size_t bgra_size, uint32_t width, uint32_t height, uint32_t levels, void* out,
             size_t out_size, const ZELPVR_ENCODE_OPTION* option) {
    if (!bgra || !out || !option || bgra_size == 0 || out_size == 0 || !side_ok(width) || !side_ok(height) ||
        levels > ZELPVR_MAX_LEVELS)
        return ZELPVR_BAD_ARGUMENT;
    levels = std::max(levels, 1u);
    const size_t file_size = zelpvr07(width, height, levels, option);
    if (bgra_size < zelpvr04(width, height, levels) || file_size == 0 || out_size < file_size)
        return ZELPVR_BAD_ARGUMENT;

    const bool optimise = option->format == ZELPVR_FORMAT_PVRTC_4BPP && option->optimize;
    const Padding padding = encode_padding(option->format, width, height);
    const uint32_t pw = padding.w, ph = padding.h;
    const size_t chain_bytes = zelpvr04(pw, ph, levels);
    // The chain that is converted: the caller's, or a padded copy; the optimiser pre-filters a copy of its
    // own, which is the padded one when there is one (the caller's chain is never written).
    const auto* image = static_cast<const uint8_t*>(bgra);
    PvrlibBuffer work;
    if (pw != width || ph != height || optimise) {
        work = allocate(chain_bytes);
        if (!work)
            return ZELPVR_NO_MEMORY;
        if (pw != width || ph != height)
            pad_chain(image, width, height, work.get(), pw, ph, levels);
        else
            std::memcpy(work.get(), image, chain_bytes);
        image = work.get();
    }

    LibraryLock lock;
    ProgressRelay progress{option};
    if (!progress.report(0))
        return ZELPVR_FAILED;
    pvrlib_set_option(option->gen_mipmap, 10, option->flip, option->etc2_quality);
    const PvrlibSettings settings = pvrlib_settings();

    if (optimise || option->format <= ZELPVR_FORMAT_PVRTC_4BPP) {
        if (!progress.report(optimise ? 10 : 20))
            return ZELPVR_FAILED;
    }

    if (optimise) {
        const int mode = option->edge == 1 ? 5 : option->edge == 2 ? 6 : option->select;
        uint8_t* level = work.get();
        for (uint32_t i = 0, w = pw, h = ph; i < levels; ++i) {
            pvrtexture::pvrtc_optimize_filter(level, int(w), int(h), mode);
            if (w == 1 || h == 1)
                break;
            level += size_t(w) * h * 4;
            w /= 2, h /= 2;
        }
    }

    // The file image; a length other than the one announced would leave the caller's buffer partly
    // unwritten.
    PvrFileImage file;
    const PvrlibStatus converted =
        pvrlib_encode_file_image(image, pw, ph, option->format, levels, option->v3_header, settings,
                                 option->callback, option->user_data, file);
    if (converted != PvrlibStatus::Ok)
        return result_of(converted);
    if (file.size() != file_size)
        return ZELPVR_FAILED;
    std::memcpy(out, file.data(), file_size);
    if (!optimise)
        return ZELPVR_OK;
    if (!progress.report(20))
        return ZELPVR_FAILED;

    PvrlibDecoded decoded;
    const PvrlibStatus decode =
        pvrlib_decode_file_image(static_cast<const uint8_t*>(out), file_size, decoded);
    if (decode != PvrlibStatus::Ok)
        return result_of(decode);
    if (!progress.report(30) || decoded.width != pw || decoded.height != ph)
        return ZELPVR_FAILED;

    const uint32_t optimised_levels = std::min(levels, decoded.levels);
    const int ok = pvrtexture::pvrtc_bin_optimizer(work.get(), int(pw), int(ph), static_cast<uint8_t*>(out),
                                                   file_size, decoded.bgra.data(), int(optimised_levels),
                                                   option->filter, &ProgressRelay::forward, &progress);
    decoded = {}; // the final check decodes for itself
    // The kit's file image is what the optimiser's rewrites are checked against. Unchecked rewrites may be
    // worse on the device than the kit's blocks: a check that cannot run fails the call.
    if (ok == 1) {
        try {
            pvrtexture::pvrtc_keep_device_improvements(work.get(), pw, ph, optimised_levels, file.data(),
                                                       static_cast<uint8_t*>(out), file_size);
        } catch (const std::bad_alloc&) {
            return ZELPVR_NO_MEMORY;
        } catch (...) {
            return ZELPVR_FAILED;
        }
    }
    const bool cancelled = progress.cancelled;
    progress.report(100); // the answer to the last report changes nothing
    if (ok == pvrtexture::kOptimizerShortOfMemory)
        return ZELPVR_NO_MEMORY;
    return ok == 1 && !cancelled ? ZELPVR_OK : ZELPVR_FAILED;
}

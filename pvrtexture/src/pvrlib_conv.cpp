// Conversion between BGRA chains and PVR file images through the texture kit, in memory: every format
// (the library's own writers included) ends up as the bytes of a whole file.
#include "pvrtexture/pvrlib_conv.h"

#include "os/files.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_file.h"
#include "texkit/pvr_header.h"
#include "texkit/pvrtc.h"
#include "texkit/transform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

// These process-wide settings are set by pvrlib_set_option and read as one set by pvrlib_settings
// for each conversion.
int sg_pvrt_gen_mipmap = 0;
int sg_etc1_optimize = 7;
int sg_pvrt_flip = 0;
int sg_etc2_quality = 1;

namespace {

// Only PVRTC and the 16-bit formats map here; ETC codes give nullopt.
std::optional<texkit::PixelFormat> kit_format(int32_t format) {
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        return texkit::PixelFormat::Pvrtc2;
    case ZELPVR_FORMAT_PVRTC_4BPP:
        return texkit::PixelFormat::Pvrtc4;
    case ZELPVR_FORMAT_RGBA4444:
        return texkit::PixelFormat::Rgba4444;
    case ZELPVR_FORMAT_RGBA5551:
        return texkit::PixelFormat::Rgba5551;
    case ZELPVR_FORMAT_RGB565:
        return texkit::PixelFormat::Rgb565;
    default:
        return std::nullopt;
    }
}

bool is_16bit(int32_t format) {
    return format >= ZELPVR_FORMAT_RGBA4444 && format <= ZELPVR_FORMAT_RGB565;
}

// Legacy pixel types the decoder takes (the low byte of the flags word).
bool legacy_pixel_type_accepted(uint32_t type) {
    // The ranges are inclusive, so type 54 is accepted and type 14 is not. A refused type sends
    // decoding to the version 3 reader.
    static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {{0, 13},  {16, 27},  {32, 54},   {64, 70},
                                                                {80, 95}, {97, 124}, {128, 133}, {144, 181}};
    return std::any_of(std::begin(kRanges), std::end(kRanges),
                       [&](const auto& r) { return type >= r.first && type <= r.second; });
}

// The MIP chain the kit generates: as many levels as both sides halve evenly, at most the library's limit,
// so that the file image has the size that zelpvr07 computes.
uint32_t generated_levels(uint32_t width, uint32_t height) {
    // This is capped at ZELPVR_MAX_LEVELS.
    return std::min(calc_mip_count(width, height), ZELPVR_MAX_LEVELS);
}

// The levels of the caller's chain: while both sides halve evenly.
uint32_t chain_levels(uint32_t width, uint32_t height, uint32_t requested) {
    // For example, 12x8 with 5 levels requested gives 12x8, 6x4 and 3x2. The odd width then stops
    // the chain at 3 levels.
    uint32_t levels = 1;
    for (uint32_t w = width, h = height;
         levels < std::max(requested, 1u) && w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0; w /= 2, h /= 2)
        ++levels;
    return levels;
}

// PVRTC straight from the chain: the encoder reads the BGRA levels in place (row-reversed when flipping),
// so the only full-size buffer is the file itself.
PvrlibStatus pvrtc_file_image(const uint8_t* bgra, const texkit::TextureHeader& texture, int32_t v3_header,
                              PvrFileImage& out) {
    const auto kind = v3_header ? texkit::PvrContainer::Version3 : texkit::PvrContainer::Legacy;
    const size_t prefix = texkit::pvr_file_prefix_size(texture, kind);
    // The image is zero-filled, and its prefix is written before any level is encoded into place.
    out.assign(prefix + texture.data_size(), 0);
    texkit::write_pvr_file_prefix(texture, kind, out.data());
    const bool two_bpp = texture.format == texkit::PixelFormat::Pvrtc2;
    for (uint32_t level = 0; level < texture.levels; ++level) {
        // The source is rebuilt for each level so that it points at that level's pixels.
        const texkit::PvrtcSource source{bgra, true, texture.flipped_y};
        const uint32_t w = texture.level_width(level), h = texture.level_height(level);
        // Each level goes to its own offset. A failure stops the loop and leaves out holding the
        // levels written so far.
        if (!texkit::encode_pvrtc(source, w, h, two_bpp, {},
                                  out.data() + prefix + texture.level_offset(level)))
            return PvrlibStatus::Failed;
        // The next level of the chain follows this one directly.
        bgra += size_t(w) * h * 4;
    }
    return PvrlibStatus::Ok;
}

// Through a kit texture: an RGBA copy of the chain, flipped, its MIP chain generated, transcoded, saved.
PvrlibStatus kit_file_image(const uint8_t* bgra, texkit::TextureHeader texture, int32_t format,
                            int32_t v3_header, const PvrlibSettings& settings, PvrFileImage& out) {
    // Mipmaps are generated only when the setting asks for them and both sides halve evenly at
    // least once.
    const bool generate = settings.gen_mipmap && calc_mip_count(texture.width, texture.height) > 1;
    const texkit::PixelFormat target = texture.format;
    // The kit texture is built as upright RGBA8 and turned into the target format only at the end.
    texture.format = texkit::PixelFormat::Rgba8;
    texture.flipped_y = false;
    auto kit = texkit::Texture::create(texture);
    if (!kit)
        return PvrlibStatus::Failed;
    // The swap of blue and red turns the BGRA chain into the kit's RGBA.
    conv_bgra_to_rgba(kit->data().data(), bgra, kit->data().size());
    // encode_file_image reaches this route only when levels are to be generated.
    if (!v3_header && is_16bit(format)) {
        // Generated levels for the library's own legacy writer, which reverses the rows itself.
        if (!texkit::generate_mipmaps(*kit, generated_levels(texture.width, texture.height)))
            return PvrlibStatus::Failed;
        // The same swap turns the generated RGBA levels back into BGRA, in place, for the writer.
        conv_bgra_to_rgba(kit->data().data(), kit->data().data(), kit->data().size());
        return pvr2_16bit_file_image(format, kit->data().data(), texture.width, texture.height,
                                     kit->header().levels, settings, out);
    }
    // Flipping comes before generation, so the generated levels are flipped too.
    if (settings.flip && !texkit::flip_y(*kit))
        return PvrlibStatus::Failed;
    if (generate && !texkit::generate_mipmaps(*kit, generated_levels(texture.width, texture.height)))
        return PvrlibStatus::Failed;
    // The RGBA levels become the requested format only after flipping and generation.
    if (!texkit::transcode(*kit, target))
        return PvrlibStatus::Failed;
    out = v3_header ? texkit::save_pvr3(*kit) : texkit::save_pvr_legacy(*kit);
    return PvrlibStatus::Ok;
}

PvrlibStatus encode_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t format,
                               uint32_t requested_levels, int32_t v3_header, const PvrlibSettings& settings,
                               PvrFileImage& out) {
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        // PVRTC 2bpp needs power-of-two sides with width at least 16 and height at least 8; PVRTC
        // 4bpp needs both sides at least 8.
        if (!is_power_of_2(width) || !is_power_of_2(height) || width < 16 || height < 8)
            return PvrlibStatus::Failed;
        break;
    case ZELPVR_FORMAT_PVRTC_4BPP:
        if (!is_power_of_2(width) || !is_power_of_2(height) || width < 8 || height < 8)
            return PvrlibStatus::Failed;
        break;
    case ZELPVR_FORMAT_RGBA4444:
    case ZELPVR_FORMAT_RGBA5551:
    case ZELPVR_FORMAT_RGB565:
        break;
    default: // ETC has writers of its own (pvrlib_encode_file_image); other codes are no formats
        return PvrlibStatus::Failed;
    }
    const uint32_t levels = chain_levels(width, height, requested_levels);
    const bool generate = settings.gen_mipmap && calc_mip_count(width, height) > 1;
    const bool own_writer = !v3_header && is_16bit(format);
    // Without generation, the legacy 16-bit writer takes the caller's chain as it is.
    if (own_writer && !generate)
        return pvr2_16bit_file_image(format, bgra, width, height, levels, settings, out);

    // The switch above lets through only codes that kit_format maps.
    const texkit::TextureHeader texture{*kit_format(format), width, height, levels, settings.flip != 0};
    // PVRTC is encoded directly from the caller's chain only when nothing is generated and the kit
    // writer is not needed.
    PvrlibStatus status = !own_writer && !generate && texkit::is_pvrtc(texture.format)
                              ? pvrtc_file_image(bgra, texture, v3_header, out)
                              : kit_file_image(bgra, texture, format, v3_header, settings, out);
    // The library's legacy PVRTC files record the number of levels including the top one.
    if (status == PvrlibStatus::Ok && !own_writer && !v3_header && levels >= 2 && !settings.gen_mipmap)
        texkit::store_le32(out.data() + 12, levels);
    return status;
}

PvrlibStatus decode_file_image(const uint8_t* pvr, size_t size, PvrlibDecoded& out) {
    // The legacy header is tried first. A missing header or a refused pixel type falls back to the
    // version 3 reader.
    auto header = texkit::read_pvr_legacy_header(pvr, size);
    if (!header || !legacy_pixel_type_accepted(header->legacy_pixel_type()))
        header = texkit::read_pvr3_header(pvr, size);
    if (!header || header->width > ZELPVR_MAX_SIDE || header->height > ZELPVR_MAX_SIDE)
        return PvrlibStatus::Failed;

    auto texture = texkit::load_pvr(pvr, size);
    if (!texture)
        return PvrlibStatus::Failed;
    const uint32_t width = texture->header().width, height = texture->header().height;
    // A format the kit cannot decode fails here rather than handing out undecoded bytes as pixels.
    if (!texkit::transcode(*texture, texkit::PixelFormat::Rgba8))
        return PvrlibStatus::Failed;
    if (texture->header().flipped_y && !texkit::flip_y(*texture))
        return PvrlibStatus::Failed;

    const size_t total = texture->data().size();
    // bytes starts at the top level. Lower levels are added while they fit in the decoded data and
    // the header's level count allows them.
    size_t bytes = size_t(width) * height * 4;
    if (total < bytes)
        return PvrlibStatus::Failed;
    uint32_t levels = 1;
    // For example, 16x16 with 3 levels in the header gives 1024 + 256 + 64 = 1344 bytes.
    for (uint32_t w = width, h = height;
         levels < header->levels && w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0;) {
        w /= 2, h /= 2;
        const size_t level = size_t(w) * h * 4;
        if (bytes + level > total)
            break;
        bytes += level;
        ++levels;
    }
    // The kit's RGBA levels become the chain in place.
    out.bgra = std::move(texture->data());
    // The moved data is cut to the whole levels that were counted.
    out.bgra.resize(bytes);
    // RGBA is turned into BGRA in place.
    conv_bgra_to_rgba(out.bgra.data(), out.bgra.data(), bytes);
    out.width = width;
    out.height = height;
    out.levels = levels;
    return PvrlibStatus::Ok;
}

// Runs a step, turning what it throws into its status: an allocation that failed is no memory, anything
// else a failed conversion.
template <class Step> PvrlibStatus guarded(Step&& step) noexcept {
    try {
        // Exceptions never leave this function: an allocation failure becomes NoMemory, and
        // anything else becomes Failed.
        return step();
    } catch (const std::bad_alloc&) {
        return PvrlibStatus::NoMemory;
    } catch (...) {
        return PvrlibStatus::Failed;
    }
}

} // namespace

PvrlibStatus pvrlib_encode_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t format,
                                      uint32_t levels, int32_t v3_header, const PvrlibSettings& settings,
                                      ZELPVR_CALLBACK callback, void* user_data, PvrFileImage& out) {
    // The arguments are checked before any encoder runs.
    if (!bgra || width < 1 || width > ZELPVR_MAX_SIDE || height < 1 || height > ZELPVR_MAX_SIDE ||
        (v3_header != 0 && v3_header != 1))
        return PvrlibStatus::Failed;
    return guarded([&] {
        // ETC1 and ETC2 go to their own writers, and every other code goes to the texture kit
        // path.
        if (format == ZELPVR_FORMAT_ETC1)
            return pvr_etc1_file_image(bgra, width, height, levels, v3_header, settings, callback, user_data, out);
        if (format >= ZELPVR_FORMAT_ETC2_RGB && format <= ZELPVR_FORMAT_ETC2_RGB_A1)
            return pvr_etc2_file_image(format, bgra, width, height, v3_header, settings, callback, user_data, out);
        return encode_file_image(bgra, width, height, format, levels, v3_header, settings, out);
    });
}

PvrlibStatus pvrlib_decode_file_image(const uint8_t* pvr, size_t size, PvrlibDecoded& out) {
    if (!pvr || size == 0)
        return PvrlibStatus::Failed;
    // A decode that throws is turned into a status like any other.
    return guarded([&] { return decode_file_image(pvr, size, out); });
}

// This changes the settings used by every later conversion.
void pvrlib_set_option(int gen_mipmap, int etc1_optimize, int flip, int etc2_quality) {
    sg_pvrt_gen_mipmap = gen_mipmap;
    sg_etc1_optimize = etc1_optimize;
    sg_pvrt_flip = flip;
    sg_etc2_quality = etc2_quality;
}

PvrlibSettings pvrlib_settings() {
    return {sg_pvrt_gen_mipmap, sg_etc1_optimize, sg_pvrt_flip, sg_etc2_quality};
}

void* pvrlib_alloc(size_t size) {
    // At least 1 byte is asked for, so a zero size still gets a block. The block is zero-filled
    // and is released with pvrlib_free.
    return std::calloc(std::max<size_t>(size, 1), 1);
}

void pvrlib_free(void* p) {
    std::free(p);
}

bool pvrlib_conv_mem_to_pvr_mem(const uint8_t* bgra, uint32_t width, uint32_t height, uint8_t** out_pvr,
                                size_t* out_size, int32_t format, uint32_t levels, ZELPVR_CALLBACK callback,
                                void* user_data, int32_t v3_header) {
    // The out pointers are left untouched when this check fails.
    if (!bgra || !out_pvr || !out_size || width == 0 || height == 0 || (v3_header != 0 && v3_header != 1))
        return false;
    if ((format == ZELPVR_FORMAT_PVRTC_2BPP || format == ZELPVR_FORMAT_PVRTC_4BPP) &&
        (!is_power_of_2(width) || !is_power_of_2(height)))
        return false;
    *out_pvr = nullptr;
    *out_size = 0;
    PvrFileImage file;
    // The encoder uses the process-wide settings as they are at this moment.
    if (pvrlib_encode_file_image(bgra, width, height, format, levels, v3_header, pvrlib_settings(), callback,
                                 user_data, file) != PvrlibStatus::Ok)
        return false;
    // The caller owns the copy and releases it with pvrlib_free.
    auto* copy = static_cast<uint8_t*>(pvrlib_alloc(file.size()));
    if (!copy)
        return false;
    std::memcpy(copy, file.data(), file.size());
    *out_pvr = copy;
    *out_size = file.size();
    return true;
}

bool pvrlib_conv_mem_to_pvr(const uint8_t* bgra, uint32_t width, uint32_t height,
                            const std::filesystem::path& path, int32_t format, uint32_t levels,
                            ZELPVR_CALLBACK callback, void* user_data, int32_t v3_header) {
    PvrFileImage file;
    // Nothing is encoded when the path is empty, and nothing is written unless encoding succeeded.
    return !path.empty() &&
           pvrlib_encode_file_image(bgra, width, height, format, levels, v3_header, pvrlib_settings(),
                                    callback, user_data, file) == PvrlibStatus::Ok &&
           write_mem_to_file(path, file.data(), file.size());
}

bool pvrlib_conv_pvr_mem_to_mem(const uint8_t* pvr, size_t size, uint8_t** out_bgra, uint32_t* out_width,
                                uint32_t* out_height, uint32_t* out_levels) {
    if (!pvr || size == 0 || !out_bgra || !out_width || !out_height || !out_levels)
        return false;
    *out_bgra = nullptr;
    *out_width = *out_height = *out_levels = 0;
    PvrlibDecoded decoded;
    if (pvrlib_decode_file_image(pvr, size, decoded) != PvrlibStatus::Ok)
        return false;
    // The caller owns the chain copy and releases it with pvrlib_free.
    auto* chain = static_cast<uint8_t*>(pvrlib_alloc(decoded.bgra.size()));
    if (!chain)
        return false;
    std::memcpy(chain, decoded.bgra.data(), decoded.bgra.size());
    *out_bgra = chain;
    *out_width = decoded.width;
    *out_height = decoded.height;
    *out_levels = decoded.levels;
    return true;
}

bool save_pvr2_16bit(const std::filesystem::path& path, int32_t format, const uint8_t* bgra, uint32_t width,
                     uint32_t height, uint32_t levels) {
    PvrFileImage file;
    return !path.empty() &&
           guarded([&] {
               return pvr2_16bit_file_image(format, bgra, width, height, levels, pvrlib_settings(), file);
           }) == PvrlibStatus::Ok &&
           write_mem_to_file(path, file.data(), file.size());
}

bool conv_mem_to_pvr_etc1(const uint8_t* bgra, uint32_t width, uint32_t height, const std::filesystem::path& path,
                          uint32_t levels, ZELPVR_CALLBACK callback, void* user_data, int32_t v3_header) {
    PvrFileImage file;
    return !path.empty() &&
           guarded([&] {
               return pvr_etc1_file_image(bgra, width, height, levels, v3_header, pvrlib_settings(), callback,
                                          user_data, file);
           }) == PvrlibStatus::Ok &&
           write_mem_to_file(path, file.data(), file.size());
}

bool save_pvr3_etc2(const std::filesystem::path& path, int32_t format, const uint8_t* data, size_t size,
                    uint32_t width, uint32_t height) {
    PvrFileImage file;
    return !path.empty() &&
           guarded([&] { return pvr3_etc2_file_image(format, data, size, width, height, pvrlib_settings(), file); }) ==
               PvrlibStatus::Ok &&
           write_mem_to_file(path, file.data(), file.size());
}

bool write_mem_to_file(const std::filesystem::path& path, const void* data, size_t size) {
    // An empty data block is refused, so an empty file is never written.
    if (path.empty() || !data || size == 0)
        return false;
    try {
        // Where the file cannot be replaced it is written in place, as creating or truncating it would.
        os::ReplacementFile file(path, os::ReplacementFile::Staging::automatic,
                                 os::ReplacementFile::Fallback::in_place);
        // A replacement file that could not be opened fails here.
        if (!file.valid())
            return false;
        const int fd = file.descriptor();
        const auto* p = static_cast<const uint8_t*>(data);
        size_t done = 0;
        while (done < size) {
            // Short writes continue from where they stopped, and EINTR is retried. Any other
            // error, or a zero return, ends the loop.
            const ssize_t n = ::write(fd, p + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // The file is committed only once every byte is written.
        return done == size && file.commit();
    } catch (...) {
        // Anything thrown while opening, writing or committing is reported as false.
        return false;
    }
}

// Swapping bytes 0 and 2 is its own inverse, so this serves in both directions. It also works in
// place because each pixel is read before it is written.
void conv_bgra_to_rgba(void* dst, const void* src, size_t bytes) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const size_t whole = bytes / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        const uint8_t b = s[i], g = s[i + 1], r = s[i + 2], a = s[i + 3];
        d[i] = r, d[i + 1] = g, d[i + 2] = b, d[i + 3] = a;
    }
    // Trailing bytes that do not fill a pixel are copied. Of those, only a 3-byte tail has its
    // first and third bytes swapped; a 10-byte buffer, for example, keeps its last 2 bytes
    // unchanged.
    const size_t tail = bytes - whole;
    std::memmove(d + whole, s + whole, tail);
    if (tail == 3)
        std::swap(d[whole], d[whole + 2]);
}

uint32_t calc_mip_count(uint32_t width, uint32_t height) {
    // For example, 24x16 halves to 12x8, 6x4 and 3x2 and then stops on the odd width, giving 4.
    uint32_t count = 1;
    for (; width > 1 && height > 1 && width % 2 == 0 && height % 2 == 0; width /= 2, height /= 2)
        ++count;
    return count;
}

bool is_power_of_2(uint32_t value) {
    // Zero and any value above 8192 return false.
    return value >= 1 && value <= 8192 && (value & (value - 1)) == 0;
}

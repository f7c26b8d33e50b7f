/*
 * Reads and writes the two PVR header layouts, each thirteen little-endian 32-bit words, and maps
 * their pixel-format labels to the kit's formats. read_pvr_header tries the legacy layout before
 * version 3; read_pvr_layout then finds where the level data starts and whether rows are stored
 * bottom first, from the legacy flags or a version 3 orientation block. In both tables the first
 * entry for a kit format is the one written; later entries for it are matched only on reading.
 */
#include "texkit/pvr_header.h"

#include "texkit/byte_order.h"

#include <algorithm>

namespace texkit {

namespace {

// Version 3 pixel formats: a compressed format's number, or channel names (low word) and bit counts.
struct Pvr3Format {
    PixelFormat format;
    uint64_t value;
};
// Names go in the low word and bit counts in the high word, byte i of each belonging to channel i,
// so 0x01050505 reads as 5, 5, 5 and 1 bits for r, g, b and a.
constexpr uint64_t channels(uint32_t names, uint32_t bits) {
    return names | uint64_t(bits) << 32;
}
constexpr uint32_t kRgbaNames = 'r' | 'g' << 8 | 'b' << 16 | 'a' << 24;
constexpr uint32_t kRgbNames = 'r' | 'g' << 8 | 'b' << 16;
// Searched front to back: pvr3_pixel_format takes the first entry of a format, pvr_kit_format the
// first entry of a value.
constexpr Pvr3Format kPvr3Formats[] = {
    {PixelFormat::Pvrtc2, 1},
    {PixelFormat::Pvrtc4, 3},
    {PixelFormat::Rgba8, channels(kRgbaNames, 0x08080808)},
    {PixelFormat::Rgba4444, channels(kRgbaNames, 0x04040404)},
    {PixelFormat::Rgba5551, channels(kRgbaNames, 0x01050505)},
    {PixelFormat::Rgb565, channels(kRgbNames, 0x00050605)},
    {PixelFormat::Etc1, 6},
    {PixelFormat::Etc2Rgb, 22},
    {PixelFormat::Etc2Rgba, 23},
    {PixelFormat::Etc2RgbA1, 24},
    // Read only: the same PVRTC data, labelled as having no alpha.
    {PixelFormat::Pvrtc2, 0},
    {PixelFormat::Pvrtc4, 2},
};

struct LegacyFormat {
    PixelFormat format;
    PvrLegacyFormat label;
};
// Compressed formats carry no channel masks; the Etc2 formats have no entry, so they cannot be
// saved in the legacy container.
constexpr LegacyFormat kLegacyFormats[] = {
    {PixelFormat::Rgba4444, {0x10, {0xF000, 0x0F00, 0x00F0, 0x000F}}},
    {PixelFormat::Rgba5551, {0x11, {0xF800, 0x07C0, 0x003E, 0x0001}}},
    {PixelFormat::Rgba8, {0x12, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}}},
    {PixelFormat::Rgb565, {0x13, {0xF800, 0x07E0, 0x001F, 0}}},
    {PixelFormat::Pvrtc2, {0x18, {}}},
    {PixelFormat::Pvrtc4, {0x19, {}}},
    {PixelFormat::Etc1, {0x36, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}}},
    // Read only: the older numbers of the same two PVRTC formats.
    {PixelFormat::Pvrtc2, {0x0C, {}}},
    {PixelFormat::Pvrtc4, {0x0D, {}}},
};

uint32_t word(const uint8_t* data, size_t index) {
    return load_le32(data + index * 4);
}

} // namespace

std::optional<PvrHeader> read_pvr_legacy_header(const uint8_t* data, size_t size) {
    // A legacy header is recognised by the magic in word 11 and a header-size word at least as
    // large as the fixed header; the buffer must hold the whole fixed header before any word is
    // read.
    if (!data || size < kPvrHeaderSize || word(data, 11) != kPvrLegacyMagic || word(data, 0) < kPvrHeaderSize)
        return std::nullopt;
    PvrHeader h;
    h.container = PvrContainer::Legacy;
    h.header_size = word(data, 0);
    h.height = word(data, 1);
    h.width = word(data, 2);
    h.levels = word(data, 3);
    h.flags = word(data, 4);
    // legacy_pixel_type is called after flags is filled, as the writer keeps the pixel type in the
    // flags word.
    h.pixel_format = h.legacy_pixel_type();
    h.data_size = word(data, 5);
    h.bits_per_pixel = word(data, 6);
    for (size_t i = 0; i < 4; ++i)
        h.masks[i] = word(data, 7 + i);
    h.surfaces = word(data, 12);
    return h;
}

std::optional<PvrHeader> read_pvr3_header(const uint8_t* data, size_t size) {
    if (!data || size < kPvrHeaderSize || word(data, 0) != kPvr3Version)
        return std::nullopt;
    PvrHeader h;
    h.container = PvrContainer::Version3;
    h.flags = word(data, 1);
    h.pixel_format = word(data, 2) | uint64_t(word(data, 3)) << 32;
    h.colour_space = word(data, 4);
    h.channel_type = word(data, 5);
    h.height = word(data, 6);
    h.width = word(data, 7);
    h.depth = word(data, 8);
    h.surfaces = word(data, 9);
    h.faces = word(data, 10);
    h.levels = word(data, 11);
    h.metadata_size = word(data, 12);
    return h;
}

// Legacy is tried first, so a buffer that passes both tests reads as legacy.
std::optional<PvrHeader> read_pvr_header(const uint8_t* data, size_t size) {
    if (auto legacy = read_pvr_legacy_header(data, size))
        return legacy;
    return read_pvr3_header(data, size);
}

std::optional<PvrLayout> read_pvr_layout(const uint8_t* data, size_t size, const PvrHeader& header) {
    PvrLayout layout;
    if (header.container == PvrContainer::Legacy) {
        // A header-size word beyond the buffer is refused; bytes between the fixed header and
        // header_size are skipped.
        if (header.header_size > size)
            return std::nullopt;
        layout.data_offset = header.header_size;
        layout.flipped_y = header.flags & kPvrLegacyFlippedY;
        return layout;
    }
    // Computed in 64 bits so a huge metadata-size word cannot wrap.
    const uint64_t meta_end = kPvrHeaderSize + uint64_t(header.metadata_size);
    if (!data || meta_end > size)
        return std::nullopt;
    // The walk never leaves the metadata area; a block that does not fit in it makes the file unusable.
    for (uint64_t at = kPvrHeaderSize; meta_end - at >= kPvr3MetadataBlockHeader;) {
        const uint8_t* block = data + at;
        const uint32_t key = load_le32(block + 4);
        const uint64_t block_size = load_le32(block + 8);
        if (block_size > meta_end - at - kPvr3MetadataBlockHeader)
            return std::nullopt;
        // Blocks of another creator are only noted; of ours, only a three-byte orientation block
        // is read, its second byte being the vertical axis.
        if (load_le32(block) != kPvr3Version)
            layout.foreign_metadata = true;
        else if (key == kPvr3OrientationKey && block_size == 3)
            layout.flipped_y = block[kPvr3MetadataBlockHeader + 1] != 0;
        at += kPvr3MetadataBlockHeader + block_size;
    }
    layout.data_offset = meta_end;
    return layout;
}

// out must hold thirteen words; both layouts are built and the container picks one, the legacy
// magic landing in word 11 where read_pvr_legacy_header looks for it.
void write_pvr_header(const PvrHeader& h, uint8_t* out) {
    const uint32_t legacy[13] = {h.header_size, h.height,         h.width,    h.levels,   h.flags,
                                 h.data_size,   h.bits_per_pixel, h.masks[0], h.masks[1], h.masks[2],
                                 h.masks[3],    kPvrLegacyMagic,  h.surfaces};
    const uint32_t v3[13] = {kPvr3Version,
                             h.flags,
                             uint32_t(h.pixel_format),
                             uint32_t(h.pixel_format >> 32),
                             h.colour_space,
                             h.channel_type,
                             h.height,
                             h.width,
                             h.depth,
                             h.surfaces,
                             h.faces,
                             h.levels,
                             h.metadata_size};
    const uint32_t* words = h.container == PvrContainer::Legacy ? legacy : v3;
    for (size_t i = 0; i < 13; ++i)
        store_le32(out + i * 4, words[i]);
}

// Writes a whole orientation block as read_pvr_layout parses it: creator, key, a size of 3, then
// one byte per axis with only the vertical one set.
void write_pvr3_orientation(uint8_t* out) {
    store_le32(out, kPvr3Version);
    store_le32(out + 4, kPvr3OrientationKey);
    store_le32(out + 8, 3);
    out[12] = 0;
    out[13] = 2; // the vertical axis points up
    out[14] = 0;
}

std::optional<PvrLegacyFormat> pvr_legacy_format(PixelFormat format) {
    for (const LegacyFormat& f : kLegacyFormats)
        if (f.format == format)
            return f.label;
    return std::nullopt;
}

uint64_t pvr3_pixel_format(PixelFormat format) {
    for (const Pvr3Format& f : kPvr3Formats)
        if (f.format == format)
            return f.value;
    return 0;
}

// Legacy headers match on the pixel type alone, version 3 headers on the whole 64-bit value,
// read-only entries included.
std::optional<PixelFormat> pvr_kit_format(const PvrHeader& header) {
    if (header.container == PvrContainer::Legacy) {
        for (const LegacyFormat& f : kLegacyFormats)
            if (f.label.pixel_type == header.legacy_pixel_type())
                return f.format;
        return std::nullopt;
    }
    for (const Pvr3Format& f : kPvr3Formats)
        if (f.value == header.pixel_format)
            return f.format;
    return std::nullopt;
}

} // namespace texkit

// The PVR container's header, for every reader and writer of PVR files: the kit's own loader and savers,
// the texture library's header query, conversion, optimiser and writers, and the codecs above it.
//
// Two kinds, both 52 bytes of little-endian 32-bit words:
// - legacy: header size, height, width, MIP-count word, flags (the pixel type in the low byte), data size,
//   bits per pixel, red, green, blue and alpha masks, "PVR!", surfaces; the data follows the header;
// - version 3: "PVR" 3, flags, 64-bit pixel format, colour space, channel type, height, width, depth,
//   surfaces, faces, level count, metadata size; metadata blocks (fourCC, key, data size, data) follow,
//   then the data. An orientation block (fourCC "PVR" 3, key 3, one byte per axis) records a texture
//   stored bottom row first with a non-zero byte for the vertical axis.
#pragma once

#include "texkit/texture.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace texkit {

inline constexpr size_t kPvrHeaderSize = 52;
inline constexpr uint32_t kPvr3Version = 0x03525650;    // "PVR" 3, the first word of a version 3 header
inline constexpr uint32_t kPvrLegacyMagic = 0x21525650; // "PVR!", at offset 44 of a legacy header
inline constexpr size_t kPvr3MetadataBlockHeader = 12;  // fourCC, key, data size
inline constexpr uint32_t kPvr3OrientationKey = 3;
inline constexpr size_t kPvr3OrientationBlockSize = kPvr3MetadataBlockHeader + 3;

// Legacy flags beside the pixel type in the low byte.
inline constexpr uint32_t kPvrLegacyMipMaps = 0x100;
inline constexpr uint32_t kPvrLegacyTwiddled = 0x200;
inline constexpr uint32_t kPvrLegacyCubeMap = 0x1000;
inline constexpr uint32_t kPvrLegacyVolume = 0x4000;
inline constexpr uint32_t kPvrLegacyAlpha = 0x8000;
inline constexpr uint32_t kPvrLegacyFlippedY = 0x10000;

enum class PvrContainer : uint8_t { Legacy, Version3 };

// The words of either header kind; the fields of the other kind keep their defaults.
struct PvrHeader {
    PvrContainer container = PvrContainer::Version3;
    uint32_t width = 0;
    uint32_t height = 0;
    // As stored: a version 3 level count, or a legacy MIP-count word, which counts the levels below the
    // top one (the texture library's own legacy files count all levels).
    uint32_t levels = 1;
    uint32_t flags = 0;                    // legacy: the pixel type in the low byte and the kLegacy flags
    uint64_t pixel_format = 0;             // version 3
    uint32_t surfaces = 1;                 // both kinds
    uint32_t header_size = kPvrHeaderSize; // legacy
    uint32_t data_size = 0;                // legacy: bytes of all levels
    uint32_t bits_per_pixel = 0;           // legacy
    uint32_t masks[4] = {};                // legacy: red, green, blue, alpha
    uint32_t colour_space = 0, channel_type = 0, depth = 1, faces = 1; // version 3
    uint32_t metadata_size = 0;                                        // version 3

    uint32_t legacy_pixel_type() const { return flags & 0xFF; }
};

// A legacy header: at least 52 bytes, "PVR!" at offset 44 and a header-size word above 51.
std::optional<PvrHeader> read_pvr_legacy_header(const uint8_t* data, size_t size);
// A version 3 header: at least 52 bytes and the first word "PVR" 3.
std::optional<PvrHeader> read_pvr3_header(const uint8_t* data, size_t size);
// Either kind, a legacy header first (the two signatures can meet in one crafted header). Nothing past
// the 52 header bytes is read; nullopt for null data, fewer bytes or neither kind.
std::optional<PvrHeader> read_pvr_header(const uint8_t* data, size_t size);

// Where the texture data of a whole file image starts and which way its rows are stored.
struct PvrLayout {
    uint64_t data_offset = kPvrHeaderSize; // legacy: the header-size word; version 3: after the metadata
    bool flipped_y = false;                // rows stored bottom row first
    bool foreign_metadata = false;         // a metadata block of another fourCC than "PVR" 3
};

// Walks a version 3 file's metadata (while a block header's 12 bytes remain; a shorter tail is ignored).
// nullopt when the header or the metadata runs past `size` or a block runs past the metadata.
std::optional<PvrLayout> read_pvr_layout(const uint8_t* data, size_t size, const PvrHeader& header);

// The 52 header bytes of `header` at `out` (the fields of its kind; legacy: "PVR!" at offset 44).
void write_pvr_header(const PvrHeader& header, uint8_t* out);
// The orientation block of a version 3 texture stored bottom row first (kPvr3OrientationBlockSize bytes).
void write_pvr3_orientation(uint8_t* out);

// How the kit's formats are labelled in either header kind.
struct PvrLegacyFormat {
    uint32_t pixel_type;
    uint32_t masks[4]; // red, green, blue, alpha
};
std::optional<PvrLegacyFormat> pvr_legacy_format(PixelFormat format);
uint64_t pvr3_pixel_format(PixelFormat format);
// The kit's format of a header's pixel format or legacy pixel type, when it has one.
std::optional<PixelFormat> pvr_kit_format(const PvrHeader& header);

} // namespace texkit

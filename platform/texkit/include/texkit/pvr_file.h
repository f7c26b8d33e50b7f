// PVR container files held in memory: version 3 and the legacy format.
#pragma once

#include "texkit/pvr_header.h"
#include "texkit/texture.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace texkit {

// A version 3 file: the 52-byte header, one orientation metadata block (15 bytes, vertical axis up) only
// when the texture is flipped, then every level.
std::vector<uint8_t> save_pvr3(const Texture& texture);

// A legacy file: the 52-byte header ("PVR!" at offset 44; MIP-count word = levels - 1; flags: the legacy
// pixel type, 0x100 with several levels, 0x8000 for formats with alpha, 0x10000 when flipped; the
// data-size word = bytes of all levels), then every level. Empty for a format the legacy header has no
// pixel type for (the ETC2 formats).
std::vector<uint8_t> save_pvr_legacy(const Texture& texture);

// What a file of either kind holds before the levels: the header, and for a version 3 texture stored
// flipped the orientation block. A texture's file is this prefix followed by its data.
size_t pvr_file_prefix_size(const TextureHeader& texture, PvrContainer kind);
void write_pvr_file_prefix(const TextureHeader& texture, PvrContainer kind, uint8_t* out);

// Reads a file image of `size` bytes in either format. nullopt when the header is not one the kit can
// decode or the data is shorter than the header implies. A legacy header's data-size word bounds the
// levels taken (the MIP-count word is read as levels - 1, but files that count all levels in it are met
// too); a version 3 header must have all its levels present.
std::optional<Texture> load_pvr(const uint8_t* data, size_t size);

} // namespace texkit

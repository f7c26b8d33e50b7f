/*
 * Reads PVR files of either container into kit textures and writes them back. load_pvr parses the
 * header, then a per-container loader maps the pixel format, finds the data start through
 * read_pvr_layout, builds a TextureHeader and lets make_texture copy the level data. Saving writes
 * the prefix from write_pvr_file_prefix and appends the texture's data unchanged, so a saved file
 * loads back to the same header and bytes.
 */
#include "texkit/pvr_file.h"

#include "texkit/pvr_header.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace texkit {

namespace {

// Precondition: data holds at least header.data_size() bytes, which the callers check against the
// file size. An invalid header gives nullopt and nothing is copied.
std::optional<Texture> make_texture(const TextureHeader& header, const uint8_t* data) {
    auto texture = Texture::create(header);
    if (texture)
        std::memcpy(texture->data().data(), data, header.data_size());
    return texture;
}

// Bytes of the first `levels` levels, computed without trusting the header: 0 when the header is invalid.
uint64_t levels_size(TextureHeader header, uint32_t levels) {
    header.levels = levels;
    return header.valid() ? header.data_size() : 0;
}

std::optional<Texture> load_pvr3(const uint8_t* data, size_t size, const PvrHeader& h) {
    const auto format = pvr_kit_format(h);
    // One two-dimensional surface per level: no arrays, cube maps or volumes.
    if (!format || h.depth != 1 || h.surfaces != 1 || h.faces != 1)
        return std::nullopt;
    const auto layout = read_pvr_layout(data, size, h);
    if (!layout)
        return std::nullopt;
    TextureHeader header;
    header.format = *format;
    header.height = h.height;
    header.width = h.width;
    // A MIP-count word of 0 is read as one level.
    header.levels = std::max(h.levels, 1u);
    header.flipped_y = layout->flipped_y;
    // read_pvr_layout keeps data_offset within size, so the subtraction cannot wrap; the file must
    // hold every level the header names.
    if (!header.valid() || header.data_size() > size - layout->data_offset)
        return std::nullopt;
    return make_texture(header, data + layout->data_offset);
}

std::optional<Texture> load_legacy(const uint8_t* data, size_t size, const PvrHeader& h) {
    const auto format = pvr_kit_format(h);
    const auto layout = read_pvr_layout(data, size, h);
    if (!format || !layout || (h.flags & (kPvrLegacyCubeMap | kPvrLegacyVolume)) || h.surfaces > 1)
        return std::nullopt;
    // Twiddled rows are meaningful only for the uncompressed formats, whose data we read in raster order.
    if ((h.flags & kPvrLegacyTwiddled) && !is_pvrtc(*format))
        return std::nullopt;

    TextureHeader header;
    header.format = *format;
    header.height = h.height;
    header.width = h.width;
    header.flipped_y = layout->flipped_y;
    // Checks the sides and format alone (levels is still the default 1) before any level count is
    // trusted.
    if (levels_size(header, 1) == 0)
        return std::nullopt;
    // The legacy MIP-count word counts the levels below level 0, hence the + 1, done in 64 bits so
    // a word of UINT32_MAX does not wrap, and capped at the whole chain.
    const uint32_t claimed =
        uint32_t(std::min<uint64_t>(uint64_t(h.levels) + 1, full_chain_levels(header.width, header.height)));

    // The data-size word says how much data there is; without it the MIP-count word must be right.
    const uint64_t available = size - layout->data_offset;
    uint64_t budget = h.data_size;
    if (budget == 0)
        budget = levels_size(header, claimed);
    if (budget > available)
        return std::nullopt;
    // Keeps the most leading levels, up to claimed, whose total fits the budget. Example: an 8 x 8
    // RGBA8 texture has levels of 256, 64, 16 and 4 bytes; with a data-size word of 330 the totals
    // 256 and 320 fit and 336 does not, so two levels load.
    uint32_t levels = 0;
    while (levels < claimed && levels_size(header, levels + 1) <= budget)
        ++levels;
    if (levels == 0)
        return std::nullopt;
    header.levels = levels;
    return make_texture(header, data + layout->data_offset);
}

} // namespace

size_t pvr_file_prefix_size(const TextureHeader& t, PvrContainer kind) {
    return kPvrHeaderSize + (kind == PvrContainer::Version3 && t.flipped_y ? kPvr3OrientationBlockSize : 0);
}

void write_pvr_file_prefix(const TextureHeader& t, PvrContainer kind, uint8_t* out) {
    PvrHeader h;
    h.container = kind;
    h.height = t.height;
    h.width = t.width;
    if (kind == PvrContainer::Version3) {
        h.pixel_format = pvr3_pixel_format(t.format);
        h.levels = t.levels;
        h.metadata_size = t.flipped_y ? uint32_t(kPvr3OrientationBlockSize) : 0;
        write_pvr_header(h, out);
        if (t.flipped_y)
            write_pvr3_orientation(out + kPvrHeaderSize);
        return;
    }
    const auto found = pvr_legacy_format(t.format);
    if (!found) { // no legacy pixel type: no legacy header (save_pvr_legacy refuses such textures)
        std::fill(out, out + kPvrHeaderSize, uint8_t(0));
        return;
    }
    const PvrLegacyFormat label = *found;
    // The legacy MIP-count word excludes level 0, matching the + 1 in load_legacy.
    h.levels = t.levels - 1;
    // The pixel type sits in the flags word, with the other flag bits or-ed in.
    h.flags = label.pixel_type;
    if (t.levels > 1)
        h.flags |= kPvrLegacyMipMaps;
    if (has_alpha(t.format))
        h.flags |= kPvrLegacyAlpha;
    if (t.flipped_y)
        h.flags |= kPvrLegacyFlippedY;
    h.data_size = uint32_t(t.data_size());
    h.bits_per_pixel = bits_per_pixel(t.format);
    std::copy(std::begin(label.masks), std::end(label.masks), h.masks);
    write_pvr_header(h, out);
}

namespace {

// An empty vector means the texture cannot be saved in that container.
std::vector<uint8_t> save(const Texture& texture, PvrContainer kind) {
    if (kind == PvrContainer::Legacy && !pvr_legacy_format(texture.header().format))
        return {};
    const size_t prefix = pvr_file_prefix_size(texture.header(), kind);
    std::vector<uint8_t> out(prefix);
    out.reserve(prefix + texture.data().size());
    write_pvr_file_prefix(texture.header(), kind, out.data());
    out.insert(out.end(), texture.data().begin(), texture.data().end());
    return out;
}

} // namespace

std::vector<uint8_t> save_pvr3(const Texture& texture) {
    return save(texture, PvrContainer::Version3);
}

std::vector<uint8_t> save_pvr_legacy(const Texture& texture) {
    return save(texture, PvrContainer::Legacy);
}

// The header reader that matches picks the loader; a buffer matching neither gives nullopt.
std::optional<Texture> load_pvr(const uint8_t* data, size_t size) {
    const auto header = read_pvr_header(data, size);
    if (!header)
        return std::nullopt;
    return header->container == PvrContainer::Legacy ? load_legacy(data, size, *header)
                                                     : load_pvr3(data, size, *header);
}

} // namespace texkit

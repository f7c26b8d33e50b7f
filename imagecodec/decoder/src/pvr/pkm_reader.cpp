// The PKM reader: ETC1 / ETC2 block data behind a 16-byte big-endian header, handed to the texture library
// as a version 3 PVR file image. The image takes the extended (block-aligned) size; an alpha image comes
// with the formats that store alpha.
#include "texture_reader.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "texkit/pvr_header.h"

#include <cstdlib>
#include <cstring>

namespace zel {

namespace {

constexpr unsigned kPkmHeaderSize = 16;
constexpr unsigned kMaxSide = 4096;

enum PkmDataType : unsigned { kEtc1Rgb = 0, kEtc2Rgb = 1, kEtc2Rgba = 3, kEtc2RgbA1 = 4 };

// The reader's work record (plain data in zelMemAlloc memory; mode -1 releases the buffers).
struct ZELDEC_PKM {
    struct {
        char magic[4];
        char version[2];
        uint16_t data_type;
        uint16_t extended_width;
        uint16_t extended_height;
        uint16_t width; // read, not applied: the image keeps the extended size
        uint16_t height;
    } header;
    uint8_t* blocks; // a version 3 PVR header followed by the block data
    uint8_t* pixels; // the decoded BGRA image
};

void release(ZELDEC_PKM* rec) {
    std::free(rec->blocks);
    std::free(rec->pixels);
    rec->blocks = nullptr;
    rec->pixels = nullptr;
}

ZELDEC_PKM* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_PKM*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    const unsigned size = rdfsize_get(d);
    if (size <= kPkmHeaderSize || size > kMaxTextureFile)
        error_abort(ZELERR_INVALID);
    return rec;
}

bool stores_alpha(unsigned data_type) {
    return data_type == kEtc2Rgba || data_type == kEtc2RgbA1;
}

// Reads the header from position 0 and declares the image (both modes).
void read_header(ZELDECODER_IMPL* d, ZELDEC_PKM* rec) {
    rdpos_set_skip(d, 0);
    set_byte_order(d, true);
    auto& h = rec->header;
    for (char& c : h.magic)
        c = static_cast<char>(get_byte(d));
    for (char& c : h.version)
        c = static_cast<char>(get_byte(d));
    h.data_type = static_cast<uint16_t>(get_word(d));
    h.extended_width = static_cast<uint16_t>(get_word(d));
    h.extended_height = static_cast<uint16_t>(get_word(d));
    h.width = static_cast<uint16_t>(get_word(d));
    h.height = static_cast<uint16_t>(get_word(d));

    if (std::memcmp(h.magic, "PKM ", 4) != 0)
        error_abort(ZELERR_INVALID);
    const bool version1 = std::memcmp(h.version, "10", 2) == 0;
    const bool version2 = std::memcmp(h.version, "20", 2) == 0;
    const unsigned type = h.data_type;
    const bool known = (version1 && type == kEtc1Rgb) ||
                       (version2 && (type == kEtc1Rgb || type == kEtc2Rgb || stores_alpha(type)));
    if (!known)
        error_abort(ZELERR_INVALID);
    if (h.extended_width < 1 || h.extended_width > kMaxSide || h.extended_height < 1 ||
        h.extended_height > kMaxSide)
        error_abort(ZELERR_UNSUPPORTED);
    declare_texture_image(d, h.extended_width, h.extended_height, stores_alpha(type));
}

// The texture library's pixel format for a PKM data type.
uint32_t pvr_pixel_format(unsigned data_type) {
    switch (data_type) {
    case kEtc1Rgb:
        return 6;
    case kEtc2Rgb:
        return 22;
    case kEtc2Rgba:
        return 23;
    default:
        return 24; // kEtc2RgbA1
    }
}

// The version 3 PVR header that describes the block data to the texture library.
void write_pvr3_header(uint8_t* out, const ZELDEC_PKM& rec) {
    texkit::PvrHeader header;
    header.pixel_format = pvr_pixel_format(rec.header.data_type);
    header.height = rec.header.extended_height;
    header.width = rec.header.extended_width;
    texkit::write_pvr_header(header, out);
}

void decode(ZELDECODER_IMPL* d, ZELDEC_PKM* rec) {
    const auto& h = rec->header;
    const size_t blocks_x = (size_t{h.extended_width} + 3) / 4;
    const size_t blocks_y = (size_t{h.extended_height} + 3) / 4;
    const size_t data_size = blocks_x * blocks_y * (h.data_type == kEtc2Rgba ? 16 : 8);
    // A cut file is refused, not decoded with its missing blocks as black.
    if (rdfsize_get(d) - kPkmHeaderSize < data_size)
        error_abort(ZELERR_TRUNCATED);
    release(rec);
    rec->blocks = texture_alloc(texkit::kPvrHeaderSize + data_size);
    if (get_read(d, rec->blocks + texkit::kPvrHeaderSize, static_cast<int>(data_size)) !=
        static_cast<int>(data_size))
        error_abort(ZELERR_TRUNCATED);
    write_pvr3_header(rec->blocks, *rec);
    do_progress(d->progress, 10, 100);
    decode_texture(d, rec->blocks, texkit::kPvrHeaderSize + data_size, 1, rec->pixels);
    deliver_first_level(d, rec->pixels);
    release(rec);
}

} // namespace

void zel_decode_pkm(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELDEC_PKM*>(d->work))
            release(rec);
        return;
    }
    if (mode == 0 && !zelMemAlloc(&d->work, sizeof(ZELDEC_PKM)))
        error_abort(ZELERR_MEMORY);
    ZELDEC_PKM* rec = record(d);
    read_header(d, rec);
    if (mode == 1)
        decode(d, rec);
}

int zeldec_setparam_pkm(ZELDECODER_IMPL* d, unsigned, long, long) {
    if (!d || d->format.id != ZELFMT_PKM || d->format.decode != zel_decode_pkm || !d->work)
        return ZELERR_PARAM;
    return ZELERR_SUCCESS;
}

} // namespace zel

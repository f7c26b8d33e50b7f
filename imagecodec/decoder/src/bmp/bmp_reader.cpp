// The BMP reader: Windows and OS/2 bitmaps of 1, 2, 4, 8, 16, 24 and 32 bits, uncompressed, run-length
// (RLE8, RLE4 and a 1-bit variant) or with bit-field masks, also behind a 64- or 128-byte prefix or inside
// an OS/2 bitmap array, as one index-colour or 24-bit image with an optional alpha image.
//
// Deliberate behaviour, pinned by tests:
// - Colour channels narrower than 8 bits are not widened: a 5-bit channel v reads as v << 3. Only an alpha
//   channel is widened by repeating its bits.
// - After an end-of-bitmap escape the row being decoded keeps, past the decoded pixels, the values of the
//   row decoded before it; rows never reached stay 0.
// - Pixels a run-length delta passes over are index 0; literal pixels past the row's end are read and
//   dropped.
// - Indexes past the palette address black entries added to it; a palette is read only up to the pixel
//   data, and a bitmap whose pixel data overlaps its headers is refused.
#include "imagecodec/decoder/decoder_formats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace zel {

namespace {

constexpr unsigned kPrefixes[] = {0, 64, 128};
constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;
constexpr uint32_t kBiR565 = 0x35363552; // "R565"

// The reader's work record (plain data in zelMemAlloc memory; it holds nothing that needs releasing).
struct ZELDEC_BMP {
    // Parameters.
    bool raw_alpha;  // 101
    int index_rule;  // 102
    int direct_rule; // 103

    unsigned pixel_offset;
    int width;
    int height; // absolute
    bool top_down;
    int bits;
    uint32_t compression;
    bool three_byte_palette; // OS/2 1.x
    int colours_used;
    uint32_t masks[4]; // red, green, blue, alpha
    bool masks_read;
    uint32_t header_size;
};

ZELDEC_BMP* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_BMP*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    return rec;
}

unsigned long_at(ZELDECODER_IMPL* d) {
    return static_cast<unsigned>(get_long(d));
}

bool signature_at(ZELDECODER_IMPL* d, unsigned offset, char second) {
    if (uint64_t{d->base} + offset + 2 > rdfsize_get(d))
        return false;
    rdpos_set(d, offset);
    return get_byte(d) == 'B' && get_byte(d) == second;
}

// Finds "BM" or "BA" at 0, 64 or 128 (that offset becomes position 0) and follows an OS/2 bitmap array to
// its last entry; leaves the reader after the "BM".
void find_bitmap(ZELDECODER_IMPL* d) {
    bool array = false;
    bool found = false;
    for (const unsigned offset : kPrefixes) {
        if (uint64_t{offset} + 2 > rdfsize_get(d))
            break;
        rdpos_set_skip(d, static_cast<int>(offset));
        const int b = get_byte(d), m = get_byte(d);
        if (b == 'B' && (m == 'M' || m == 'A')) {
            array = m == 'A';
            found = true;
            break;
        }
    }
    if (!found)
        error_abort(ZELERR_INVALID);
    while (array) {
        const unsigned entry = rdpos_get(d) - 2;
        if (long_at(d) != 40)
            error_abort(ZELERR_INVALID);
        const unsigned next = long_at(d);
        if (next != 0) {
            // Each entry lies further on: a chain that turns back would never end.
            if (next <= entry || !signature_at(d, next, 'A'))
                error_abort(ZELERR_INVALID);
            continue;
        }
        get_word(d);
        get_word(d);
        if (get_byte(d) != 'B' || get_byte(d) != 'M')
            error_abort(ZELERR_INVALID);
        array = false;
    }
}

bool compression_valid(int bits, uint32_t compression) {
    switch (bits) {
    case 1:
        return compression == kBiRgb || compression == kBiRle4;
    case 4:
        return compression == kBiRgb || compression == kBiRle4;
    case 8:
        return compression == kBiRgb || compression == kBiRle8;
    case 16:
        return compression == kBiRgb || compression == kBiBitfields || compression == kBiR565;
    case 32:
        return compression == kBiRgb || compression == kBiBitfields;
    default:
        return compression == kBiRgb;
    }
}

void read_masks(ZELDECODER_IMPL* d, ZELDEC_BMP* rec, int count) {
    for (int i = 0; i < count; ++i)
        rec->masks[i] = long_at(d);
    rec->masks_read = true;
}

// load_header: the file and info headers; declares the image and its alpha.
void load_header(ZELDECODER_IMPL* d, ZELDEC_BMP* rec) {
    set_byte_order(d, false);
    set_eof_mode(d, false);
    find_bitmap(d);
    long_at(d); // file size
    get_word(d);
    get_word(d);
    rec->pixel_offset = long_at(d);
    const unsigned info_start = rdpos_get(d);
    rec->header_size = long_at(d);
    rec->three_byte_palette = false;
    rec->compression = kBiRgb;
    rec->colours_used = 0;
    std::memset(rec->masks, 0, sizeof rec->masks);
    rec->masks_read = false;
    int64_t width = 0, height = 0;
    unsigned planes = 0;
    const uint32_t size = rec->header_size;
    if (size == 12) {
        width = get_word(d);
        height = static_cast<int16_t>(get_word(d));
        planes = get_word(d);
        rec->bits = static_cast<int>(get_word(d));
        rec->three_byte_palette = true;
    } else if (size == 16 || size == 36 || size >= 40) {
        width = get_long(d);
        height = get_long(d);
        planes = get_word(d);
        rec->bits = static_cast<int>(get_word(d));
        if (size >= 36) {
            rec->compression = long_at(d);
            long_at(d); // image size
            long_at(d); // resolutions
            long_at(d);
            const int used = get_long(d);
            if (size != 64)
                rec->colours_used = used;
        }
        if (size >= 40)
            long_at(d); // colours important
        if (size == 52)
            read_masks(d, rec, 3);
        else if (size == 56 || size == 108 || size == 124)
            read_masks(d, rec, 4);
    } else {
        error_abort(ZELERR_INVALID);
    }
    if (width < 1 || width > kMaxImageSide || height == 0 || height < -kMaxImageSide ||
        height > kMaxImageSide)
        error_abort(ZELERR_UNSUPPORTED);
    if (planes != 1)
        error_abort(ZELERR_INVALID);
    switch (rec->bits) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        error_abort(ZELERR_INVALID);
    }
    if (!compression_valid(rec->bits, rec->compression))
        error_abort(ZELERR_INVALID);
    rec->width = static_cast<int>(width);
    rec->height = static_cast<int>(height < 0 ? -height : height);
    rec->top_down = height < 0;
    const uint64_t info_end = uint64_t{d->base} + info_start + size;
    if (info_end > rdfsize_get(d))
        error_abort(ZELERR_TRUNCATED);
    rdpos_set(d, info_start + size);

    const bool x555 = rec->bits == 16 && rec->compression == kBiRgb;
    set_size(d, rec->width, rec->height, x555 ? 15 : rec->bits, x555 ? 0 : rec->colours_used);
    init_rgb(d, 8);
    set_alpha(d, 1);
}

// Entries of the palette read from the file.
int palette_entries(const ZELDEC_BMP* rec) {
    const int full = 1 << rec->bits;
    return rec->colours_used >= 1 && rec->colours_used <= full - 1 ? rec->colours_used : full;
}

struct Rows {
    ZELDECODER_IMPL* d;
    const ZELDEC_BMP* rec;
    // put_bmp_line's target: image row of a file row, and progress.
    int image_row(int file_row) const { return rec->top_down ? file_row : rec->height - 1 - file_row; }
    void done(int file_row) const {
        do_progress(d->progress, static_cast<unsigned>(file_row + 1), static_cast<unsigned>(rec->height));
    }
};

void read_exactly(ZELDECODER_IMPL* d, uint8_t* buffer, int n) {
    if (n > 0 && get_read(d, buffer, n) != n)
        error_abort(ZELERR_TRUNCATED);
}

// Mask extraction: the masked bits moved up to bit 31, then the top 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0; // width of the mask
    explicit Channel(uint32_t m) : mask(m) {
        if (m != 0) {
            shift = std::countl_zero(m);
            bits = 32 - shift - std::countr_zero(m);
        }
    }
    uint8_t value(uint32_t pixel) const {
        return mask ? static_cast<uint8_t>(((pixel & mask) << shift) >> 24) : 0;
    }
    // normalize_8bit: shorter masks are widened by repeating their bits.
    uint8_t widened(uint32_t pixel) const {
        uint32_t v = value(pixel);
        for (int k = bits; k > 0 && k < 8; k *= 2)
            v |= v >> k;
        return static_cast<uint8_t>(v);
    }
};

// Uncompressed and bit-field rows. Returns whether any alpha value decoded was not 0.
bool read_plain(ZELDECODER_IMPL* d, const ZELDEC_BMP* rec) {
    const Rows rows{d, rec};
    const int width = rec->width;
    const uint64_t row_bytes = (uint64_t{static_cast<unsigned>(width)} * rec->bits + 31) / 32 * 4;
    std::vector<uint8_t> buffer(row_bytes);
    uint32_t masks[4] = {rec->masks[0], rec->masks[1], rec->masks[2], rec->masks[3]};
    if (rec->compression == kBiBitfields && !masks[0] && !masks[1] && !masks[2] && !masks[3]) {
        if (rec->bits == 16) {
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        } else {
            masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000;
        }
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    uint8_t any_alpha = 0;
    for (int file_row = 0; file_row < rec->height; ++file_row) {
        read_exactly(d, buffer.data(), static_cast<int>(row_bytes));
        const int y = rows.image_row(file_row);
        uint8_t* out = y_adr(d, y);
        uint8_t* out_alpha = rec->bits > 8 ? alpha_y_adr(d, y) : nullptr;
        const uint8_t* in = buffer.data();
        switch (rec->bits) {
        case 1:
        case 2:
        case 4: {
            const int per_byte = 8 / rec->bits;
            const int value_mask = (1 << rec->bits) - 1;
            for (int x = 0; x < width; ++x) {
                const int shift = 8 - rec->bits * (x % per_byte + 1);
                out[x] = static_cast<uint8_t>((in[x / per_byte] >> shift) & value_mask);
            }
            break;
        }
        case 8:
            std::memcpy(out, in, static_cast<size_t>(width));
            break;
        case 24:
            std::memcpy(out, in, static_cast<size_t>(width) * 3);
            break;
        case 16:
            for (int x = 0; x < width; ++x, out += 3) {
                const uint32_t v = in[2 * x] | in[2 * x + 1] << 8;
                uint8_t a = 0;
                if (rec->compression == kBiRgb) {
                    out[0] = static_cast<uint8_t>(v << 3);
                    out[1] = static_cast<uint8_t>((v >> 2) & 0xF8);
                    out[2] = static_cast<uint8_t>((v >> 7) & 0xF8);
                    a = (v & 0x8000) ? 255 : 0;
                } else if (rec->compression == kBiR565) {
                    out[0] = static_cast<uint8_t>(v << 3);
                    out[1] = static_cast<uint8_t>((v >> 3) & 0xFC);
                    out[2] = static_cast<uint8_t>((v >> 8) & 0xF8);
                } else {
                    out[0] = blue.value(v);
                    out[1] = green.value(v);
                    out[2] = red.value(v);
                    a = alpha.widened(v);
                }
                out_alpha[x] = a;
                any_alpha |= a;
            }
            break;
        case 32:
            if (rec->compression == kBiRgb) {
                for (int x = 0; x < width; ++x, out += 3, in += 4) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                    out_alpha[x] = in[3];
                    any_alpha |= in[3];
                }
            } else {
                for (int x = 0; x < width; ++x, out += 3, in += 4) {
                    const uint32_t v = in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
                    out[0] = blue.value(v);
                    out[1] = green.value(v);
                    out[2] = red.value(v);
                    out_alpha[x] = alpha.widened(v);
                    any_alpha |= out_alpha[x];
                }
            }
            break;
        default:
            error_abort(ZELERR_INVALID);
        }
        rows.done(file_row);
    }
    return any_alpha != 0;
}

// Run-length data: RLE8 (bytes), RLE4 (nibbles) and the 1-bit variant (the lowest bit of each nibble, with
// only end-of-line and literal escapes). The line buffer persists from row to row.
void read_rle(ZELDECODER_IMPL* d, const ZELDEC_BMP* rec) {
    const Rows rows{d, rec};
    const int width = rec->width;
    const bool rle8 = rec->compression == kBiRle8;
    const bool rle1 = rec->bits == 1;
    const int value_mask = rle1 ? 1 : 0xFF;
    uint8_t* line = d->line;
    int x = 0;
    int file_row = 0;
    const auto clear_rest = [&] {
        if (x < width)
            std::memset(line + x, 0, static_cast<size_t>(width - x));
    };
    const auto store = [&] {
        put_line(d, rows.image_row(file_row));
        rows.done(file_row);
        ++file_row;
    };
    // Pixels of a run or literal: byte values, or nibbles high first.
    const auto pixel = [&](int byte, int i) {
        return rle8 ? byte : ((i & 1) ? byte & 0x0F : byte >> 4) & value_mask;
    };
    while (file_row < rec->height) {
        const int n = get_byte(d);
        const int value = get_byte(d);
        if (n > 0) {
            for (int i = 0; i < n && x < width; ++i)
                line[x++] = static_cast<uint8_t>(pixel(value, i));
            continue;
        }
        if (value == 0) { // end of line
            clear_rest();
            store();
            x = 0;
            continue;
        }
        if (!rle1 && value == 1) { // end of bitmap
            store();
            return;
        }
        if (!rle1 && value == 2) { // delta
            const int dx = get_byte(d);
            const int dy = get_byte(d);
            const int stop = std::min(width, x + dx);
            if (stop > x)
                std::memset(line + x, 0, static_cast<size_t>(stop - x));
            x = stop;
            if (!rle8 && file_row == rec->height - 1)
                continue; // RLE4 ignores vertical moves on the last row
            for (int k = 0; k < dy && file_row < rec->height; ++k) {
                clear_rest();
                store();
                std::memset(line, 0, static_cast<size_t>(x));
            }
            continue;
        }
        // A literal run of `value` pixels, padded to an even number of bytes.
        const int bytes = rle8 ? value : (value + 1) / 2;
        uint8_t data[256];
        read_exactly(d, data, bytes + (bytes & 1));
        for (int i = 0; i < value && x < width; ++i)
            line[x++] = static_cast<uint8_t>(rle8 ? data[i] : pixel(data[i / 2], i));
    }
}

// Which alpha the layer gets (parameters 102 and 103), after the pixels.
void decide_alpha(ZELDECODER_IMPL* d, const ZELDEC_BMP* rec, int entries, bool palette_alpha_set,
                  bool any_alpha) {
    if (rec->raw_alpha)
        return;
    bool keep = false;
    if (rec->bits <= 8) {
        keep = rec->index_rule == 1 ||
               (rec->index_rule == 2 && !rec->three_byte_palette && entries >= 1 && palette_alpha_set);
    } else {
        const bool can_carry = rec->bits == 32 || (rec->compression == kBiBitfields && rec->masks[3] != 0) ||
                               (rec->bits == 16 && rec->compression == kBiRgb);
        keep = can_carry && (rec->direct_rule == 1 || (rec->direct_rule == 2 && any_alpha));
    }
    if (!keep)
        reset_alpha(d);
}

void decode(ZELDECODER_IMPL* d, ZELDEC_BMP* rec) {
    load_header(d, rec);
    int entries = 0;
    bool palette_alpha_set = false;
    if (rec->bits <= 8) {
        // The palette ends where the pixel data starts: a shorter palette than the header implies is read as
        // it is (its missing entries black), not filled up with pixel bytes.
        const int entry_size = rec->three_byte_palette ? 3 : 4;
        const int64_t room = (int64_t{rec->pixel_offset} - rdpos_get(d)) / entry_size;
        entries = static_cast<int>(std::clamp<int64_t>(room, 0, palette_entries(rec)));
        if (entries == 0)
            error_abort(ZELERR_MALFORMED);
        get_rgb(d, entries, true, !rec->three_byte_palette);
        for (int i = 0; i < entries && !rec->three_byte_palette; ++i)
            palette_alpha_set = palette_alpha_set || d->alpha_table[static_cast<size_t>(i)] != 0;
    } else if ((rec->bits == 16 || rec->bits == 32) && rec->compression == kBiBitfields &&
               rec->header_size == 40) {
        read_masks(d, rec, 3); // get_rgb_mask
    }
    // Pixel data that overlaps the headers or the palette is not a bitmap but a reading of other bytes.
    if (rec->pixel_offset < rdpos_get(d))
        error_abort(ZELERR_MALFORMED);
    rdpos_set(d, rec->pixel_offset);
    bool any_alpha = false;
    if (rec->compression == kBiRle8 || rec->compression == kBiRle4)
        read_rle(d, rec);
    else
        any_alpha = read_plain(d, rec);
    if (rec->bits <= 8)
        cover_stray_indexes(d);
    decide_alpha(d, rec, entries, palette_alpha_set, any_alpha);
    call_singleimage_layercallback(d, 0);
    // The decision was for this delivery only: a further execute allocates its alpha image from the
    // declaration again, decodes into it and decides anew.
    set_alpha(d, 1);
}

} // namespace

void zel_decode_bmp(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0)
        return;
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_BMP)))
            error_abort(ZELERR_MEMORY);
        ZELDEC_BMP* rec = record(d);
        rec->index_rule = 2;
        rec->direct_rule = 2;
        load_header(d, rec);
        return;
    }
    decode(d, record(d));
}

int zeldec_setparam_bmp(ZELDECODER_IMPL* d, unsigned type, long a, long) {
    auto* rec = static_cast<ZELDEC_BMP*>(d->work);
    if (d->format.id != ZELFMT_BMP || d->format.decode != zel_decode_bmp || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELDECPARAM_BMP_RAW_ALPHA:
        rec->raw_alpha = a != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_BMP_INDEX_ALPHA:
    case ZELDECPARAM_BMP_DIRECT_ALPHA:
        if (a < 0 || a > 2)
            return ZELERR_BADARG;
        (type == ZELDECPARAM_BMP_INDEX_ALPHA ? rec->index_rule : rec->direct_rule) = static_cast<int>(a);
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

// The BMP writer: index-colour layers as 1-, 4- or 8-bit bitmaps, optionally run-length coded (RLE4, RLE8)
// with a transparent index that is skipped by delta escapes; 24-bit layers in one of eleven pixel layouts.
#include "imagecodec/encoder/encoder_formats.h"

#include <algorithm>
#include <vector>

namespace zel {

namespace {

// The compression codes of the BMP info header: uncompressed, RLE8, RLE4 and bit fields.
constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;
constexpr unsigned kFileHeaderSize = 14;
constexpr unsigned kInfoHeaderSize = 40;
constexpr unsigned kInfoHeaderWithMasksSize = 56;
// The file size sits right after "BM"; the image size sits 20 bytes into the info header (14 + 20
// = 34). Both are patched after run-length rows are written.
constexpr unsigned kFileSizeAt = 2;
constexpr unsigned kImageSizeAt = 34;

// The writer's work record (plain data in zelMemAlloc memory).
struct ZELENC_BMP {
    // Read only by encode_index; when it is set, index rows are run-length coded.
    bool rle;          // 101
    // Ranges from 0 to 2. A value of 0 passes 1 to put_rgb and the others pass 2; a value of 1
    // also sets has_alpha.
    int palette_alpha; // 102
    // Values 0 to 4 index kLayouts. A value of 5 gives 32 bits when the encoder has alpha and 24
    // otherwise. A value of 6 leaves the choice to bitfields.
    int layout;        // 103
    // Values 1 to 5 index kBitfieldLayouts and take precedence over layout.
    int bitfields;     // 104, 0: none chosen
    // Read only by run-length rows; uncompressed index rows ignore it.
    int transparent;   // 105, -1: none
};

// Aborts with ZELERR_INVALID rather than returning null, so callers can dereference the result
// directly.
ZELENC_BMP* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_BMP*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

// One pixel layout of 24-bit layers.
struct Layout {
    int bits;
    uint32_t compression;
    unsigned info_size;
    int mask_count; // masks after a 40-byte header, or inside the 56-byte one
    uint32_t masks[4];
    // The result's low bits/8 bytes are written least significant byte first by encode_direct.
    uint32_t (*pixel)(uint8_t b, uint8_t g, uint8_t r, uint8_t a);
};

uint32_t bgr(uint8_t b, uint8_t g, uint8_t r, uint8_t) {
    return b | g << 8 | r << 16;
}
uint32_t bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    return b | g << 8 | r << 16 | static_cast<uint32_t>(a) << 24;
}
// Example: r=255, g=128, b=0 gives 31<<10 | 16<<5 = 0x7E00. a555 and p1555 both set bit 15 exactly
// when a is 128 or more.
uint32_t x555(uint8_t b, uint8_t g, uint8_t r, uint8_t) {
    return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
}
uint32_t a555(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    return x555(b, g, r, a) | (a >= 128 ? 0x8000 : 0);
}
uint32_t p565(uint8_t b, uint8_t g, uint8_t r, uint8_t) {
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
}
uint32_t p1555(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    return x555(b, g, r, a) | (a >> 7) << 15;
}
uint32_t p4444(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    // Alpha takes the top nibble. Example: a=0xFF, r=0x80, g=0x40, b=0x20 gives 0xF842.
    return ((a & 0xF0) | r >> 4) << 8 | (g & 0xF0) | b >> 4;
}

// Indexed by layout 0 to 4. Layout 2 writes its three masks after a 40-byte header, so its pixels
// start at 14 + 40 + 12 = 66.
constexpr Layout kBgr{24, kBiRgb, kInfoHeaderSize, 0, {}, bgr};
constexpr Layout kLayouts[] = {
    kBgr,                                                                      // 103 = 0
    {16, kBiRgb, kInfoHeaderSize, 0, {}, x555},                                // 1
    {16, kBiBitfields, kInfoHeaderSize, 3, {0xF800, 0x07E0, 0x001F, 0}, p565}, // 2
    {16, kBiRgb, kInfoHeaderSize, 0, {}, a555},                                // 3
    {32, kBiRgb, kInfoHeaderSize, 0, {}, bgra},                                // 4
};
// These use the 56-byte header, whose last 16 bytes are the four masks, so pixels start at 70.
constexpr Layout kBitfieldLayouts[] = {
    kBgr, // 104 = 0 is not a bit-field layout
    {16, kBiBitfields, kInfoHeaderWithMasksSize, 4, {0xF800, 0x07E0, 0x001F, 0}, p565},
    {16, kBiBitfields, kInfoHeaderWithMasksSize, 4, {0x7C00, 0x03E0, 0x001F, 0x8000}, p1555},
    {16, kBiBitfields, kInfoHeaderWithMasksSize, 4, {0x0F00, 0x00F0, 0x000F, 0xF000}, p4444},
    {32, kBiBitfields, kInfoHeaderWithMasksSize, 4, {0xFF0000, 0xFF00, 0xFF, 0}, bgr},
    {32, kBiBitfields, kInfoHeaderWithMasksSize, 4, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, bgra},
};

// A bit-field choice wins over layout. An out-of-range layout falls back to 24-bit BGR.
Layout direct_layout(const ZELENCODER_IMPL* e, const ZELENC_BMP& rec) {
    if (rec.bitfields >= 1 && rec.bitfields <= 5)
        return kBitfieldLayouts[rec.bitfields];
    if (rec.layout == 5)
        return e->has_alpha ? kLayouts[4] : kBgr;
    if (rec.layout >= 0 && rec.layout <= 4)
        return kLayouts[rec.layout];
    return kBgr; // 6 without a bit-field choice
}

// Rows are padded to 4 bytes. Width 5 at 4 bits gives (20+31)/32*4 = 4; width 10 at 24 bits gives
// 32. The 64-bit product keeps wide rows from wrapping before the division.
uint32_t stride_of(int width, int bits) {
    return static_cast<uint32_t>((uint64_t{static_cast<unsigned>(width)} * bits + 31) / 32 * 4);
}

// Rows of a run-length coded index image. Pixels are the low 4 bits (RLE4) or the byte (RLE8); pixels of
// the transparent index t (when t >= 0) are skipped with delta escapes.
class RleRow {
public:
    RleRow(ZELENCODER_IMPL* e, const uint8_t* row, int width, bool four, int t)
        : e_(e), p_(row), n_(width), four_(four), t_(t) {}

    // Each helper returns how many pixels it coded, so i moves past exactly those pixels. The row
    // ends with the 0,0 end-of-line escape.
    void write() {
        int i = 0;
        while (i < n_) {
            if (t_ >= 0 && px(i) == t_)
                i += skip(i);
            else if (four_)
                i += four_bit(i);
            else
                i += eight_bit(i);
        }
        put_byte(e_, 0);
        put_byte(e_, 0);
    }

private:
    // In RLE4 each source byte still holds one index, and only its low nibble is used.
    int px(int i) const { return four_ ? p_[i] & 0x0F : p_[i]; }
    bool has(int i) const { return i < n_; }
    // Literal stretches end before a transparent pixel so that skip can take it over.
    bool stop_before(int j) const { return t_ >= 0 && px(j) == t_; }
    // Pixels i..i+len-1 alternate between two values (a run of one value counts too).
    bool alternating(int i, int len) const {
        // Sequences such as 3,5,3,5 and 4,4,4,4 pass. The check fails when the pattern would run
        // past the row.
        if (!has(i + len - 1))
            return false;
        for (int k = 2; k < len; ++k) {
            if (px(i + k) != px(i + k - 2))
                return false;
        }
        return true;
    }

    // The escape 0,2,dx,dy moves right by n pixels with dy set to 0. Gaps longer than 255 pixels
    // take several escapes.
    int skip(int i) {
        int n = 1;
        while (n < 255 && has(i + n) && px(i + n) == t_)
            ++n;
        const uint8_t delta[] = {0, 2, static_cast<uint8_t>(n), 0};
        put_write(e_, delta, 4);
        return n;
    }

    int eight_bit(int i) { // put_rle8
        // A run of 2 to 255 equal pixels is written as a count byte followed by the index.
        if (has(i + 1) && px(i + 1) == px(i)) {
            int n = 2;
            while (n < 255 && has(i + n) && px(i + n) == px(i))
                ++n;
            put_byte(e_, n);
            put_byte(e_, px(i));
            return n;
        }
        // The literal stretch ends at the row's end, at 255 pixels, at a transparent pixel, at a
        // run of three right after the first pixel, or at any run of four. Example row
        // 1,2,5,5,5,5: with k=2 at j=2 the four 5s stop it.
        int k = 1;
        for (int j = i + 1;; ++j, ++k) {
            if (!has(j) || k == 255 || stop_before(j))
                break;
            if (k == 1 && has(j + 2) && px(j) == px(j + 1) && px(j + 1) == px(j + 2))
                break;
            if (has(j + 3) && px(j) == px(j + 1) && px(j) == px(j + 2) && px(j) == px(j + 3))
                break;
        }
        // Absolute mode needs a count of at least 3, because counts 0 to 2 after a zero byte are
        // escapes. One or two pixels therefore go as runs of one; the example above writes
        // 1,1,1,2.
        if (k <= 2) {
            for (int m = 0; m < k; ++m) {
                put_byte(e_, 1);
                put_byte(e_, px(i + m));
            }
            return k;
        }
        // Absolute mode is 0,k followed by the indexes, padded to an even length. For k=3 that is
        // 0,3,a,b,c,0.
        put_byte(e_, 0);
        put_byte(e_, k);
        for (int m = 0; m < k; ++m)
            put_byte(e_, px(i + m));
        if (k & 1)
            put_byte(e_, 0);
        return k;
    }

    int four_bit(int i) { // put_rle4
        // An RLE4 run repeats two nibbles alternately. px(i) is already known not to be
        // transparent, so only px(i+1) is checked here.
        const bool pair_run = alternating(i, 4) && !(t_ >= 0 && px(i + 1) == t_);
        if (pair_run) {
            // The run grows by pairs up to 254 pixels, then takes one more pixel that matches the
            // first, so n is at most 255 and may be odd.
            int n = 4;
            while (n + 2 <= 254 && has(i + n + 1) && px(i + n) == px(i) && px(i + n + 1) == px(i + 1))
                n += 2;
            if (has(i + n) && px(i + n) == px(i))
                ++n;
            put_byte(e_, n);
            put_byte(e_, px(i) << 4 | px(i + 1));
            return n;
        }
        // The literal stretch ends where an alternating pattern of 8 pixels begins, or of 6 while
        // k is 2 or less, unless that pattern holds the transparent index.
        int k = 1;
        for (int j = i + 1;; ++j, ++k) {
            if (!has(j) || k == 255 || stop_before(j))
                break;
            if (k <= 2 && alternating(j, 6) && no_transparent(j, 6))
                break;
            if (alternating(j, 8) && no_transparent(j, 8))
                break;
        }
        // One or two pixels, or three shaped a,b,a, fit a run byte; an unused low nibble is 0.
        // Longer stretches use absolute mode with (k+1)/2 bytes, padded to an even count. For k=5
        // that is 0,5,ab,cd,e0,0.
        if (k == 1) {
            put_byte(e_, 1);
            put_byte(e_, px(i) << 4);
        } else if (k == 2) {
            put_byte(e_, 2);
            put_byte(e_, px(i) << 4 | px(i + 1));
        } else if (k == 3 && px(i) == px(i + 2)) {
            put_byte(e_, 3);
            put_byte(e_, px(i) << 4 | px(i + 1));
        } else {
            put_byte(e_, 0);
            put_byte(e_, k);
            const int bytes = (k + 1) / 2;
            for (int m = 0; m < bytes; ++m)
                put_byte(e_, px(i + 2 * m) << 4 | (2 * m + 1 < k ? px(i + 2 * m + 1) : 0));
            if (bytes & 1)
                put_byte(e_, 0);
        }
        return k;
    }

    // A pattern that would become a run must not hold the transparent index (it is skipped instead).
    bool no_transparent(int j, int len) const {
        if (t_ < 0)
            return true;
        for (int k = 0; k < len; ++k) {
            if (px(j + k) == t_)
                return false;
        }
        return true;
    }

    ZELENCODER_IMPL* e_;
    const uint8_t* p_;
    int n_;
    bool four_;
    int t_;
};

// The file size is pixel_offset + image_size. Run-length output patches it afterwards.
void write_file_header(ZELENCODER_IMPL* e, uint32_t pixel_offset, uint32_t image_size) {
    put_byte(e, 'B');
    put_byte(e, 'M');
    put_long(e, pixel_offset + image_size);
    put_word(e, 0);
    put_word(e, 0);
    put_long(e, pixel_offset);
}

// This writes 40 bytes. A 56-byte header gets its last 16 bytes from the mask longs written
// straight after.
void write_info_header(ZELENCODER_IMPL* e, unsigned size, int bits, uint32_t compression, uint32_t image_size,
                       uint32_t colours_used) {
    put_long(e, size);
    put_long(e, static_cast<unsigned>(e->width));
    put_long(e, static_cast<unsigned>(e->height)); // positive: bottom-up
    put_word(e, 1);
    put_word(e, static_cast<unsigned short>(bits));
    put_long(e, compression);
    put_long(e, image_size);
    put_long(e, 0);
    put_long(e, 0);
    put_long(e, colours_used);
    put_long(e, 0);
}

void encode_index(ZELENCODER_IMPL* e, const ZELENC_BMP& rec) {
    const int n = e->colours;
    // Examples: n=2 without rle gives 1 bit; with rle it gives 4 bits, since run-length coding has
    // no 1-bit form; n=17 gives 8 bits.
    const int bits = (n <= 2 && !rec.rle) ? 1 : n <= 16 ? 4 : 8;
    const bool rle = rec.rle && bits != 1;
    const uint32_t compression = !rle ? kBiRgb : bits == 4 ? kBiRle4 : kBiRle8;
    // A value of 0 means a full palette: n=16 at 4 bits gives 0, and n=5 gives 5. Palette entries
    // take 4 bytes each, so n=256 puts the pixels at 1078.
    const uint32_t colours_used = n == (1 << bits) ? 0 : static_cast<uint32_t>(n);
    const uint32_t stride = stride_of(e->width, bits);
    const uint32_t pixel_offset = kFileHeaderSize + kInfoHeaderSize + 4u * static_cast<uint32_t>(n);
    // For run-length rows this is only the uncompressed size. The real value is written at the
    // end.
    const uint32_t image_size = stride * static_cast<uint32_t>(e->height);
    const unsigned start = wrpos_get(e);
    write_file_header(e, pixel_offset, image_size);
    write_info_header(e, kInfoHeaderSize, bits, compression, image_size, colours_used);
    if (rec.palette_alpha == 1)
        e->has_alpha = true; // the per-index values, opaque or not
    put_rgb(e, n, true, rec.palette_alpha == 0 ? 1 : 2);

    std::vector<uint8_t> packed(stride);
    for (int file_row = 0; file_row < e->height; ++file_row) {
        // Positive height means bottom-up storage, so the first file row is the image's last row.
        const uint8_t* row = y_adr(e, e->height - 1 - file_row);
        if (rle) {
            RleRow(e, row, e->width, bits == 4, rec.transparent).write();
        } else if (bits == 8) {
            put_write(e, row, e->width);
            for (uint32_t k = static_cast<uint32_t>(e->width); k < stride; ++k)
                put_byte(e, 0);
        } else {
            // At 1 bit the leftmost pixel takes the high bit (x=3 goes to bit 4 of byte 0). At 4
            // bits the leftmost pixel takes the high nibble. Zeros fill the rest of the stride.
            std::fill(packed.begin(), packed.end(), 0);
            for (int x = 0; x < e->width; ++x) {
                if (bits == 1)
                    packed[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>((row[x] & 1) << (7 - x % 8));
                else
                    packed[static_cast<size_t>(x / 2)] |=
                        static_cast<uint8_t>((row[x] & 0x0F) << (x & 1 ? 0 : 4));
            }
            put_write(e, packed.data(), static_cast<int>(stride));
        }
        do_progress(e->progress, static_cast<unsigned>(file_row + 1), static_cast<unsigned>(e->height));
    }
    // The 0,1 end-of-bitmap escape is written here. The patches are relative to start, so they
    // hold wherever the file begins, and the position is then returned to the end.
    if (rle) {
        put_byte(e, 0);
        put_byte(e, 1);
        // The sizes are known only now.
        const unsigned end = wrpos_get(e);
        wrpos_set(e, start + kFileSizeAt);
        put_long(e, end - start);
        wrpos_set(e, start + kImageSizeAt);
        put_long(e, end - start - pixel_offset);
        wrpos_set(e, end);
    }
}

void encode_direct(ZELENCODER_IMPL* e, const ZELENC_BMP& rec) {
    const Layout layout = direct_layout(e, rec);
    const uint32_t stride = stride_of(e->width, layout.bits);
    const uint64_t image_size = uint64_t{stride} * static_cast<uint32_t>(e->height);
    // Masks are counted after the header only for the 40-byte header; in the 56-byte header they
    // are part of it.
    const unsigned masks_after = layout.info_size == kInfoHeaderSize ? 4u * layout.mask_count : 0;
    const uint32_t pixel_offset = kFileHeaderSize + layout.info_size + masks_after;
    // The header's size fields are 32-bit, so larger files are refused.
    if (image_size + pixel_offset > UINT32_MAX)
        error_abort(ZELERR_UNSUPPORTED);
    write_file_header(e, pixel_offset, static_cast<uint32_t>(image_size));
    write_info_header(e, layout.info_size, layout.bits, layout.compression, static_cast<uint32_t>(image_size),
                      0);
    for (int i = 0; i < layout.mask_count; ++i)
        put_long(e, layout.masks[i]);

    const auto default_alpha = static_cast<uint8_t>(e->default_alpha);
    // Bytes past each row's pixels are never written, so the padding stays as the zeros from
    // construction.
    std::vector<uint8_t> out(stride);
    for (int file_row = 0; file_row < e->height; ++file_row) {
        const int y = e->height - 1 - file_row;
        const uint8_t* row = y_adr(e, y);
        const uint8_t* alpha = alpha_y_adr(e, y);
        uint8_t* o = out.data();
        // 24-bit BGR rows are copied unchanged. The 32-bit bit-field layout also uses bgr but
        // takes the per-pixel path, which writes a zero fourth byte.
        if (layout.pixel == bgr && layout.bits == 24) {
            std::copy(row, row + 3 * e->width, o);
        } else {
            const int bytes = layout.bits / 8;
            for (int x = 0; x < e->width; ++x, row += 3, o += bytes) {
                // When there is no alpha row, default_alpha is used for every pixel.
                const uint32_t v = layout.pixel(row[0], row[1], row[2], alpha ? alpha[x] : default_alpha);
                for (int k = 0; k < bytes; ++k)
                    o[k] = static_cast<uint8_t>(v >> (8 * k));
            }
        }
        put_write(e, out.data(), static_cast<int>(stride));
        do_progress(e->progress, static_cast<unsigned>(file_row + 1), static_cast<unsigned>(e->height));
    }
}

} // namespace

void zel_encode_bmp(ZELENCODER_IMPL* e, int mode) {
    // A negative mode does nothing.
    if (mode < 0)
        return;
    // Mode 0 allocates the record and sets the defaults that the parameters can later change; any
    // other non-negative mode encodes.
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_BMP)))
            error_abort(ZELERR_MEMORY);
        ZELENC_BMP* rec = record(e);
        rec->palette_alpha = 2;
        rec->layout = 5;
        rec->transparent = -1;
        return;
    }
    ZELENC_BMP* rec = record(e);
    // BMP stores its multi-byte fields little-endian, so the byte order is set before any header
    // is written.
    set_byte_order(e, false);
    // Only 8-bit layers are coded as indexes; every other bit count takes the direct path, which
    // reads 3 bytes per pixel.
    if (e->bit_count == 8)
        encode_index(e, *rec);
    else
        encode_direct(e, *rec);
}

int zelenc_setparam_bmp(ZELENCODER_IMPL* e, unsigned type, long a, long) {
    auto* rec = static_cast<ZELENC_BMP*>(e->work);
    // Parameters are refused unless the BMP encoder is the active one and its record exists.
    if (e->format.id != ZELFMT_BMP || e->format.encode != zel_encode_bmp || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_BMP_RLE:
        rec->rle = a != 0;
        return ZELERR_SUCCESS;
    case ZELENCPARAM_BMP_PALETTE_ALPHA:
        if (a < 0 || a > 2)
            return ZELERR_BADARG;
        rec->palette_alpha = static_cast<int>(a);
        return ZELERR_SUCCESS;
    case ZELENCPARAM_BMP_LAYOUT:
        if (a < 0 || a > 6)
            return ZELERR_BADARG;
        rec->layout = static_cast<int>(a);
        // Choosing a layout drops any earlier bit-field choice.
        rec->bitfields = 0;
        return ZELERR_SUCCESS;
    case ZELENCPARAM_BMP_BITFIELDS: {
        // Bit fields are accepted only while layout is 6. Because direct_layout checks bitfields
        // first, the layout written here matters only for a=0, which returns to layout 5; another
        // choice needs layout 6 set again.
        if (a < 0 || a > 5 || rec->layout != 6)
            return ZELERR_BADARG;
        static constexpr int kLayoutAfter[] = {5, 2, 3, 3, 4, 4};
        rec->bitfields = static_cast<int>(a);
        rec->layout = kLayoutAfter[a];
        return ZELERR_SUCCESS;
    }
    case ZELENCPARAM_BMP_TRANSPARENT_INDEX:
        // The index is not checked against the palette size.
        if (a < -1 || a > 255)
            return ZELERR_BADARG;
        rec->transparent = static_cast<int>(a);
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

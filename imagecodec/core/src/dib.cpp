// Image blocks: allocation, layout, copies, fills and palette access.
#include "imagecodec/core/image_impl.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zel {

namespace {

// Palette entries are placed right after the header, and every offset here is measured from this
// size rather than from the block's biSize field.
constexpr uint64_t kHeaderSize = sizeof(BITMAPINFOHEADER);
// The biCompression value whose block carries three 4-byte masks after the palette, which
// bits_offset_of counts as 12 more bytes.
constexpr uint32_t kBitFields = 3;

// Rows are padded to whole 32-bit words: width 5 at 24 bits gives 120 bits, (120 + 31) / 32 = 4
// words, so 16 bytes. Zero width or depth gives 0.
uint64_t stride_of(int64_t width, unsigned bit_count) {
    if (width <= 0 || bit_count == 0)
        return 0;
    return (static_cast<uint64_t>(width) * bit_count + 31) / 32 * 4;
}

// Depths above 8 have no palette. Otherwise biClrUsed counts only when it is nonzero and below the
// full 2^bits. For 8 bits, biClrUsed 16 gives 16, while 0 or 300 give 256.
int palette_count_of(const BITMAPINFOHEADER& h) {
    if (h.biBitCount > 8)
        return 0;
    const uint32_t full = 1u << h.biBitCount;
    return static_cast<int>(h.biClrUsed != 0 && h.biClrUsed < full ? h.biClrUsed : full);
}

// Pixel data follows the header, 4 bytes per palette entry and any masks. An 8-bit block with a
// full palette starts its pixels 1024 bytes after the header.
uint64_t bits_offset_of(const BITMAPINFOHEADER& h) {
    return kHeaderSize + 4 * static_cast<uint64_t>(palette_count_of(h)) +
           (h.biCompression == kBitFields ? 12 : 0);
}

// Only whole-byte depths can be copied or filled byte-wise. A 0 marks every other depth, and
// callers refuse it.
int bytes_per_pixel(int bit_count) {
    switch (bit_count) {
    case 8:
        return 1;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 0;
    }
}

RGBQUAD* palette_of(BITMAPINFO* image) {
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<uint8_t*>(image) + kHeaderSize);
}
const RGBQUAD* palette_of(const BITMAPINFO* image) {
    return reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(image) + kHeaderSize);
}

// Row y from the top; the caller has checked y against the layout.
uint8_t* row_of(BITMAPINFO* image, const DibLayout& l, int y) {
    // Rows are stored bottom-up, so row y from the top sits at stored index height - 1 - y. In a
    // 10-row block, y = 0 is stored row 9.
    return reinterpret_cast<uint8_t*>(image) + l.bits_offset +
           static_cast<uint64_t>(l.height - 1 - y) * l.stride;
}
const uint8_t* row_of(const BITMAPINFO* image, const DibLayout& l, int y) {
    return reinterpret_cast<const uint8_t*>(image) + l.bits_offset +
           static_cast<uint64_t>(l.height - 1 - y) * l.stride;
}

// Size is left out because it follows from the fields compared.
bool same_geometry(const DibLayout& a, const DibLayout& b) {
    return a.width == b.width && a.height == b.height && a.bit_count == b.bit_count &&
           a.palette_count == b.palette_count && a.stride == b.stride && a.bits_offset == b.bits_offset;
}

} // namespace

// Fills l from the header and refuses null, non-positive sizes and depths of 0 or over 32. The
// total is summed in 64 bits and must fit in 32. On that last failure l is still filled but false
// is returned.
bool dib_layout(const BITMAPINFO* image, DibLayout& l) {
    if (!image)
        return false;
    const BITMAPINFOHEADER& h = image->bmiHeader;
    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biBitCount == 0 || h.biBitCount > 32)
        return false;
    l.width = h.biWidth;
    l.height = h.biHeight;
    l.bit_count = h.biBitCount;
    l.palette_count = palette_count_of(h);
    l.stride = stride_of(h.biWidth, h.biBitCount);
    l.bits_offset = bits_offset_of(h);
    l.size = l.bits_offset + l.stride * static_cast<uint64_t>(h.biHeight);
    return l.size <= UINT32_MAX;
}

// Null raises ZELERR_INVALID instead of answering a value; the header is not otherwise checked.
int img_x_size(const BITMAPINFO* image) {
    if (!image)
        error_abort(ZELERR_INVALID);
    return image->bmiHeader.biWidth;
}

int img_y_size(const BITMAPINFO* image) {
    if (!image)
        error_abort(ZELERR_INVALID);
    return image->bmiHeader.biHeight;
}

int img_c_size(const BITMAPINFO* image) {
    if (!image)
        error_abort(ZELERR_INVALID);
    return image->bmiHeader.biBitCount;
}

// Only 8-, 24- and 32-bit blocks have a line size here; other depths raise, as a bad layout does.
int img_linesize(const BITMAPINFO* image) {
    DibLayout l;
    if (!dib_layout(image, l) || bytes_per_pixel(l.bit_count) == 0)
        error_abort(ZELERR_INVALID);
    return static_cast<int>(l.stride);
}

// y is unsigned, so a negative row passed in becomes huge and fails the height check.
uint8_t* img_y_adr(BITMAPINFO* image, unsigned y) {
    DibLayout l;
    if (!dib_layout(image, l) || y >= static_cast<unsigned>(l.height))
        error_abort(ZELERR_INVALID);
    return row_of(image, l, static_cast<int>(y));
}

// Only as many entries as both palettes hold are copied. A 16-entry source into a 256-entry target
// leaves entries 16 to 255 as they were, and a direct-colour block (count 0) copies nothing.
void img_copypal(BITMAPINFO* dst, const BITMAPINFO* src) {
    if (!dst || !src)
        error_abort(ZELERR_INVALID);
    const int n = std::min(palette_count_of(src->bmiHeader), palette_count_of(dst->bmiHeader));
    std::memcpy(palette_of(dst), palette_of(src), 4 * static_cast<size_t>(n));
}

// Expands an 8-bit index block to a new 24-bit block through its palette, writing blue, green, red
// per pixel. Other depths or a failed allocation answer null.
BITMAPINFO* bmp_conv24(const BITMAPINFO* image) {
    DibLayout l;
    if (!dib_layout(image, l) || l.bit_count != 8)
        return nullptr;
    BITMAPINFO* out = zelDIBAlloc(l.width, l.height, 24, 0);
    if (!out)
        return nullptr;
    DibLayout lo;
    // The result is not checked: the block just allocated has a valid layout.
    dib_layout(out, lo);
    const RGBQUAD* pal = palette_of(image);
    for (int y = 0; y < l.height; ++y) {
        const uint8_t* s = row_of(image, l, y);
        uint8_t* d = row_of(out, lo, y);
        for (int x = 0; x < l.width; ++x, d += 3) {
            // An index past the palette shows black, never a byte beyond the palette.
            if (s[x] < l.palette_count) {
                d[0] = pal[s[x]].rgbBlue;
                d[1] = pal[s[x]].rgbGreen;
                d[2] = pal[s[x]].rgbRed;
            }
        }
    }
    return out;
}

// Writes into the 8-bit plane out the alpha of each index pixel of image, read from the blue
// channel of table's palette. Table must be 16x16 at 8 bits, the shape zelDIBAllocAlpha makes.
// Mismatched sizes or depths leave out untouched without any report. Indexes beyond the table's
// palette get 255.
void set_conv_alpha(BITMAPINFO* out, const BITMAPINFO* image, const BITMAPINFO* table) {
    DibLayout lo, li, lt;
    if (!dib_layout(out, lo) || !dib_layout(image, li) || !dib_layout(table, lt))
        return;
    if (lo.bit_count != 8 || li.bit_count != 8 || lo.width != li.width || lo.height != li.height)
        return;
    if (lt.bit_count != 8 || lt.width != 16 || lt.height != 16)
        return;
    const RGBQUAD* pal = palette_of(table);
    for (int y = 0; y < li.height; ++y) {
        const uint8_t* s = row_of(image, li, y);
        uint8_t* d = row_of(out, lo, y);
        for (int x = 0; x < li.width; ++x)
            d[x] = s[x] < lt.palette_count ? pal[s[x]].rgbBlue : 255;
    }
}

// Answers 0 for an unusable image or table and -1 when there is nothing to merge. It answers 1
// after moving every pixel whose table entry is all zero onto the first such entry. For example,
// if entries 3, 7 and 9 are zero, pixels 7 and 9 become 3.
int DIBAlphaZeroIntegrate(BITMAPINFO* image, const BITMAPINFO* table) {
    DibLayout li;
    if (!image || !table || !zelDIBIsIndexColor(image) || !dib_layout(image, li) || li.bit_count != 8)
        return 0;
    const int count = std::min(li.palette_count, palette_count_of(table->bmiHeader));
    // No entries shared between the image and the table.
    if (count == 0)
        return -1;
    const RGBQUAD* pal = palette_of(table);
    // Indexed by a byte, so all 256 values are in range; entries at or past count stay false.
    bool transparent[256] = {};
    int first = -1;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        if (pal[i].rgbBlue == 0 && pal[i].rgbGreen == 0 && pal[i].rgbRed == 0) {
            transparent[i] = true;
            if (first < 0)
                first = i;
            ++found;
        }
    }
    // A single zero entry leaves nothing to merge.
    if (found <= 1)
        return -1;
    for (int y = 0; y < li.height; ++y) {
        uint8_t* row = row_of(image, li, y);
        for (int x = 0; x < li.width; ++x) {
            if (transparent[row[x]])
                row[x] = static_cast<uint8_t>(first);
        }
    }
    return 1;
}

} // namespace zel

using namespace zel;

extern "C" {

// Depths up to 8 are always stored as 8 bits, with a palette sized from bits and colours; every
// other depth becomes 24 bits. Bits 4 with colours 0 gives 16 entries. Bits 1 with colours 1 gives
// min(1, 2) = 1, raised to the floor of 2, and colours of 256 or more take the full 2^bits.
BITMAPINFO* zelDIBAlloc(int width, int height, unsigned bits, unsigned colours) {
    if (width <= 0 || height <= 0)
        return nullptr;
    unsigned bit_count = 24;
    unsigned palette = 0;
    if (bits <= 8) {
        bit_count = 8;
        const unsigned full = 1u << bits;
        palette = (colours == 0 || colours >= 256) ? full : std::min(colours, full);
        palette = std::max(palette, 2u);
    }
    const uint64_t stride = stride_of(width, bit_count);
    // Summed in 64 bits so that oversized blocks are refused rather than wrapped: 65536 x 65536 at
    // 24 bits needs about 12.9e9 bytes and answers null.
    const uint64_t size = kHeaderSize + 4 * uint64_t{palette} + stride * static_cast<uint64_t>(height);
    if (size > UINT32_MAX)
        return nullptr;
    auto* image = static_cast<BITMAPINFO*>(zelalloc(static_cast<size_t>(size)));
    if (!image)
        return nullptr;
    BITMAPINFOHEADER& h = image->bmiHeader;
    h.biSize = static_cast<uint32_t>(kHeaderSize);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bit_count);
    h.biCompression = 0;
    h.biSizeImage = static_cast<uint32_t>(stride * static_cast<uint64_t>(height));
    // A full 256-entry palette is recorded as 0, which palette_count_of reads back as 256; smaller
    // counts are stored as they are.
    h.biClrUsed = palette == 256 ? 0 : palette;
    return image;
}

BITMAPINFO* zelDIBAllocAlpha(int width, int height, unsigned bits) {
    // Index images get the shared 16x16 table and width and height are ignored. Other depths get
    // an 8-bit plane of the given size.
    if (bits <= 8) {
        // The alpha table of an index image: pixel (x, y) holds y * 16 + x, so a painted table shows the
        // alpha of every index; its palette (the alphas) starts all transparent.
        BITMAPINFO* table = zelDIBAlloc(16, 16, 8, 256);
        if (!table)
            return nullptr;
        DibLayout l;
        // The result is not checked: the 16x16 block just made has a valid layout.
        dib_layout(table, l);
        for (int y = 0; y < 16; ++y) {
            uint8_t* row = row_of(table, l, y);
            for (int x = 0; x < 16; ++x)
                row[x] = static_cast<uint8_t>(y * 16 + x);
        }
        return table;
    }
    BITMAPINFO* alpha = zelDIBAlloc(width, height, 8, 256);
    if (!alpha)
        return nullptr;
    RGBQUAD* pal = palette_of(alpha);
    // Grey ramp in blue, green, red order, so each pixel value shows as its own level.
    for (int i = 0; i < 256; ++i)
        pal[i] = RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    return alpha;
}

uint8_t* zelDIBBits(BITMAPINFO* image) {
    if (!image)
        return nullptr;
    // Only null is checked; the offset comes straight from the header fields.
    return reinterpret_cast<uint8_t*>(image) + bits_offset_of(image->bmiHeader);
}

// Copies the header, then everything between header and pixels (palette and masks), then the
// pixels. Dst thus takes every header field of src, not only the ones the layout compares.
bool zelDIBCopy(BITMAPINFO* dst, const BITMAPINFO* src) {
    DibLayout ls, ld;
    if (!dib_layout(src, ls) || !dib_layout(dst, ld) || bytes_per_pixel(ls.bit_count) == 0)
        return false;
    // Copying into a block of another shape would write past it.
    if (!same_geometry(ls, ld))
        return false;
    std::memcpy(&dst->bmiHeader, &src->bmiHeader, sizeof(BITMAPINFOHEADER));
    std::memcpy(reinterpret_cast<uint8_t*>(dst) + kHeaderSize,
                reinterpret_cast<const uint8_t*>(src) + kHeaderSize,
                static_cast<size_t>(ls.bits_offset - kHeaderSize));
    std::memcpy(reinterpret_cast<uint8_t*>(dst) + ld.bits_offset,
                reinterpret_cast<const uint8_t*>(src) + ls.bits_offset,
                static_cast<size_t>(ls.stride * static_cast<uint64_t>(ls.height)));
    return true;
}

void zelDIBCopyPalette(BITMAPINFO* dst, const BITMAPINFO* src) {
    // Unlike img_copypal, null or direct-colour blocks are ignored instead of raising.
    if (!dst || !src || dst->bmiHeader.biBitCount > 8 || src->bmiHeader.biBitCount > 8)
        return;
    img_copypal(dst, src);
}

bool zelDIBCopyPartial(BITMAPINFO* dst, const BITMAPINFO* src, int x, int y) {
    DibLayout ls, ld;
    if (!dib_layout(src, ls) || !dib_layout(dst, ld))
        return false;
    const int bpp = bytes_per_pixel(ls.bit_count);
    if (bpp == 0 || ls.bit_count != ld.bit_count)
        return false;
    // Negative positions skip leading source columns or rows; the copy is clipped at dst's edges.
    const int64_t src_x = x < 0 ? -int64_t{x} : 0;
    const int64_t src_y = y < 0 ? -int64_t{y} : 0;
    const int64_t dst_x = std::max(x, 0);
    const int64_t dst_y = std::max(y, 0);
    const int64_t cols = std::min<int64_t>(ls.width - src_x, ld.width - dst_x);
    const int64_t rows = std::min<int64_t>(ls.height - src_y, ld.height - dst_y);
    for (int64_t r = 0; r < rows && cols > 0; ++r) {
        std::memcpy(row_of(dst, ld, static_cast<int>(dst_y + r)) + dst_x * bpp,
                    row_of(src, ls, static_cast<int>(src_y + r)) + src_x * bpp,
                    static_cast<size_t>(cols * bpp));
    }
    // True is also answered when nothing overlapped and no row was copied.
    return true;
}

BITMAPINFO* zelDIBDuplicate(const BITMAPINFO* image) {
    DibLayout l;
    // Only 8- and 24-bit blocks are duplicated; 32-bit ones answer null.
    if (!dib_layout(image, l) || (l.bit_count != 8 && l.bit_count != 24))
        return nullptr;
    BITMAPINFO* copy = zelDIBAlloc(l.width, l.height, static_cast<unsigned>(l.bit_count),
                                   static_cast<unsigned>(l.palette_count));
    if (!copy)
        return nullptr;
    zelDIBCopyPalette(copy, image);
    DibLayout lc;
    dib_layout(copy, lc);
    std::memcpy(reinterpret_cast<uint8_t*>(copy) + lc.bits_offset,
                reinterpret_cast<const uint8_t*>(image) + l.bits_offset,
                static_cast<size_t>(l.stride * static_cast<uint64_t>(l.height)));
    return copy;
}

BITMAPINFO* zelDIBDuplicate2(const BITMAPINFO* image, bool to_direct) {
    // Index images asked for direct colour go through bmp_conv24; everything else is duplicated at
    // its own depth.
    if (to_direct && zelDIBIsIndexColor(image))
        return bmp_conv24(image);
    return zelDIBDuplicate(image);
}

bool zelDIBDuplicateWithAlpha(BITMAPINFO** out_image, BITMAPINFO** out_alpha, const BITMAPINFO* image,
                              const BITMAPINFO* alpha, bool to_direct) {
    // The outputs are cleared first, so every failure past here leaves them null. Results are
    // handed out through release() only after all steps succeeded.
    if (!image || !out_image)
        return false;
    *out_image = nullptr;
    if (alpha) {
        if (!out_alpha)
            return false;
        *out_alpha = nullptr;
    }
    DibHandle colour(zelDIBDuplicate2(image, to_direct));
    if (!colour)
        return false;
    DibHandle alpha_copy;
    if (alpha) {
        if (to_direct && zelDIBIsIndexColor(image)) {
            // The 24 steers zelDIBAllocAlpha to a full-size 8-bit plane, which set_conv_alpha then
            // fills from the index table.
            alpha_copy.reset(zelDIBAllocAlpha(image->bmiHeader.biWidth, image->bmiHeader.biHeight, 24));
            if (alpha_copy)
                set_conv_alpha(alpha_copy.get(), image, alpha);
        } else {
            alpha_copy.reset(zelDIBDuplicate(alpha));
        }
        if (!alpha_copy)
            return false;
        *out_alpha = alpha_copy.release();
    }
    *out_image = colour.release();
    return true;
}

bool zelDIBFillRectRGBA(BITMAPINFO* image, const ZELRECT* rect, uint8_t r, uint8_t g, uint8_t b,
                        const uint8_t* alpha) {
    DibLayout l;
    if (!dib_layout(image, l))
        return false;
    const int bpp = bytes_per_pixel(l.bit_count);
    if (bpp == 0)
        return false;
    // The whole image is filled when rect is null. Otherwise each edge is clamped into the image,
    // so left -5 and right 3 on width 10 fill columns 0 to 2.
    int left = 0, top = 0, right = l.width, bottom = l.height;
    if (rect) {
        left = std::clamp(rect->left, 0, l.width);
        right = std::clamp(rect->right, 0, l.width);
        top = std::clamp(rect->top, 0, l.height);
        bottom = std::clamp(rect->bottom, 0, l.height);
    }
    if (left >= right || top >= bottom)
        return false;
    // At 8 bits r is written as the index itself; the alpha byte is written only at 32 bits, and
    // 255 is used when no alpha is given.
    const uint8_t a = alpha ? *alpha : 255;
    for (int y = top; y < bottom; ++y) {
        uint8_t* p = row_of(image, l, y) + static_cast<size_t>(left) * bpp;
        for (int x = left; x < right; ++x, p += bpp) {
            if (bpp == 1) {
                p[0] = r;
            } else {
                p[0] = b;
                p[1] = g;
                p[2] = r;
                if (bpp == 4)
                    p[3] = a;
            }
        }
    }
    return true;
}

void zelDIBFree(BITMAPINFO* image) {
    std::free(image);
}

bool zelDIBIsIndexColor(const BITMAPINFO* image) {
    // Every depth up to 8 counts, including 1 and 4 bits, which the copy and fill routines refuse.
    return image && image->bmiHeader.biBitCount <= 8;
}

RGBQUAD* zelDIBPalette(BITMAPINFO* image) {
    return image ? palette_of(image) : nullptr;
}

int zelDIBPaletteCount(const BITMAPINFO* image) {
    return image ? palette_count_of(image->bmiHeader) : 0;
}

unsigned zelDIBSize(const BITMAPINFO* image) {
    DibLayout l;
    // Zero for null, bad headers or blocks larger than 32 bits can count.
    return dib_layout(image, l) ? static_cast<unsigned>(l.size) : 0;
}

int zelDIBWidthBytes(const BITMAPINFO* image) {
    if (!image)
        return 0;
    const uint64_t stride = stride_of(image->bmiHeader.biWidth, image->bmiHeader.biBitCount);
    // Computed from the header alone; a stride that does not fit an int answers 0.
    return stride <= INT_MAX ? static_cast<int>(stride) : 0;
}

unsigned zelWidthBytes(int n) {
    // Rounds a byte count up to a multiple of 4: 13 gives 16, 16 stays 16.
    return (static_cast<unsigned>(n) + 3) & ~3u;
}

} // extern "C"

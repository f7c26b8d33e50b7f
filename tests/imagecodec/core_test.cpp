// Image blocks, memory and text helpers, progress.
#include "codec_test_util.h"

#include "imagecodec/core/image_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

using codectest::pixel;
using codectest::raised;
using zel::DibHandle;

namespace {

// Expected outcome of one zelDIBAlloc request: the requested width, height, bits and colours, then
// the bit count, palette entries, biClrUsed, row stride in bytes and total block size the block
// must show.
struct AllocCase {
    int width, height;
    unsigned bits, colours;
    int bit_count, palette_count;
    uint32_t clr_used;
    int stride;
    unsigned size;
};

// Lets gtest name a failing case by its request instead of dumping the struct's raw bytes.
void PrintTo(const AllocCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " bits " << c.bits << " colours " << c.colours;
}

class DibAlloc : public testing::TestWithParam<AllocCase> {};

// Checks every header field, the derived stride and sizes, where the pixel bits start and that
// everything past the header starts zeroed.
TEST_P(DibAlloc, HeaderPaletteAndSizes) {
    const AllocCase& c = GetParam();
    DibHandle image(zelDIBAlloc(c.width, c.height, c.bits, c.colours));
    ASSERT_NE(image, nullptr);
    const BITMAPINFOHEADER& h = image->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, c.width);
    EXPECT_EQ(h.biHeight, c.height);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.bit_count);
    EXPECT_EQ(h.biClrUsed, c.clr_used);
    EXPECT_EQ(zelDIBPaletteCount(image.get()), c.palette_count);
    EXPECT_EQ(zelDIBWidthBytes(image.get()), c.stride);
    // biSizeImage is stride times height, e.g. 12 * 2 = 24 bytes for the 3 x 2 24-bit case.
    EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(c.stride * c.height));
    EXPECT_EQ(zelDIBSize(image.get()), c.size);
    // Pixels follow the 40-byte header and the 4-byte palette entries: for 5 x 1 at 4 bits that is
    // 40 + 4 * 16 = 104 bytes in.
    EXPECT_EQ(zelDIBBits(image.get()), reinterpret_cast<uint8_t*>(image.get()) + 40 + 4 * c.palette_count);
    // Palette and pixels start zeroed.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.get());
    // The zero check covers palette and pixels up to zelDIBSize, so it also fails if the reported
    // size runs past the allocated block.
    EXPECT_TRUE(std::all_of(bytes + 40, bytes + c.size, [](uint8_t b) { return b == 0; }));
}

// Worked sizes: 3 x 2 at 24 bits is 9 bytes a row padded to 12, so 40 + 24 = 64; 5 x 1 at 4 bits
// is stored at 8 bits, 5 bytes padded to 8, plus 16 entries, 40 + 64 + 8 = 112; 7 x 3 at 15 bits
// becomes 24 bits, 21 bytes padded to 24, three rows 72. biClrUsed is 0 only when the palette
// holds all 256 entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, DibAlloc,
    testing::Values(AllocCase{3, 2, 24, 0, 24, 0, 0, 12, 64},              // 24-bit: 3 x 3 bytes padded to 12
                    AllocCase{5, 1, 4, 0, 8, 16, 16, 8, 40 + 64 + 8},      // 4 bits: 8-bit pixels, 16 entries
                    AllocCase{1, 1, 1, 1, 8, 2, 2, 4, 40 + 8 + 4},         // at least 2 entries
                    AllocCase{4, 4, 8, 256, 8, 256, 0, 4, 40 + 1024 + 16}, // 256 entries: biClrUsed 0
                    AllocCase{4, 1, 8, 300, 8, 256, 0, 4, 40 + 1024 + 4},  // more than 256 means all
                    AllocCase{4, 1, 4, 300, 8, 16, 16, 4, 40 + 64 + 4},    // capped at 2^bits
                    AllocCase{2, 1, 8, 17, 8, 17, 17, 4, 40 + 68 + 4},
                    AllocCase{1, 1, 32, 0, 24, 0, 0, 4, 44}, // above 8 bits: always 24
                    AllocCase{7, 3, 15, 0, 24, 0, 0, 24, 40 + 72}));

// Non-positive sizes and sizes whose byte count overflows the header fields give null instead of a
// block.
TEST(DibAllocRefuses, SizesThatAreNotPositiveOrOverflow) {
    EXPECT_EQ(zelDIBAlloc(0, 1, 24, 0), nullptr);
    EXPECT_EQ(zelDIBAlloc(1, 0, 8, 0), nullptr);
    EXPECT_EQ(zelDIBAlloc(-4, 4, 8, 0), nullptr);
    EXPECT_EQ(zelDIBAlloc(4, -4, 24, 0), nullptr);
    // 3 * 40000 * 40000 bytes do not fit the 32-bit sizes of the header.
    EXPECT_EQ(zelDIBAlloc(40000, 40000, 24, 0), nullptr);
    // INT_MAX squared overflows any integer product the size could be computed in, so this also
    // checks the overflow test itself does not wrap.
    EXPECT_EQ(zelDIBAlloc(INT_MAX, INT_MAX, 8, 0), nullptr);
}

// Every query and copy helper must take null and answer with zero, null or false; the palette copy
// and free must simply return.
TEST(DibQueries, NullImages) {
    EXPECT_EQ(zelDIBSize(nullptr), 0u);
    EXPECT_EQ(zelDIBWidthBytes(nullptr), 0);
    EXPECT_EQ(zelDIBPaletteCount(nullptr), 0);
    EXPECT_EQ(zelDIBBits(nullptr), nullptr);
    EXPECT_EQ(zelDIBPalette(nullptr), nullptr);
    EXPECT_FALSE(zelDIBIsIndexColor(nullptr));
    EXPECT_EQ(zelDIBDuplicate(nullptr), nullptr);
    EXPECT_FALSE(zelDIBCopy(nullptr, nullptr));
    EXPECT_FALSE(zelDIBCopyPartial(nullptr, nullptr, 0, 0));
    EXPECT_FALSE(zelDIBFillRectRGBA(nullptr, nullptr, 0, 0, 0, nullptr));
    zelDIBCopyPalette(nullptr, nullptr);
    zelDIBFree(nullptr);
    // zelWidthBytes rounds a byte count up to the next multiple of 4: 5 gives 8, 8 stays 8.
    EXPECT_EQ(zelWidthBytes(5), 8u);
    EXPECT_EQ(zelWidthBytes(8), 8u);
}

// With biCompression 3 and 32 bits, three 4-byte masks sit between header and pixels, so pixels
// start at 40 + 12 = 52 and the block is 52 + 2 * 2 * 4 = 68 bytes.
TEST(DibQueries, BitFieldMasksMoveThePixels) {
    DibHandle image(zelDIBAlloc(2, 2, 24, 0));
    image->bmiHeader.biBitCount = 32;
    image->bmiHeader.biCompression = 3;
    EXPECT_EQ(zelDIBBits(image.get()), reinterpret_cast<uint8_t*>(image.get()) + 52);
    EXPECT_EQ(zelDIBSize(image.get()), 40u + 12 + 16);
}

// For an 8-bit image the alpha is not image-sized: whatever size is asked, the result is a 16 x 16
// table with 256 palette entries where cell (x, y) holds y * 16 + x, one cell per index; e.g. (3,
// 2) holds 35. The palette itself starts black.
TEST(DibAllocAlpha, TableForIndexImages) {
    DibHandle table(zelDIBAllocAlpha(300, 200, 8));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->bmiHeader.biWidth, 16);
    EXPECT_EQ(table->bmiHeader.biHeight, 16);
    EXPECT_EQ(zelDIBPaletteCount(table.get()), 256);
    EXPECT_EQ(*pixel(table.get(), 0, 0), 0);
    EXPECT_EQ(*pixel(table.get(), 15, 15), 255);
    EXPECT_EQ(*pixel(table.get(), 3, 2), 2 * 16 + 3);
    const RGBQUAD* pal = zelDIBPalette(table.get());
    EXPECT_EQ(pal[0].rgbBlue, 0);
    EXPECT_EQ(pal[255].rgbBlue, 0);
}

// For direct colour the alpha is an 8-bit image of the requested size with a grey ramp palette
// (entry i has i in blue, green and red, reserved 0) and pixels starting at 0.
TEST(DibAllocAlpha, GreyImageForDirectColour) {
    DibHandle alpha(zelDIBAllocAlpha(5, 3, 24));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->bmiHeader.biWidth, 5);
    EXPECT_EQ(alpha->bmiHeader.biHeight, 3);
    EXPECT_EQ(alpha->bmiHeader.biBitCount, 8);
    const RGBQUAD* pal = zelDIBPalette(alpha.get());
    EXPECT_EQ(pal[77].rgbBlue, 77);
    EXPECT_EQ(pal[77].rgbRed, 77);
    EXPECT_EQ(pal[77].rgbReserved, 0);
    EXPECT_EQ(*pixel(alpha.get(), 4, 2), 0);
    // A zero width is refused here as in zelDIBAlloc.
    EXPECT_EQ(zelDIBAllocAlpha(0, 3, 24), nullptr);
}

// Rectangles are half-open: {1, 1, 3, 3} covers x and y 1 and 2 only, four pixels. Colours are
// passed red, green, blue and stored blue, green, red, so p[0] holds 3.
TEST(DibFillRect, FillsExactlyTheClampedRectangle) {
    DibHandle image(zelDIBAlloc(4, 4, 24, 0));
    const ZELRECT inner{1, 1, 3, 3};
    ASSERT_TRUE(zelDIBFillRectRGBA(image.get(), &inner, 1, 2, 3, nullptr));
    int filled = 0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = pixel(image.get(), x, y);
            const bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
            if (inside) {
                EXPECT_EQ(p[0], 3);
                EXPECT_EQ(p[1], 2);
                EXPECT_EQ(p[2], 1);
                ++filled;
            } else {
                EXPECT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(filled, 4);

    // A rectangle wholly outside the image or with left past right fails and paints nothing.
    const ZELRECT outside{5, 0, 9, 4};
    EXPECT_FALSE(zelDIBFillRectRGBA(image.get(), &outside, 9, 9, 9, nullptr));
    const ZELRECT inverted{3, 3, 1, 1};
    EXPECT_FALSE(zelDIBFillRectRGBA(image.get(), &inverted, 9, 9, 9, nullptr));
    // Negative corners are clamped to 0, so {-5, -5, 1, 1} paints only pixel (0, 0) and leaves (1,
    // 1) with its earlier red of 1.
    const ZELRECT clamped{-5, -5, 1, 1};
    EXPECT_TRUE(zelDIBFillRectRGBA(image.get(), &clamped, 7, 8, 9, nullptr));
    EXPECT_EQ(pixel(image.get(), 0, 0)[2], 7);
    EXPECT_EQ(pixel(image.get(), 1, 1)[2], 1);
}

// For 8-bit images the first colour argument is written as the index; other depths than 8, 24 and
// 32 are refused.
TEST(DibFillRect, IndexAnd32BitImages) {
    DibHandle index(zelDIBAlloc(3, 3, 8, 0));
    ASSERT_TRUE(zelDIBFillRectRGBA(index.get(), nullptr, 5, 6, 7, nullptr));
    EXPECT_EQ(*pixel(index.get(), 2, 2), 5);

    DibHandle image(zelDIBAlloc(2, 2, 24, 0));
    image->bmiHeader.biBitCount = 16; // neither 8, 24 nor 32
    EXPECT_FALSE(zelDIBFillRectRGBA(image.get(), nullptr, 1, 1, 1, nullptr));
    // With 32 bits the fourth byte takes the alpha pointed to, or 255 when the pointer is null.
    image->bmiHeader.biBitCount = 32;
    image->bmiHeader.biWidth = 1; // 1 x 2 x 4 bytes fit the block of 2 x 2 x 3
    const uint8_t alpha = 128;
    ASSERT_TRUE(zelDIBFillRectRGBA(image.get(), nullptr, 1, 2, 3, &alpha));
    EXPECT_EQ(pixel(image.get(), 0, 1)[3], 128);
    ASSERT_TRUE(zelDIBFillRectRGBA(image.get(), nullptr, 1, 2, 3, nullptr));
    EXPECT_EQ(pixel(image.get(), 0, 1)[3], 255);
}

// An 8-bit image whose pixel (x, y) holds y * 10 + x.
DibHandle numbered(int w, int h) {
    // 256 colours make every stored value a valid index; with h and w at most 10 the values y * 10
    // + x stay below 100.
    DibHandle image(zelDIBAlloc(w, h, 8, 256));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            zel::img_y_adr(image.get(), static_cast<unsigned>(y))[x] = static_cast<uint8_t>(y * 10 + x);
    return image;
}

// Paste position of the source's top-left pixel in the destination, which may lie partly or wholly
// outside it.
struct PartialCase {
    int x, y;
    // Expected content of the 4 x 3 destination after pasting the numbered 3 x 2 source, 0xFF = untouched.
    std::vector<int> expected;
};

void PrintTo(const PartialCase& c, std::ostream* os) {
    *os << "at " << c.x << "," << c.y;
}

class DibCopyPartial : public testing::TestWithParam<PartialCase> {};

// The destination is first filled with index 0xFF so untouched pixels can be told from copied
// ones; results are read row by row from the top.
TEST_P(DibCopyPartial, PastesClipped) {
    const PartialCase& c = GetParam();
    DibHandle src = numbered(3, 2);
    DibHandle dst(zelDIBAlloc(4, 3, 8, 256));
    zelDIBFillRectRGBA(dst.get(), nullptr, 0xFF, 0, 0, nullptr);
    // The call succeeds even when nothing overlaps, as the cases at (4, 0), (0, 3) and INT_MIN
    // show.
    ASSERT_TRUE(zelDIBCopyPartial(dst.get(), src.get(), c.x, c.y));
    std::vector<int> got;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            got.push_back(*pixel(dst.get(), x, y));
    EXPECT_EQ(got, c.expected);
}

constexpr int U = 0xFF;
// Traces: at (-1, -1) only source pixels (1, 1) and (2, 1) land, at destination (0, 0) and (1, 0),
// giving 11 and 12; at (2, 2) only the first two pixels of the source's top row fit, in the
// destination's bottom row. INT_MIN checks that the offset arithmetic does not wrap back into the
// picture.
INSTANTIATE_TEST_SUITE_P(Cases, DibCopyPartial,
                         testing::Values(PartialCase{0, 0, {0, 1, 2, U, 10, 11, 12, U, U, U, U, U}},
                                         PartialCase{2, 2, {U, U, U, U, U, U, U, U, U, U, 0, 1}},
                                         PartialCase{-1, -1, {11, 12, U, U, U, U, U, U, U, U, U, U}},
                                         PartialCase{4, 0, {U, U, U, U, U, U, U, U, U, U, U, U}},
                                         PartialCase{0, 3, {U, U, U, U, U, U, U, U, U, U, U, U}},
                                         PartialCase{-3, 0, {U, U, U, U, U, U, U, U, U, U, U, U}},
                                         PartialCase{
                                             INT_MIN, INT_MIN, {U, U, U, U, U, U, U, U, U, U, U, U}}));

// zelDIBCopy needs the same width, height, bit depth and palette size; the partial copy refuses a
// different bit depth.
TEST(DibCopy, RefusesMismatchedShapes) {
    DibHandle src = numbered(3, 2);
    DibHandle same(zelDIBAlloc(3, 2, 8, 256));
    DibHandle wider(zelDIBAlloc(4, 2, 8, 256));
    DibHandle fewer_colours(zelDIBAlloc(3, 2, 8, 16));
    DibHandle direct(zelDIBAlloc(3, 2, 24, 0));
    EXPECT_FALSE(zelDIBCopy(wider.get(), src.get()));
    EXPECT_FALSE(zelDIBCopy(fewer_colours.get(), src.get()));
    EXPECT_FALSE(zelDIBCopy(direct.get(), src.get()));
    EXPECT_FALSE(zelDIBCopyPartial(direct.get(), src.get(), 0, 0));
    // Changing a palette entry first shows the copy takes the palette too: the whole block must
    // match byte for byte.
    zelDIBPalette(src.get())[200].rgbRed = 9;
    ASSERT_TRUE(zelDIBCopy(same.get(), src.get()));
    EXPECT_EQ(std::memcmp(same.get(), src.get(), zelDIBSize(src.get())), 0);
}

// RGBQUAD is blue, green, red, reserved, so entry 1 is blue 40, green 50, red 60; a 24-bit pixel
// stores the same order.
DibHandle palette_image() {
    DibHandle image(zelDIBAlloc(2, 2, 8, 3));
    RGBQUAD* pal = zelDIBPalette(image.get());
    pal[0] = RGBQUAD{10, 20, 30, 0};
    pal[1] = RGBQUAD{40, 50, 60, 0};
    pal[2] = RGBQUAD{70, 80, 90, 0};
    uint8_t* top = zel::img_y_adr(image.get(), 0);
    uint8_t* bottom = zel::img_y_adr(image.get(), 1);
    top[0] = 0, top[1] = 1, bottom[0] = 2, bottom[1] = 200; // 200 lies past the palette
    return image;
}

// Conversion to 24 bits looks each index up in the palette; index 200 beyond the 3 entries comes
// out black. With false the duplicate is an exact byte copy of the 8-bit block.
TEST(DibConvert, IndexToDirectMakesPastPaletteIndexesBlack) {
    DibHandle image = palette_image();
    DibHandle direct(zelDIBDuplicate2(image.get(), true));
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->bmiHeader.biBitCount, 24);
    const uint8_t* p = pixel(direct.get(), 1, 0);
    EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{40, 50, 60}));
    p = pixel(direct.get(), 0, 1);
    EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{70, 80, 90}));
    p = pixel(direct.get(), 1, 1);
    EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{0, 0, 0}));

    DibHandle copy(zelDIBDuplicate2(image.get(), false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(zelDIBSize(copy.get()), zelDIBSize(image.get()));
    EXPECT_EQ(std::memcmp(copy.get(), image.get(), zelDIBSize(image.get())), 0);
}

// The table's palette entries carry the alpha of each index; expanding maps each pixel's index
// through them, so index 1 gives 128.
TEST(DibConvert, DuplicateWithAlphaExpandsTheTable) {
    DibHandle image = palette_image();
    DibHandle table(zelDIBAllocAlpha(2, 2, 8));
    RGBQUAD* alphas = zelDIBPalette(table.get());
    alphas[0] = RGBQUAD{0, 0, 0, 0};
    alphas[1] = RGBQUAD{128, 128, 128, 0};
    alphas[2] = RGBQUAD{255, 255, 255, 0};

    BITMAPINFO* out = nullptr;
    BITMAPINFO* out_alpha = nullptr;
    ASSERT_TRUE(zelDIBDuplicateWithAlpha(&out, &out_alpha, image.get(), table.get(), true));
    DibHandle colour(out), alpha(out_alpha);
    EXPECT_EQ(colour->bmiHeader.biBitCount, 24);
    ASSERT_EQ(alpha->bmiHeader.biWidth, 2);
    EXPECT_EQ(*pixel(alpha.get(), 0, 0), 0);
    EXPECT_EQ(*pixel(alpha.get(), 1, 0), 128);
    EXPECT_EQ(*pixel(alpha.get(), 0, 1), 255);

    // Without expansion the colour stays 8-bit and the alpha stays a 16 x 16 table.
    ASSERT_TRUE(zelDIBDuplicateWithAlpha(&out, &out_alpha, image.get(), table.get(), false));
    DibHandle colour2(out), table2(out_alpha);
    EXPECT_EQ(colour2->bmiHeader.biBitCount, 8);
    EXPECT_EQ(table2->bmiHeader.biWidth, 16);

    // A table with no alpha destination fails, as does a null colour destination; with neither
    // table nor alpha destination the colour copy alone succeeds.
    EXPECT_FALSE(zelDIBDuplicateWithAlpha(&out, nullptr, image.get(), table.get(), false));
    EXPECT_FALSE(zelDIBDuplicateWithAlpha(nullptr, &out_alpha, image.get(), nullptr, false));
    ASSERT_TRUE(zelDIBDuplicateWithAlpha(&out, nullptr, image.get(), nullptr, false));
    // This last copy was not handed to a DibHandle, so it is freed by hand.
    zelDIBFree(out);
}

// Indexes whose table entry is 0 (here 3, 7 and 9) are merged into one index, here 3, the lowest
// of them, and the call returns 1.
TEST(DibAlphaZeroIntegrate, MergesFullyTransparentIndexes) {
    DibHandle image(zelDIBAlloc(4, 1, 8, 16));
    uint8_t* row = zel::img_y_adr(image.get(), 0);
    row[0] = 7, row[1] = 9, row[2] = 3, row[3] = 5;
    DibHandle table(zelDIBAllocAlpha(4, 1, 8));
    RGBQUAD* pal = zelDIBPalette(table.get());
    for (int i = 0; i < 256; ++i)
        pal[i] = RGBQUAD{255, 255, 255, 0};
    pal[3] = pal[7] = pal[9] = RGBQUAD{0, 0, 0, 0};
    EXPECT_EQ(zel::DIBAlphaZeroIntegrate(image.get(), table.get()), 1);
    EXPECT_EQ(std::vector<int>(row, row + 4), (std::vector<int>{3, 3, 3, 5}));

    // With only index 3 left at 0 nothing can be merged and the call returns -1; a null or
    // direct-colour image returns 0.
    pal[7] = pal[9] = RGBQUAD{255, 255, 255, 0};
    EXPECT_EQ(zel::DIBAlphaZeroIntegrate(image.get(), table.get()), -1);
    EXPECT_EQ(zel::DIBAlphaZeroIntegrate(nullptr, table.get()), 0);
    DibHandle direct(zelDIBAlloc(1, 1, 24, 0));
    EXPECT_EQ(zel::DIBAlphaZeroIntegrate(direct.get(), table.get()), 0);
}

// Rows are stored bottom-up: with 4 rows of stride 4 (3 bytes padded), row 0 starts 3 * 4 bytes
// into the bits and row 3 at the start. Rows past the height, null images and 4-bit images raise
// ZELERR_INVALID.
TEST(ImageInternals, RowAddressing) {
    DibHandle image(zelDIBAlloc(3, 4, 8, 0));
    // Row 0 is the top row, stored last in the block.
    EXPECT_EQ(zel::img_y_adr(image.get(), 0), zelDIBBits(image.get()) + 3 * 4);
    EXPECT_EQ(zel::img_y_adr(image.get(), 3), zelDIBBits(image.get()));
    EXPECT_EQ(raised([&] { zel::img_y_adr(image.get(), 4); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::img_y_adr(nullptr, 0); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::img_x_size(nullptr); }), ZELERR_INVALID);
    EXPECT_EQ(zel::img_linesize(image.get()), 4);
    image->bmiHeader.biBitCount = 4;
    EXPECT_EQ(raised([&] { zel::img_linesize(image.get()); }), ZELERR_INVALID);
}

// Records each reported percent; the callback's true return asks for cancellation when the percent
// equals cancel_at, which 1000 never does.
struct ProgressLog {
    std::vector<unsigned> reported;
    unsigned cancel_at = 1000;
    static bool callback(long user, unsigned percent) {
        auto* log = reinterpret_cast<ProgressLog*>(user);
        log->reported.push_back(percent);
        return percent == log->cancel_at;
    }
};

// Percent is done * 100 / total truncated, so 1 of 3 gives 33. A repeated value is not reported
// again, except 0 and 100, which are reported each time, hence two 0s and two 100s but one 33.
TEST(Progress, ReportsChangesAndAlwaysTheEnds) {
    ProgressLog log;
    zel::Progress progress;
    progress.callback = ProgressLog::callback;
    progress.user = reinterpret_cast<long>(&log);
    zel::do_progress(progress, 0, 3);
    zel::do_progress(progress, 0, 3);
    zel::do_progress(progress, 1, 3);
    zel::do_progress(progress, 1, 3);
    zel::do_progress(progress, 3, 3);
    zel::do_progress(progress, 3, 3);
    zel::do_progress(progress, 4, 3); // past the total: ignored
    zel::do_progress(progress, 1, 0); // no total: ignored
    EXPECT_EQ(log.reported, (std::vector<unsigned>{0, 0, 33, 100, 100}));

    log.cancel_at = 66;
    // 2 of 3 gives 66, the callback asks to cancel and do_progress raises ZELERR_CANCELLED instead
    // of returning.
    EXPECT_EQ(raised([&] { zel::do_progress(progress, 2, 3); }), ZELERR_CANCELLED);
    EXPECT_EQ(progress.last, 100); // a cancelled report is not remembered
}

// A zero-byte request still yields a block; zelMemFree sets the pointer to null and accepts a null
// pointer to pointer.
TEST(Memory, BlocksAreZeroedAndReplaced) {
    void* one = zelalloc(0);
    ASSERT_NE(one, nullptr);
    zelMemFree(&one);
    EXPECT_EQ(one, nullptr);
    zelMemFree(static_cast<void**>(nullptr));

    // zelMemAlloc zeroes the block, replaces a block already held and refuses a null destination.
    BITMAPINFO* block = nullptr;
    ASSERT_TRUE(zelMemAlloc(&block, 64));
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    EXPECT_TRUE(std::all_of(bytes, bytes + 64, [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(zelMemAlloc(&block, 16)); // releases the first block (the sanitizer build checks)
    zelMemFree(&block);
    EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(zelMemAlloc(static_cast<void**>(nullptr), 4));
}

// Buffer content before the call, capacity passed in wide characters, source, copy or append,
// expected return and expected buffer text.
struct StrCase {
    const wchar_t* initial;
    size_t capacity;
    const wchar_t* src;
    bool append;
    int result;
    const wchar_t* expected;
};

void PrintTo(const StrCase& c, std::ostream* os) {
    *os << (c.append ? "append" : "copy") << " capacity " << c.capacity;
}

class WideStrings : public testing::TestWithParam<StrCase> {};

// The buffer is pre-filled with '#' so a missing terminator would show as extra characters in the
// read-back string.
TEST_P(WideStrings, BoundedCopyAndAppend) {
    const StrCase& c = GetParam();
    wchar_t buffer[8];
    std::wmemset(buffer, L'#', 8);
    std::wcscpy(buffer, c.initial);
    const int rc = c.append ? zelstrcat_s(buffer, c.capacity, c.src) : zelstrcpy_s(buffer, c.capacity, c.src);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(std::wstring(buffer), c.expected);
}

// Capacity counts the terminator: copying "abcd" into 4 needs 5 and gives ERANGE; appending "cde"
// to "ab" in 5 needs 6, while "cd" needs exactly 5 and fits. Each failure leaves an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideStrings,
    testing::Values(StrCase{L"x", 8, L"abc", false, 0, L"abc"}, StrCase{L"x", 4, L"abcd", false, ERANGE, L""},
                    StrCase{L"x", 8, nullptr, false, EINVAL, L""}, StrCase{L"ab", 8, L"cd", true, 0, L"abcd"},
                    StrCase{L"ab", 5, L"cde", true, ERANGE, L""}, StrCase{L"ab", 5, L"cd", true, 0, L"abcd"},
                    StrCase{L"abcd", 4, L"e", true, EINVAL, L""}, // unterminated
                    StrCase{L"ab", 8, nullptr, true, EINVAL, L""}));

// Each defined code maps to its own name; any other value maps to ZELERR_UNKNOWN.
TEST(ErrorNames, EveryCodeByItsNameOthersUnknown) {
    const std::pair<int, const char*> names[] = {
        {ZELERR_SUCCESS, "ZELERR_SUCCESS"},
        {ZELERR_CANCELLED, "ZELERR_CANCELLED"},
        {ZELERR_FILE, "ZELERR_FILE"},
        {ZELERR_MEMORY, "ZELERR_MEMORY"},
        {ZELERR_INVALID, "ZELERR_INVALID"},
        {ZELERR_MALFORMED, "ZELERR_MALFORMED"},
        {ZELERR_UNSUPPORTED, "ZELERR_UNSUPPORTED"},
        {ZELERR_TRUNCATED, "ZELERR_TRUNCATED"},
        {ZELERR_WRITE, "ZELERR_WRITE"},
        {ZELERR_BADARG, "ZELERR_BADARG"},
        {ZELERR_PARAM, "ZELERR_PARAM"},
        {ZELERR_NOLAYER, "ZELERR_NOLAYER"},
        {ZELERR_NOTINIT, "ZELERR_NOTINIT"},
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(zel_error_name(code), name) << code;
    // Values just around and well beyond the defined codes.
    for (int other : {-1, 1, 99, 111, 104857600})
        EXPECT_STREQ(zel_error_name(other), "ZELERR_UNKNOWN") << other;
}

// A null destination or zero capacity gives EINVAL and writes nothing, so the single character
// stays 'q'.
TEST(WideStringsNull, NullDestination) {
    EXPECT_EQ(zelstrcpy_s(nullptr, 4, L"a"), EINVAL);
    EXPECT_EQ(zelstrcat_s(nullptr, 4, L"a"), EINVAL);
    wchar_t one[1] = {L'q'};
    EXPECT_EQ(zelstrcpy_s(one, 0, L"a"), EINVAL);
    EXPECT_EQ(one[0], L'q');
}

} // namespace

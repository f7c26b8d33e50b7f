/*
 * Checks pvrtc_optimize_filter, which recolours the fully transparent pixels of a 4-byte-per-pixel
 * image in place, and the pvr_blur helper it is tested beside. Every image is held by the local
 * Image type, whose bytes run blue, green, red, alpha, while Rgb values are written and read as
 * red, green, blue. disc builds seeded inputs with junk hidden colours so that only the filter's
 * rewriting can explain the outcome. The tests pin the filter's rules: visible pixels and every
 * alpha byte are left alone, growth wraps around the edges and stops 30 pixels out, mode 6 paints
 * white, modes outside 0..6 behave like mode 0, and each mode's whole output has a fixed hash.
 */
#include "pvrtc_fixture.h"

#include "pvrtexture/pvr_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace pvrtexture;

namespace {

using Rgb = std::array<int, 3>; // r, g, b

// Row-major pixel buffer of w * h pixels, 4 bytes each, that starts out all zero, which is
// transparent black.
struct Image {
    int w, h;
    std::vector<uint8_t> px;
    Image(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height) * 4, 0) {}
    // Pixel (x, y) starts at byte (y * w + x) * 4; for example, with w = 13 the pixel (2, 1)
    // starts at byte 60.
    uint8_t* at(int x, int y) { return &px[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
    // Stores the channels in reverse, so c[0] (red) lands in byte 2 and c[2] (blue) in byte 0;
    // rgb() undoes this when it reads back.
    void set(int x, int y, Rgb c, int alpha) {
        uint8_t* p = at(x, y);
        p[0] = uint8_t(c[2]);
        p[1] = uint8_t(c[1]);
        p[2] = uint8_t(c[0]);
        p[3] = uint8_t(alpha);
    }
    Rgb rgb(int x, int y) {
        const uint8_t* p = at(x, y);
        return {p[2], p[1], p[0]};
    }
};

// A disc of visible pixels on a transparent field whose hidden colours are junk.
Image disc(int w, int h, uint32_t seed) {
    Image img(w, h);
    pvrfixture::Lcg rng{seed};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The disc is centred at (w / 3, h / 2) with radius w / 4; for example, with 24 x 20
            // the centre is (8, 10) and the radius is 6, so (14, 10) is inside (36 <= 36) and (15,
            // 10) is not.
            const int dx = x - w / 3, dy = y - h / 2;
            const bool inside = dx * dx + dy * dy <= (w / 4) * (w / 4);
            // One random value per pixel feeds both the colour and, inside the disc, an alpha of 1
            // + v % 255, which lies in 1..255 and so is never transparent; pixels outside get
            // alpha 0 over random colours.
            const uint32_t v = rng.next();
            img.set(x, y, {int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255)},
                    inside ? 1 + int(v % 255) : 0);
        }
    return img;
}

const Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255};

} // namespace

TEST(PvrFilter, ImageWithoutTransparentPixelsIsUntouchedInEveryMode) {
    Image img = disc(13, 7, 3);
    // Writes alpha 1 + i % 254 to every pixel (i = 3, 7, 11, ...), which lies in 1..254, so no
    // pixel is transparent and the filter has nothing to rewrite.
    for (size_t i = 3; i < img.px.size(); i += 4)
        img.px[i] = uint8_t(1 + i % 254);
    // The range -1..8 deliberately includes modes outside 0..6.
    for (int mode = -1; mode <= 8; ++mode) {
        Image copy = img;
        pvrtc_optimize_filter(copy.px.data(), copy.w, copy.h, mode);
        EXPECT_EQ(copy.px, img.px) << "mode " << mode;
    }
}

TEST(PvrFilter, FullyTransparentImageEndsBlackOrWhite) {
    struct Row {
        int w, h;
    } sizes[] = {{1, 1}, {2, 2}, {5, 3}, {16, 16}};
    for (const Row& s : sizes) {
        for (int mode = 0; mode <= 6; ++mode) {
            Image img(s.w, s.h);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    img.set(x, y, {x * 40 % 256, 90, 200}, 0);
            pvrtc_optimize_filter(img.px.data(), s.w, s.h, mode);
            // With no visible pixel to grow from, mode 6 leaves white and every other mode leaves
            // black.
            const Rgb want = mode == 6 ? kWhite : kBlack;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    ASSERT_EQ(img.rgb(x, y), want) << s.w << "x" << s.h << " mode " << mode;
                    ASSERT_EQ(img.at(x, y)[3], 0);
                }
        }
    }
}

TEST(PvrFilter, VisiblePixelsAndAlphaNeverChange) {
    struct Row {
        int w, h;
    } sizes[] = {{1, 1}, {2, 2}, {1, 7}, {3, 5}, {2, 9}, {24, 24}, {33, 17}};
    for (const Row& s : sizes) {
        const Image original = disc(s.w, s.h, uint32_t(s.w * 31 + s.h));
        for (int mode = 0; mode <= 7; ++mode) {
            Image img = original;
            pvrtc_optimize_filter(img.px.data(), s.w, s.h, mode);
            for (size_t i = 0; i < img.px.size(); i += 4) {
                // Alpha must match for every pixel, transparent or not; all four bytes must match
                // only where the original pixel is visible.
                ASSERT_EQ(img.px[i + 3], original.px[i + 3]);
                if (original.px[i + 3]) {
                    ASSERT_TRUE(std::equal(&img.px[i], &img.px[i + 4], &original.px[i]))
                        << s.w << "x" << s.h << " mode " << mode << " pixel " << i / 4;
                }
            }
        }
    }
}

TEST(PvrFilter, GrowthWrapsAroundTheEdges) {
    // Row 1: the only visible pixel sits in the last column; column 0 of the same row is next to it.
    Image img(9, 3);
    img.set(8, 1, {100, 150, 200}, 255);
    // Mode 0 is plain growth, with no mirroring, blur or noise afterwards.
    pvrtc_optimize_filter(img.px.data(), img.w, img.h, 0);
    EXPECT_EQ(img.rgb(0, 1), (Rgb{100, 150, 200}));
    EXPECT_EQ(img.rgb(0, 0), (Rgb{100, 150, 200})); // diagonal across both edges
}

TEST(PvrFilter, BrightNeighbourShrinksTheFirstPassRadius) {
    // (5,4) sees the white pixel first: radius 1 keeps the dark pixel two columns away out of its average.
    Image img(12, 9);
    img.set(4, 4, kWhite, 255);
    img.set(7, 4, {0, 0, 0}, 255);
    pvrtc_optimize_filter(img.px.data(), img.w, img.h, 0);
    for (int y = 3; y <= 5; ++y)
        for (int x = 3; x <= 5; ++x)
            if (x != 4 || y != 4) {
                // The lit pixel (4, 4) is skipped because it is visible and keeps its colour; its
                // eight neighbours must all take pure white.
                EXPECT_EQ(img.rgb(x, y), kWhite) << x << "," << y;
            }
    // Without a bright first neighbour the radius is 2: (2,4) averages grey with the pixel two away.
    Image grey(12, 9);
    grey.set(4, 4, {200, 200, 200}, 255);
    grey.set(1, 4, {0, 0, 0}, 255);
    pvrtc_optimize_filter(grey.px.data(), grey.w, grey.h, 0);
    // (2, 4) lies two columns from the grey pixel and one from the black pixel, and both fall in
    // its average: (200 + 0) / 2 = 100.
    EXPECT_EQ(grey.rgb(2, 4), (Rgb{100, 100, 100}));
}

TEST(PvrFilter, GrowthReachesThirtyPixels) {
    Image img(96, 96);
    // The single visible pixel is in the corner, so the growth can be traced in both directions
    // around the wrap.
    img.set(0, 0, {90, 60, 30}, 255);
    pvrtc_optimize_filter(img.px.data(), img.w, img.h, 0);
    // Growth reaches column 30 but not column 31; the untouched rest of the image ends black, as
    // in a fully transparent image.
    EXPECT_EQ(img.rgb(30, 0), (Rgb{90, 60, 30}));
    EXPECT_EQ(img.rgb(31, 0), kBlack);
    // (40, 40) is 40 pixels away on each axis, beyond the reach, so it stays black.
    EXPECT_EQ(img.rgb(40, 40), kBlack);
    // (66, 66) is 30 pixels from (0, 0) on each axis once the edges wrap, so the colour reaches it
    // diagonally.
    EXPECT_EQ(img.rgb(96 - 30, 96 - 30), (Rgb{90, 60, 30}));
}

TEST(PvrFilter, NoiseFollowsTheSeededSequence) {
    // Pixel 0 visible; pixels 1..3 grow in passes 0 and 1 and then take the noise in row order.
    Image img(4, 1);
    img.set(0, 0, {10, 20, 30}, 255);
    // Two runs on fresh copies must give identical noise, so the random sequence restarts from its
    // seed on each call.
    for (int run = 0; run < 2; ++run) {
        Image copy = img;
        pvrtc_optimize_filter(copy.px.data(), copy.w, copy.h, 5);
        EXPECT_EQ(copy.rgb(0, 0), (Rgb{10, 20, 30}));
        EXPECT_EQ(copy.rgb(1, 0), (Rgb{79, 155, 175}));
        EXPECT_EQ(copy.rgb(2, 0), (Rgb{106, 177, 169}));
        EXPECT_EQ(copy.rgb(3, 0), (Rgb{136, 95, 120}));
    }
}

TEST(PvrFilter, WhiteModeWhitensEveryTransparentPixel) {
    // Seed 5 gives a disc with a wide transparent surround.
    Image img = disc(40, 40, 5);
    pvrtc_optimize_filter(img.px.data(), img.w, img.h, 6);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            if (img.at(x, y)[3] == 0) {
                // Only alpha-0 pixels are checked, because visible pixels keep their own colour.
                ASSERT_EQ(img.rgb(x, y), kWhite);
            }
}

TEST(PvrFilter, BlurWeighsEdgesOneAndDiagonalsPointSeven) {
    // On a 3 x 3 torus every pixel sees all nine; only the centre is lit.
    Image img(3, 3);
    img.set(1, 1, {100, 100, 100}, 0);
    std::vector<uint8_t> mask(9, 1);
    // The mask has every entry set to 1, so all nine pixels take part.
    pvr_blur(img.px.data(), 3, 3, mask.data());
    // The weights total 1 (centre) + 4 x 1 (edges) + 4 x 0.7 (diagonals) = 7.8; the lit centre is
    // diagonal to (0, 0), so 70 / 7.8 = 8.97, which is truncated to 8.
    EXPECT_EQ(img.rgb(0, 0)[0], 8);  // 0.7 x 100 / 7.8
    // (1, 0) is an edge neighbour of the centre: 100 / 7.8 = 12.8, truncated to 12; the centre
    // pixel itself also has weight 1, so it also gets 12.
    EXPECT_EQ(img.rgb(1, 0)[0], 12); // 1.0 x 100 / 7.8
    EXPECT_EQ(img.rgb(1, 1)[0], 12);
}

TEST(PvrFilter, ModesOutsideTheRangeActAsModeZero) {
    const Image original = disc(20, 12, 9);
    Image zero = original;
    pvrtc_optimize_filter(zero.px.data(), zero.w, zero.h, 0);
    // The values cover a negative mode, the first mode above the valid range and a far-off mode.
    for (int mode : {-3, 7, 100}) {
        Image img = original;
        pvrtc_optimize_filter(img.px.data(), img.w, img.h, mode);
        EXPECT_EQ(img.px, zero.px) << mode;
    }
}

TEST(PvrFilter, GoldenOutputPerMode) {
    // Pins every mode's result on one image (growth, mirroring, blur, noise, white).
    const uint64_t golden[7] = {0xb98e729527c45863, 0xf13d58d8ca466824, 0x7ef7fe421c6257a3,
                                0xe8834498afe7390b, 0xdf70b9680b6ffb86, 0x47e5929c214ae8ab,
                                0xd9ff3810d2f95c88};
    for (int mode = 0; mode <= 6; ++mode) {
        Image img = disc(24, 20, 21);
        pvrtc_optimize_filter(img.px.data(), img.w, img.h, mode);
        // The hash covers the whole buffer, visible pixels and alpha included, so any change to
        // any byte in any mode shows up here.
        const uint64_t hash = pvrfixture::fnv1a64(img.px.data(), img.px.size());
        EXPECT_EQ(hash, golden[mode]) << "mode " << mode << std::hex << " 0x" << hash;
    }
}

TEST(PvrFilter, MirroringModesReworkTheGrownColours) {
    // Every mirroring mode moves some grown colours away from what plain growth gave them.
    const Image original = disc(24, 24, 17);
    Image zero = original;
    pvrtc_optimize_filter(zero.px.data(), zero.w, zero.h, 0);
    // Modes 1..4 are the mirroring modes; each one must give bytes that differ from mode 0 on this
    // disc.
    for (int mode = 1; mode <= 4; ++mode) {
        Image img = original;
        pvrtc_optimize_filter(img.px.data(), img.w, img.h, mode);
        EXPECT_NE(img.px, zero.px) << mode;
    }
}

#include "texkit/pvrtc.h"
#include "texkit_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Pixels = std::vector<uint8_t>;

Pixels make_image(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, uint8_t*)>& fill) {
    Pixels p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            fill(x, y, &p[(size_t(y) * w + x) * 4]);
    return p;
}

Pixels round_trip(const Pixels& src, uint32_t w, uint32_t h, bool two_bpp, unsigned threads = 0) {
    std::vector<uint8_t> blocks(texkit::pvrtc_data_size(w, h, two_bpp));
    texkit::PvrtcEncodeOptions options;
    options.threads = threads;
    EXPECT_TRUE(texkit::encode_pvrtc(src.data(), w, h, two_bpp, options, blocks.data()));
    Pixels out(src.size());
    EXPECT_TRUE(texkit::decode_pvrtc(blocks.data(), w, h, two_bpp, out.data()));
    return out;
}

int max_channel_error(const Pixels& a, const Pixels& b, int channel) {
    int worst = 0;
    for (size_t i = size_t(channel); i < a.size(); i += 4)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

using texkit_test::rgb_psnr;

struct FlatCase {
    uint8_t r, g, b, a;
    int max_colour_error, max_alpha_error;
};

// A flat texture comes back as the nearest colour the block format holds: opaque colours keep alpha 255
// exactly, transparent ones alpha 0, whatever the size (below the minimum grid included).
TEST(PvrtcEncode, FlatColoursRoundTrip) {
    const FlatCase colours[] = {{200, 100, 50, 255, 4, 0},  {0, 0, 0, 255, 0, 0}, {255, 255, 255, 255, 0, 0},
                                {30, 220, 140, 128, 9, 17}, {0, 0, 0, 0, 0, 0},   {90, 60, 250, 0, 9, 0},
                                {255, 255, 255, 238, 0, 0}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},   {4, 4},    {8, 8}, {16, 8},
                                                   {32, 32}, {128, 16}, {8, 64}};
    for (bool two_bpp : {false, true})
        for (const auto& [w, h] : sizes)
            for (const FlatCase& c : colours) {
                SCOPED_TRACE(testing::Message()
                             << (two_bpp ? "2bpp " : "4bpp ") << w << "x" << h << " colour " << int(c.r)
                             << "," << int(c.g) << "," << int(c.b) << "," << int(c.a));
                const Pixels src = make_image(w, h, [&](uint32_t, uint32_t, uint8_t* p) {
                    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
                });
                const Pixels out = round_trip(src, w, h, two_bpp);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_LE(max_channel_error(src, out, ch), c.max_colour_error) << "channel " << ch;
                EXPECT_LE(max_channel_error(src, out, 3), c.max_alpha_error);
            }
}

// Smooth gradients are what the bilinear colour model is good at; a broken block order or colour
// packing shows as a collapse of the figure. The colours are upscaled across the texture's edges, so the
// gradients run up and back down to tile without a seam.
TEST(PvrtcEncode, GradientsKeepTheirShape) {
    auto tent = [](uint32_t v, uint32_t period) { return v < period / 2 ? v : period - 1 - v; };
    const Pixels src = make_image(64, 32, [&](uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t(tent(x, 64) * 8), p[1] = uint8_t(tent(y, 32) * 16),
        p[2] = uint8_t(255 - tent(x, 64) * 4 - tent(y, 32) * 6), p[3] = 255;
    });
    EXPECT_GT(rgb_psnr(src, round_trip(src, 64, 32, false)), 32.0);
    EXPECT_GT(rgb_psnr(src, round_trip(src, 64, 32, true)), 26.0);
    EXPECT_EQ(max_channel_error(src, round_trip(src, 64, 32, false), 3), 0);
}

// A hard alpha edge: fully transparent and fully opaque areas away from the edge keep their alpha.
TEST(PvrtcEncode, AlphaEdgeKeepsTransparentAndOpaqueAreas) {
    const uint32_t w = 64, h = 64;
    const Pixels src = make_image(w, h, [](uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 4), p[2] = 128, p[3] = x < 32 ? 0 : 255;
    });
    for (bool two_bpp : {false, true}) {
        const Pixels out = round_trip(src, w, h, two_bpp);
        const uint32_t margin = two_bpp ? 12 : 6; // the colours' reach across the edge
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const int a = out[(size_t(y) * w + x) * 4 + 3];
                if (x + margin < 32 && x >= margin) {
                    EXPECT_LE(a, 16) << x << "," << y << (two_bpp ? " 2bpp" : " 4bpp");
                }
                if (x >= 32 + margin && x + margin < w) {
                    EXPECT_GE(a, 239) << x << "," << y << (two_bpp ? " 2bpp" : " 4bpp");
                }
            }
    }
}

// The work is split over threads by block rows; the result must not depend on how.
TEST(PvrtcEncode, ResultDoesNotDependOnThreadCount) {
    uint32_t seed = 12345;
    const Pixels src = make_image(128, 64, [&](uint32_t, uint32_t, uint8_t* p) {
        for (int c = 0; c < 4; ++c) {
            seed = seed * 1664525u + 1013904223u;
            p[c] = uint8_t(seed >> 24);
        }
    });
    for (bool two_bpp : {false, true})
        EXPECT_EQ(round_trip(src, 128, 64, two_bpp, 1), round_trip(src, 128, 64, two_bpp, 7));
}

TEST(PvrtcEncode, RefusesSizesThatAreNoPowerOfTwo) {
    const Pixels src(24 * 16 * 4);
    std::vector<uint8_t> out(1024, 0xAB);
    for (bool two_bpp : {false, true}) {
        EXPECT_FALSE(texkit::encode_pvrtc(src.data(), 24, 16, two_bpp, {}, out.data()));
        EXPECT_FALSE(texkit::encode_pvrtc(src.data(), 0, 16, two_bpp, {}, out.data()));
    }
    EXPECT_EQ(out[0], 0xAB);
}

} // namespace

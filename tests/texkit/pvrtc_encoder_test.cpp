#include "texkit_test_util.h"
// The PVRTC 4 bpp encoder: quality floors on small synthetic textures at every effort, alpha that stays
// where it is flat, sizes below the minimum grid and non-square grids, and output that does not depend
// on the number of threads.
#include "texkit/pvrtc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Pixels = std::vector<uint8_t>;
constexpr double kPi = 3.14159265358979323846;

Pixels make_image(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, uint8_t*)>& fill) {
    Pixels p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            fill(x, y, &p[(size_t(y) * w + x) * 4]);
    return p;
}

uint8_t clamp8(double v) {
    return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

std::vector<uint8_t> encode(const Pixels& src, uint32_t w, uint32_t h, int effort, unsigned threads = 0) {
    std::vector<uint8_t> blocks(texkit::pvrtc_data_size(w, h, false));
    texkit::PvrtcEncodeOptions options;
    options.effort = effort;
    options.threads = threads;
    EXPECT_TRUE(texkit::encode_pvrtc(src.data(), w, h, false, options, blocks.data()));
    return blocks;
}

Pixels round_trip(const Pixels& src, uint32_t w, uint32_t h, int effort, unsigned threads = 0) {
    const std::vector<uint8_t> blocks = encode(src, w, h, effort, threads);
    Pixels out(src.size());
    EXPECT_TRUE(texkit::decode_pvrtc(blocks.data(), w, h, false, out.data()));
    return out;
}

using texkit_test::rgb_psnr;

// Worst alpha error over the pixels whose source alpha is 0 or 255 across their 5 x 5 neighbourhood
// (clipped at the edges): there, a transparent area must not show and an opaque one must not fade.
int worst_flat_alpha_error(const Pixels& src, const Pixels& out, uint32_t w, uint32_t h) {
    auto alpha = [&](const Pixels& p, uint32_t x, uint32_t y) { return int(p[(size_t(y) * w + x) * 4 + 3]); };
    int worst = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int a = alpha(src, x, y);
            if (a != 0 && a != 255)
                continue;
            bool flat = true;
            for (uint32_t ny = y >= 2 ? y - 2 : 0; flat && ny <= std::min(y + 2, h - 1); ++ny)
                for (uint32_t nx = x >= 2 ? x - 2 : 0; flat && nx <= std::min(x + 2, w - 1); ++nx)
                    flat = alpha(src, nx, ny) == a;
            if (flat)
                worst = std::max(worst, std::abs(alpha(out, x, y) - a));
        }
    return worst;
}

uint32_t next_random(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Smooth colour waves whose periods divide the texture, so that they tile like the decoder's colours.
Pixels waves(uint32_t w, uint32_t h) {
    return make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const double u = 2 * kPi * x / w, v = 2 * kPi * y / h;
        p[0] = clamp8(128 + 100 * std::sin(u) * std::cos(v));
        p[1] = clamp8(128 + 90 * std::cos(2 * u + v));
        p[2] = clamp8(128 + 80 * std::sin(u - 2 * v));
        p[3] = 255;
    });
}

// Hard-edged shapes: a disc, a diagonal and one-pixel lines over a two-tone background.
Pixels shapes(uint32_t w, uint32_t h) {
    return make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const double dx = double(x) - w / 2.0, dy = double(y) - h / 2.0;
        const bool disc = dx * dx + dy * dy < double(w * h) / 10;
        const bool diagonal = x + y < (w + h) / 3;
        const bool line = x % 11 == 3 || y % 13 == 5;
        p[0] = disc ? 230 : diagonal ? 20 : 120;
        p[1] = disc ? 40 : line ? 250 : 130;
        p[2] = diagonal ? 200 : line ? 10 : 60;
        p[3] = 255;
    });
}

// Photograph-like: smooth shading plus fine random texture.
Pixels textured(uint32_t w, uint32_t h, uint32_t seed) {
    return make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const double shade = 100 + 60 * std::sin(2 * kPi * x / w) + 40 * std::cos(2 * kPi * y / h);
        const int grain = int(next_random(seed) % 41) - 20;
        p[0] = clamp8(shade + grain);
        p[1] = clamp8(shade * 0.8 + grain / 2);
        p[2] = clamp8(255 - shade + grain);
        p[3] = 255;
    });
}

struct QualityCase {
    const char* name;
    std::function<Pixels(uint32_t, uint32_t)> image;
    uint32_t w, h;
    double floor_effort0, floor_effort4; // RGB PSNR floors
};

// Floors under what the encoder reaches: a broken step, block order, colour packing or modulation choice
// costs far more. The effort 4 floors lie above what effort 0 reaches, so the refinement must work.
TEST(PvrtcEncoder, QualityFloorsAtEveryEffort) {
    const QualityCase cases[] = {
        {"waves", waves, 64, 64, 39, 43.5},
        // 16 rows: the waves are barely wider than two blocks across.
        {"waves non-square", waves, 128, 16, 26.5, 29.5},
        {"shapes", shapes, 64, 64, 25, 26.5},
        {"textured", [](uint32_t w, uint32_t h) { return textured(w, h, 7); }, 64, 32, 35.5, 37.5},
    };
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixels src = c.image(c.w, c.h);
        double previous = 0;
        for (int effort = 0; effort <= 4; ++effort) {
            const double psnr = rgb_psnr(src, round_trip(src, c.w, c.h, effort));
            SCOPED_TRACE("effort " + std::to_string(effort) + ": " + std::to_string(psnr) + " dB");
            EXPECT_GE(psnr, c.floor_effort0);
            // Higher efforts refine further; allow noise, not a loss.
            EXPECT_GE(psnr, previous - 0.3);
            previous = std::max(previous, psnr);
            if (effort == 4) {
                EXPECT_GE(psnr, c.floor_effort4);
            }
        }
    }
}

// A flat texture comes back flat and close to its colour, opaque or not, at any size.
TEST(PvrtcEncoder, FlatColoursStayFlat) {
    const uint8_t colours[][4] = {{200, 100, 50, 255}, {0, 0, 0, 255},      {255, 255, 255, 255},
                                  {13, 171, 94, 255},  {30, 220, 140, 128}, {90, 60, 250, 0}};
    const std::pair<uint32_t, uint32_t> sizes[] = {{8, 8}, {32, 16}, {16, 64}};
    for (const auto& colour : colours)
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " colour " +
                         std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," +
                         std::to_string(colour[2]) + "," + std::to_string(colour[3]));
            const Pixels src = make_image(w, h, [&](uint32_t, uint32_t, uint8_t* p) {
                for (int c = 0; c < 4; ++c)
                    p[c] = colour[c];
            });
            const Pixels out = round_trip(src, w, h, 4);
            const bool translucent = colour[3] != 255;
            for (size_t i = 0; i < out.size(); ++i) {
                const int c = int(i % 4);
                // Translucent colours have 4 bits per channel (3 for alpha); transparent ones show no
                // colour at all.
                const int allowed = c == 3           ? (translucent ? 17 : 0)
                                    : colour[3] == 0 ? 255
                                    : translucent    ? 9
                                                     : 3;
                ASSERT_LE(std::abs(int(out[i]) - int(src[i])), allowed) << "byte " << i;
            }
        }
}

// Sprites: anti-aliased ellipses of random size and softness over random colours, alpha 0 around them,
// the texture's edges cutting through some (its colours wrap around the edges).
Pixels sprite(uint32_t w, uint32_t h, uint32_t seed) {
    double cx[4], cy[4], rx[4], ry[4], soft[4];
    for (int i = 0; i < 4; ++i) {
        cx[i] = next_random(seed) % w, cy[i] = next_random(seed) % h;
        rx[i] = 3 + next_random(seed) % 20, ry[i] = 2 + next_random(seed) % 12,
        soft[i] = 1 + next_random(seed) % 4;
    }
    return make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
        double inside = 0; // distance inside the nearest edge, in edge widths
        for (int i = 0; i < 4; ++i) {
            const double dx = (x - cx[i]) / rx[i], dy = (y - cy[i]) / ry[i];
            inside =
                std::fmax(inside, (1 - std::sqrt(dx * dx + dy * dy)) * std::fmin(rx[i], ry[i]) / soft[i]);
        }
        p[0] = uint8_t(next_random(seed));
        p[1] = uint8_t(x * 4 + next_random(seed) % 32);
        p[2] = uint8_t(255 - y * 4);
        p[3] = clamp8(inside * 255);
    });
}

// Where the source alpha is 0 or 255 across a 5 x 5 neighbourhood the decoded alpha stays within 16, at
// every effort. Sprites like these once lost up to 112 (opaque areas faded where a neighbouring block had
// to turn opaque together with its pixels' modulation).
TEST(PvrtcEncoder, FlatAlphaAreasKeepTheirAlpha) {
    const uint32_t w = 64, h = 64;
    uint32_t seed = 99;
    const Pixels hard = make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
        const double dx = double(x) - 30.5, dy = double(y) - 33.5;
        const bool inside = dx * dx + dy * dy < 21.0 * 21.0 || (x > 44 && x < 47) || (y > 50 && y < 53);
        p[0] = uint8_t(next_random(seed));
        p[1] = uint8_t(x * 4);
        p[2] = uint8_t(255 - y * 4);
        p[3] = inside ? 255 : 0;
    });
    std::vector<std::pair<std::string, Pixels>> cases = {{"hard disc", hard}};
    for (uint32_t s = 1; s <= 12; ++s)
        cases.emplace_back("sprite " + std::to_string(s), sprite(w, h, s));
    for (const auto& [name, src] : cases)
        for (int effort = 0; effort <= 4; ++effort) {
            SCOPED_TRACE(name + ", effort " + std::to_string(effort));
            EXPECT_LE(worst_flat_alpha_error(src, round_trip(src, w, h, effort), w, h), 16);
        }
}

// A fully transparent texture stays fully transparent, whatever colours hide under it.
TEST(PvrtcEncoder, TransparentTextureStaysTransparent) {
    uint32_t seed = 5;
    const Pixels src = make_image(32, 32, [&](uint32_t, uint32_t, uint8_t* p) {
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t(next_random(seed));
        p[3] = 0;
    });
    for (int effort : {0, 4}) {
        const Pixels out = round_trip(src, 32, 32, effort);
        for (size_t i = 3; i < out.size(); i += 4)
            ASSERT_EQ(out[i], 0) << "pixel " << i / 4 << ", effort " << effort;
    }
}

// Textures below the minimum 8 x 8 grid are the corner of that grid: the rest of the grid only serves the
// corner, which must come back well, gradient included.
TEST(PvrtcEncoder, TexturesBelowTheMinimumGrid) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 1}, {1, 4}, {4, 4}, {2, 8}, {8, 2}, {4, 16}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Pixels src = make_image(w, h, [&](uint32_t x, uint32_t y, uint8_t* p) {
            p[0] = uint8_t(40 + 16 * x), p[1] = uint8_t(200 - 6 * y), p[2] = 90, p[3] = 255;
        });
        EXPECT_GE(rgb_psnr(src, round_trip(src, w, h, 4)), 30.0);
    }
}

// Blocks are refined in parallel in phases; the output bytes must be the same for any number of
// threads, opaque or with alpha, at the efforts that refine.
TEST(PvrtcEncoder, OutputDoesNotDependOnThreadCount) {
    uint32_t seed = 2024;
    const Pixels with_alpha = make_image(128, 64, [&](uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t(next_random(seed));
        p[1] = uint8_t(x * 2 + y);
        p[2] = uint8_t(y * 4);
        p[3] = (x / 16 + y / 16) % 3 == 0 ? 0 : (x / 16) % 2 ? 255 : uint8_t(x * 2);
    });
    const Pixels opaque = textured(64, 128, 11);
    // Short and wide: rows of blocks are split into several work items.
    const Pixels wide = textured(512, 8, 3);
    for (int effort : {1, 4}) {
        for (const auto& [src, w, h] : {std::tuple{&with_alpha, 128u, 64u}, std::tuple{&opaque, 64u, 128u},
                                        std::tuple{&wide, 512u, 8u}}) {
            SCOPED_TRACE("effort " + std::to_string(effort) + ", " + std::to_string(w) + "x" +
                         std::to_string(h));
            const std::vector<uint8_t> one = encode(*src, w, h, effort, 1);
            for (unsigned threads : {2u, 3u, 8u})
                EXPECT_EQ(encode(*src, w, h, effort, threads), one) << threads << " threads";
        }
    }
}

} // namespace

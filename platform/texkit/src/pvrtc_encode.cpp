// PVRTC encoding entry. 4 bpp goes to the refining encoder (pvrtc4_encoder.cpp), which honours the
// effort setting. 2 bpp is simple, with one way whatever the effort: per block, the pixels are split along
// their principal colour axis and the two halves' means become colours A and B (opaque formats where alpha
// is near 255, translucent ones elsewhere); then every pixel takes A or B, whichever blend of the upscaled
// colours, as the decoder computes them, is nearer to it.
#include "pvrtc4_encoder.h"
#include "pvrtc_common.h"
#include "texkit/threads.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace texkit {

using namespace detail;

namespace {

// For every 8-bit value, the stored code of one field whose flat decode is nearest.
struct Quantiser {
    std::array<uint8_t, 256> code{};
    explicit Quantiser(PvrtcField field) {
        for (int v = 0; v < 256; ++v) {
            int best = 0;
            for (int c = 1; c < 1 << pvrtc_field_bits(field); ++c)
                if (std::abs(pvrtc_expand8(field, c) - v) < std::abs(pvrtc_expand8(field, best) - v))
                    best = c;
            code[size_t(v)] = uint8_t(best);
        }
    }
    int operator()(float v) const { return code[size_t(std::lround(std::clamp(v, 0.0f, 255.0f)))]; }
};

// By field.
const Quantiser kQuantisers[] = {Quantiser(PvrtcField::Bits5), Quantiser(PvrtcField::Bits4),
                                 Quantiser(PvrtcField::Bits3), Quantiser(PvrtcField::Alpha3),
                                 Quantiser(PvrtcField::AlphaOpaque)};

struct ColourF {
    float r = 0, g = 0, b = 0, a = 0;
};

// Translucent colours reach alpha 238 at most; nearer to 255 the opaque format is the better one.
constexpr float kOpaqueFrom = (238.0f + 255.0f) / 2;

// Colour A or B's bits of the colour word.
uint32_t pack_colour(const ColourF& c, int colour) {
    const float values[4] = {c.r, c.g, c.b, c.a};
    PvrtcColourCodes codes;
    codes.opaque = c.a >= kOpaqueFrom;
    for (int ch = 0; ch < 4; ++ch)
        codes.code[ch] = kQuantisers[size_t(pvrtc_field(colour, codes.opaque, ch))](values[ch]);
    return pvrtc_colour_bits(codes, colour);
}

// Low and high colour of a group of pixels: the means of the two halves split at the mean along the
// principal axis (found by power iteration on the covariance). A flat group gives its mean twice.
void low_high_colours(const uint8_t* const* pixels, size_t count, ColourF& low, ColourF& high) {
    float mean[4] = {};
    for (size_t i = 0; i < count; ++i)
        for (int c = 0; c < 4; ++c)
            mean[c] += pixels[i][c];
    for (float& m : mean)
        m /= float(count);

    float cov[4][4] = {};
    for (size_t i = 0; i < count; ++i) {
        float d[4];
        for (int c = 0; c < 4; ++c)
            d[c] = pixels[i][c] - mean[c];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                cov[r][c] += d[r] * d[c];
    }
    float axis[4];
    principal_axis(cov, axis);

    float sum_low[4] = {}, sum_high[4] = {};
    size_t n_low = 0, n_high = 0;
    for (size_t i = 0; i < count; ++i) {
        float t = 0;
        for (int c = 0; c < 4; ++c)
            t += (pixels[i][c] - mean[c]) * axis[c];
        float* sum = t < 0 ? sum_low : sum_high;
        (t < 0 ? n_low : n_high)++;
        for (int c = 0; c < 4; ++c)
            sum[c] += pixels[i][c];
    }
    auto average = [&](const float* sum, size_t n) {
        if (n == 0 || n == count)
            return ColourF{mean[0], mean[1], mean[2], mean[3]};
        return ColourF{sum[0] / float(n), sum[1] / float(n), sum[2] / float(n), sum[3] / float(n)};
    };
    low = average(sum_low, n_low);
    high = average(sum_high, n_high);
}

int pixel_error(const uint8_t* src, const int* decoded) {
    int e = 0;
    for (int c = 0; c < 4; ++c) {
        const int d = decoded[c] - src[c];
        e += d * d;
    }
    return e;
}

// The simple 2 bpp encoder described at the top of this file.
void encode_pvrtc2(const uint8_t* src, const PvrtcGrid& g, unsigned threads, uint8_t* out) {
    constexpr bool kTwoBpp = true;
    const uint32_t bw = pvrtc_block_width(kTwoBpp), bh = pvrtc_block_height();
    auto pixel = [&](uint32_t x, uint32_t y) { return src + (size_t(y) * g.width + x) * 4; };

    // Colours, one block row per work item.
    const size_t blocks = size_t(g.blocks_x) * g.blocks_y;
    std::vector<uint32_t> colour_words(blocks);
    std::vector<PvrtcColour> colour_a(blocks), colour_b(blocks);
    parallel_for(g.blocks_y, threads, [&](size_t by) {
        std::vector<const uint8_t*> group(size_t(bw) * bh);
        for (uint32_t bx = 0; bx < g.blocks_x; ++bx) {
            for (uint32_t y = 0; y < bh; ++y)
                for (uint32_t x = 0; x < bw; ++x)
                    group[y * bw + x] = pixel(bx * bw + x, uint32_t(by) * bh + y);
            ColourF low, high;
            low_high_colours(group.data(), group.size(), low, high);
            const size_t block = by * g.blocks_x + bx;
            colour_words[block] =
                pack_colour(low, kPvrtcColourA) | pack_colour(high, kPvrtcColourB); // mode 0
            colour_a[block] = pvrtc_colour_a(colour_words[block]);
            colour_b[block] = pvrtc_colour_b(colour_words[block]);
        }
    });

    // Modulation against the colours as the decoder upscales them.
    parallel_for(g.blocks_y, threads, [&](size_t by) {
        for (uint32_t bx = 0; bx < g.blocks_x; ++bx) {
            uint32_t mod_word = 0;
            for (uint32_t y = 0; y < bh; ++y)
                for (uint32_t x = 0; x < bw; ++x) {
                    const uint32_t px = bx * bw + x, py = uint32_t(by) * bh + y;
                    int a[4], b[4];
                    pvrtc_upscale_pixel(colour_a.data(), colour_b.data(), g, kTwoBpp, px, py, a, b);
                    const uint8_t* s = pixel(px, py);
                    if (pixel_error(s, b) < pixel_error(s, a))
                        mod_word |= 1u << (y * bw + x);
                }
            store_pvrtc_block(out + size_t(pvrtc_block_index(bx, uint32_t(by), g.blocks_x, g.blocks_y)) *
                                        kPvrtcBlockBytes,
                              {mod_word, colour_words[by * g.blocks_x + bx]});
        }
    });
}

} // namespace

bool encode_pvrtc(const PvrtcSource& source, uint32_t w, uint32_t h, bool two_bpp,
                  const PvrtcEncodeOptions& options, uint8_t* out) {
    if (!pvrtc_size_ok(w, h))
        return false;
    const PvrtcGrid g = pvrtc_grid(w, h, two_bpp);
    const unsigned threads = effective_threads(options.threads);
    const GridSource grid(source, w, h);
    if (!two_bpp) {
        encode_pvrtc4(grid, g, w, h, options.effort, threads, out);
        return true;
    }
    // The 2 bpp encoder reads the grid's RGBA pixels directly; another layout gets a copy.
    std::vector<uint8_t> copy;
    if (!grid.plain(g)) {
        copy.resize(size_t(g.width) * g.height * 4);
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x)
                for (int c = 0; c < 4; ++c)
                    copy[(size_t(y) * g.width + x) * 4 + size_t(c)] = grid.at(x, y, c);
    }
    encode_pvrtc2(copy.empty() ? grid.pixels() : copy.data(), g, threads, out);
    return true;
}

bool encode_pvrtc(const uint8_t* rgba, uint32_t w, uint32_t h, bool two_bpp,
                  const PvrtcEncodeOptions& options, uint8_t* out) {
    return encode_pvrtc(PvrtcSource{rgba}, w, h, two_bpp, options, out);
}

} // namespace texkit

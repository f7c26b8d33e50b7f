// PVRTC decoding exactly as the GPU shows a texture: each block carries two low-precision colours that
// are bilinearly upscaled between block centres (wrapping at the texture's edges), and per-pixel
// modulation values blend the two upscaled images.
#include "pvrtc_common.h"
#include "texkit/threads.h"

#include <vector>

namespace texkit {

using namespace detail;

size_t pvrtc_data_size(uint32_t w, uint32_t h, bool two_bpp) {
    if (!pvrtc_size_ok(w, h))
        return 0;
    const PvrtcGrid g = pvrtc_grid(w, h, two_bpp);
    return size_t(g.blocks_x) * g.blocks_y * 8;
}

namespace {

// At 2 bpp a block either stores one bit per pixel (weights 0 or 8), or, with its mode bit set, 2-bit
// values for the pixels of one checkerboard colour and fills the others from their stored neighbours:
// the average of all four, of the horizontal pair only or of the vertical pair only. The first stored
// value has a single bit (its low bit flags the one-direction kinds); the centre value at (4, 2) then
// also has a single bit, its low bit choosing vertical (set) or horizontal.
void unpack_modulation_2bpp(const uint32_t* mod_words, const uint32_t* colour_words, const PvrtcGrid& g,
                            std::vector<uint8_t>& weights) {
    enum Fill : uint8_t { kStored, kBoth, kHorizontal, kVertical };
    const size_t pixels = size_t(g.width) * g.height;
    std::vector<uint8_t> raw(pixels), fill(pixels);
    for (uint32_t by = 0; by < g.blocks_y; ++by)
        for (uint32_t bx = 0; bx < g.blocks_x; ++bx) {
            const size_t block = size_t(by) * g.blocks_x + bx;
            uint32_t bits = mod_words[block];
            const size_t origin = size_t(by * 4) * g.width + bx * 8;
            if (!(colour_words[block] & 1)) {
                for (uint32_t y = 0; y < 4; ++y)
                    for (uint32_t x = 0; x < 8; ++x, bits >>= 1) {
                        raw[origin + y * g.width + x] = (bits & 1) ? 3 : 0;
                        fill[origin + y * g.width + x] = kStored;
                    }
                continue;
            }
            Fill kind = kBoth;
            if (bits & 1) {
                kind = (bits & (1u << 20)) ? kVertical : kHorizontal;
                bits = (bits & ~(1u << 20)) | ((bits >> 1) & (1u << 20));
            }
            bits = (bits & ~1u) | ((bits >> 1) & 1u);
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 8; ++x) {
                    const size_t at = origin + y * g.width + x;
                    if (((x ^ y) & 1) == 0) {
                        raw[at] = bits & 3;
                        fill[at] = kStored;
                        bits >>= 2;
                    } else {
                        fill[at] = kind;
                    }
                }
        }

    // The filled pixels' neighbours are always stored ones (the checkerboard continues across blocks,
    // whose sides are even), wrapping around the texture like the colours.
    auto w_at = [&](uint32_t x, uint32_t y) { return kPvrtcModWeights[raw[size_t(y) * g.width + x]]; };
    for (uint32_t y = 0; y < g.height; ++y) {
        const uint32_t up = (y + g.height - 1) % g.height, down = (y + 1) % g.height;
        for (uint32_t x = 0; x < g.width; ++x) {
            const uint32_t left = (x + g.width - 1) % g.width, right = (x + 1) % g.width;
            const size_t at = size_t(y) * g.width + x;
            int weight = 0;
            switch (fill[at]) {
            case kStored:
                weight = kPvrtcModWeights[raw[at]];
                break;
            case kBoth:
                weight = (w_at(x, up) + w_at(x, down) + w_at(left, y) + w_at(right, y) + 2) / 4;
                break;
            case kHorizontal:
                weight = (w_at(left, y) + w_at(right, y) + 1) / 2;
                break;
            case kVertical:
                weight = (w_at(x, up) + w_at(x, down) + 1) / 2;
                break;
            }
            weights[at] = uint8_t(weight);
        }
    }
}

} // namespace

Pvrtc4Level::Pvrtc4Level(const uint8_t* data, uint32_t w, uint32_t h) : w_(w), h_(h) {
    if (!pvrtc_size_ok(w, h))
        return;
    const PvrtcGrid g = pvrtc_grid(w, h, false);
    grid_w_ = g.width, grid_h_ = g.height, blocks_x_ = g.blocks_x, blocks_y_ = g.blocks_y;
    const size_t blocks = size_t(blocks_x_) * blocks_y_;
    mod_words_.resize(blocks);
    colour_words_.resize(blocks);
    colours_.resize(blocks * 2);
    for (uint32_t by = 0; by < blocks_y_; ++by)
        for (uint32_t bx = 0; bx < blocks_x_; ++bx)
            set_block(bx, by, data + block_offset(bx, by));
}

Pvrtc4Level::~Pvrtc4Level() = default;

size_t Pvrtc4Level::block_offset(uint32_t bx, uint32_t by) const {
    return size_t(pvrtc_block_index(bx, by, blocks_x_, blocks_y_)) * kPvrtcBlockBytes;
}

void Pvrtc4Level::set_block(uint32_t bx, uint32_t by, const uint8_t* bytes) {
    const size_t block = size_t(by) * blocks_x_ + bx;
    const PvrtcBlockWords words = load_pvrtc_block(bytes);
    mod_words_[block] = words.modulation;
    colour_words_[block] = words.colour;
    colours_[block] = pvrtc_colour_a(colour_words_[block]);
    colours_[colour_words_.size() + block] = pvrtc_colour_b(colour_words_[block]);
}

void Pvrtc4Level::decode_pixel(uint32_t x, uint32_t y, uint8_t rgba[4]) const {
    const PvrtcGrid g{grid_w_, grid_h_, blocks_x_, blocks_y_};
    int a[4], b[4];
    pvrtc_upscale_pixel(colours_.data(), colours_.data() + colour_words_.size(), g, false, x, y, a, b);
    const size_t block = size_t(y / 4) * blocks_x_ + x / 4;
    const unsigned value = mod_words_[block] >> (2 * ((y % 4) * 4 + x % 4));
    pvrtc_shade(a, b, pvrtc4_weight(colour_words_[block] & 1, value), rgba);
}

bool decode_pvrtc(const uint8_t* data, uint32_t w, uint32_t h, bool two_bpp, uint8_t* rgba_out,
                  unsigned threads) {
    if (!pvrtc_size_ok(w, h))
        return false;
    const PvrtcGrid g = pvrtc_grid(w, h, two_bpp);
    const size_t blocks = size_t(g.blocks_x) * g.blocks_y;

    // Blocks in raster order, their colours at the decoder's precision.
    std::vector<uint32_t> mod_words(blocks), colour_words(blocks);
    std::vector<PvrtcColour> colour_a(blocks), colour_b(blocks);
    for (uint32_t by = 0; by < g.blocks_y; ++by)
        for (uint32_t bx = 0; bx < g.blocks_x; ++bx) {
            const PvrtcBlockWords words = load_pvrtc_block(
                data + size_t(pvrtc_block_index(bx, by, g.blocks_x, g.blocks_y)) * kPvrtcBlockBytes);
            const size_t block = size_t(by) * g.blocks_x + bx;
            mod_words[block] = words.modulation;
            colour_words[block] = words.colour;
            colour_a[block] = pvrtc_colour_a(colour_words[block]);
            colour_b[block] = pvrtc_colour_b(colour_words[block]);
        }

    // Rows are independent once the blocks are unpacked; bands of rows keep the threads' work coarse.
    constexpr uint32_t kBandRows = 16;
    const uint32_t bands = (h + kBandRows - 1) / kBandRows;
    auto shade_rows = [&](auto weight_of) {
        parallel_for(bands, effective_threads(threads), [&](size_t band) {
            const uint32_t y_end = std::min(h, uint32_t(band + 1) * kBandRows);
            for (uint32_t y = uint32_t(band) * kBandRows; y < y_end; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    int a[4], b[4];
                    pvrtc_upscale_pixel(colour_a.data(), colour_b.data(), g, two_bpp, x, y, a, b);
                    pvrtc_shade(a, b, weight_of(x, y), rgba_out + (size_t(y) * w + x) * 4);
                }
        });
    };
    if (two_bpp) {
        // A 2 bpp pixel's weight may come from its neighbours: they are unpacked for the whole grid first.
        std::vector<uint8_t> weights(size_t(g.width) * g.height);
        unpack_modulation_2bpp(mod_words.data(), colour_words.data(), g, weights);
        shade_rows([&](uint32_t x, uint32_t y) { return weights[size_t(y) * g.width + x]; });
    } else {
        shade_rows([&](uint32_t x, uint32_t y) {
            const size_t block = size_t(y / 4) * g.blocks_x + x / 4;
            return pvrtc4_weight(colour_words[block] & 1, mod_words[block] >> (2 * ((y % 4) * 4 + x % 4)));
        });
    }
    return true;
}

} // namespace texkit

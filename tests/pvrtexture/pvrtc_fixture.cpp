/*
 * Builds deterministic test inputs for the PVRTC optimiser. fill_level makes a first level of BGRA
 * pixels, chain_from_level box-filters it into a mip chain stored level after level, and
 * encode_chain wraps the chain in a PVR v3 file image of PVRTC 4 bpp blocks. model_decode turns
 * such an image back into a BGRA chain through the block model. The chain layout is w*h*4 bytes
 * per level, with sides from level_side. It is shared by chain_bytes, chain_from_level,
 * encode_chain and model_decode, so all four step through levels the same way. Each Lcg starts
 * from the caller's seed, so every output is reproducible.
 */
#include "pvrtc_fixture.h"

#include "pvrtexture/pvr_block.h"
#include "texkit/pvr_header.h"
#include "texkit/pvrtc_block.h"

#include <algorithm>
#include <cmath>

namespace pvrfixture {

using namespace pvrtexture;

namespace {

// Side of mip level `level`: the shift halves the side once per level and the floor of 1 keeps it
// valid, so width 8 gives 8, 4, 2, 1, 1 for levels 0 to 4.
int level_side(int side, int level) {
    return std::max(side >> level, 1);
}

// Byte offset of pixel (x, y) in a level of BGRA pixels; with flip the row is mirrored, so on a
// height of 8 the pixel at y = 0 is read from row 7.
size_t texel(bool flip, int x, int y, int width, int height) {
    const int row = flip ? height - 1 - y : y;
    return (size_t(row) * size_t(width) + size_t(x)) * 4;
}

// Clamps before narrowing, so 300.5 becomes 255 and -12 becomes 0 instead of wrapping; fractions
// are truncated.
uint8_t clamp8(double v) {
    return uint8_t(std::clamp(v, 0.0, 255.0));
}

// The generator is local and seeded per call, so the same arguments always give the same pixels.
void fill_level(uint8_t* out, int width, int height, Content content, uint32_t seed) {
    Lcg rng{seed};
    // Angle step per column and per row, scaled by the level's size so the waves stretch with it;
    // sides below 2 are treated as 2.
    const double fx = 6.2831853 / std::max(width, 2), fy = 6.2831853 / std::max(height, 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = out + (size_t(y) * size_t(width) + size_t(x)) * 4;
            if (content == Content::Noise) {
                const uint32_t v = rng.next();
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
                p[2] = uint8_t(v >> 16);
                // Alpha is 255 when the first draw is a multiple of 3, otherwise the low byte of a
                // further draw, so a pixel uses two or three draws.
                p[3] = uint8_t(rng.next() % 3 == 0 ? 255 : rng.next());
                continue;
            }
            // Per-pixel noise in -12..12, drawn before the channels so every non-Noise pixel uses
            // exactly one draw.
            const double noise = double(rng.next() % 25) - 12.0;
            const bool edge = (x + 2 * y) % 23 < 9; // a diagonal band with a hard edge
            // Red follows a sine along x, phase-shifted by the seed, and is raised by 40 inside
            // the band; for example x = 0, y = 4 gives (0 + 8) % 23 = 8 < 9, which is in the band.
            p[0] = clamp8(128 + 100 * std::sin(x * fx + seed) + noise + (edge ? 40 : 0));
            p[1] = clamp8(128 + 90 * std::cos(y * fy * 2) + noise);
            // Blue ramps from 0 at the first column to 255 at the last, then is shifted -30 in the
            // band and +30 outside; the max keeps the divisor at least 1 for width 1.
            p[2] = clamp8(double(x * 255) / std::max(width - 1, 1) + (edge ? -30 : 30) + noise);
            // Noise returned above, so the default branch handles PunchThrough.
            switch (content) {
            case Content::Opaque:
                p[3] = 255;
                break;
            case Content::Alpha:
                // Alpha waves along the diagonal at 1.5 times the red frequency.
                p[3] = clamp8(128 + 127 * std::sin((x + y) * fx * 1.5) + noise);
                break;
            default: {
                // Discs of visible pixels on a transparent field.
                const int cx = x % 16 - 7, cy = y % 16 - 7;
                // cx and cy run -7..8 on a 16-pixel grid, so a pixel is visible within squared
                // distance 30 of each grid centre; e.g. x = 7, y = 7 gives 0 and alpha 255, x = 15
                // gives 64 and alpha 0. The leftmost eighth of the columns (0..3 at width 32) is
                // always visible.
                p[3] = (cx * cx + cy * cy < 30 || x < width / 8) ? 255 : 0;
                break;
            }
            }
        }
    }
}

} // namespace

// Sums w*h*4 over the levels and counts levels <= 0 as one; e.g. 5 x 3 with 3 levels gives 60 + 8
// + 4 = 72 bytes.
size_t chain_bytes(int width, int height, int levels) {
    size_t total = 0;
    for (int k = 0; k < std::max(levels, 1); ++k)
        total += size_t(level_side(width, k)) * size_t(level_side(height, k)) * 4;
    return total;
}

// Copies level 0 in, then builds each level k from level k-1 at offset prev and writes it at
// offset cur; the chain is sized by chain_bytes, so levels 0 still has room for the copied first
// level.
std::vector<uint8_t> chain_from_level(const uint8_t* level0, int width, int height, int levels) {
    std::vector<uint8_t> chain(chain_bytes(width, height, levels));
    std::copy_n(level0, size_t(width) * size_t(height) * 4, chain.begin());
    size_t prev = 0, cur = size_t(width) * size_t(height) * 4;
    for (int k = 1; k < levels; ++k) {
        const int pw = level_side(width, k - 1), ph = level_side(height, k - 1);
        const int w = level_side(width, k), h = level_side(height, k);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            // Source coordinates are clamped to the previous level's edge. When a
                            // side is already 1 (8 x 1 to 4 x 1), the second row repeats the first
                            // and the average still divides four samples.
                            const int sx = std::min(2 * x + dx, pw - 1), sy = std::min(2 * y + dy, ph - 1);
                            sum += chain[prev + (size_t(sy) * size_t(pw) + size_t(sx)) * 4 + size_t(c)];
                        }
                    // Integer division truncates; samples 1, 2, 2, 2 sum to 7 and give 1.
                    chain[cur + (size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] = uint8_t(sum / 4);
                }
        // The level just written becomes the source of the next one.
        prev = cur;
        cur += size_t(w) * size_t(h) * 4;
    }
    return chain;
}

std::vector<uint8_t> make_chain(int width, int height, int levels, Content content, uint32_t seed) {
    std::vector<uint8_t> level0(size_t(width) * size_t(height) * 4);
    fill_level(level0.data(), width, height, content, seed);
    return chain_from_level(level0.data(), width, height, levels);
}

// Lays out a header, an optional orientation block, then every level's padded block grid. A first
// pass gives every block its base colours, and for Simple blocks a second pass sets modulation.
// That pass decodes 3 x 3 block neighbourhoods, so all of a level's base colours must already be
// in place.
PvrImage encode_chain(const uint8_t* chain, int width, int height, int levels, bool flip, Blocks blocks,
                      uint32_t seed) {
    PvrImage img;
    const uint32_t meta = flip ? uint32_t(texkit::kPvr3OrientationBlockSize) : 0;
    size_t data = 0;
    // PVRTC 4 bpp stores half a byte per padded texel, so each level takes padded width * padded
    // height / 2 bytes.
    for (int k = 0; k < levels; ++k)
        data += size_t(pvr_padded_side(level_side(width, k))) *
                size_t(pvr_padded_side(level_side(height, k))) / 2;
    img.data_offset = texkit::kPvrHeaderSize + meta;
    // The file is zero-filled, so any byte not written below stays 0.
    img.file.assign(img.data_offset + data, 0);
    uint8_t* f = img.file.data();
    texkit::PvrHeader header;
    header.pixel_format = 3; // PVRTC 4 bpp RGBA
    header.height = uint32_t(height);
    header.width = uint32_t(width);
    header.levels = uint32_t(levels);
    header.metadata_size = meta;
    texkit::write_pvr_header(header, f);
    if (flip) {
        texkit::write_pvr3_orientation(f + texkit::kPvrHeaderSize);
        f[65] = 1; // any non-zero vertical axis records bottom row first
    }

    Lcg rng{seed};
    // offset walks levels in the file and src walks the reference chain; they advance by different
    // sizes (padded area / 2 against w*h*4).
    size_t offset = img.data_offset, src = 0;
    for (int k = 0; k < levels; ++k) {
        const int w = level_side(width, k), h = level_side(height, k);
        const int pw = pvr_padded_side(w), ph = pvr_padded_side(h);
        uint8_t* level = f + offset;
        const uint8_t* ref = chain + src;
        for (int y = 0; y < ph; y += 4) {
            for (int x = 0; x < pw; x += 4) {
                // Blocks are placed at the position pvr_calc_swizzle gives for their corner, not
                // in raster order.
                uint8_t* dst = level + size_t(pvr_calc_swizzle(w, h, x, y)) * texkit::kPvrtcBlockBytes;
                // Random blocks get eight random bytes and skip the colour search; the modulation
                // pass below runs only for Simple.
                if (blocks == Blocks::Random) {
                    for (int i = 0; i < 8; ++i)
                        dst[i] = uint8_t(rng.next());
                    continue;
                }
                // lo starts at the maximum and hi at zero, so the first visible texel sets both.
                PVR_RGBA lo{255, 255, 255, 255}, hi{0, 0, 0, 0};
                bool any = false;
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) {
                        // Texels of the padding outside the real level take no part in the block's
                        // range.
                        if (x + c >= w || y + r >= h)
                            continue;
                        const uint8_t* p = ref + texel(flip, x + c, y + r, w, h);
                        // Reorders the chain's BGRA bytes into the order PVR_RGBA holds them.
                        const PVR_RGBA v{p[2], p[1], p[0], p[3]};
                        for (int ch = 0; ch < 4; ++ch) {
                            lo[ch] = std::min(lo[ch], v[ch]);
                            hi[ch] = std::max(hi[ch], v[ch]);
                        }
                        any = true;
                    }
                // A block lying wholly in the padding gets opaque black at both ends.
                if (!any)
                    lo = hi = PVR_RGBA{0, 0, 0, 255};
                // The block is marked opaque only when its minimum alpha is 255, that is when
                // every visible texel is opaque.
                const bool opaque = lo.a == 255;
                PVR_4BPP_BLOCK b;
                b.color_a_opaque = b.color_b_opaque = opaque;
                b.color_a = lo;
                b.color_b = hi;
                pvr_block_encode_4bpp(dst, &b);
            }
        }
        // Modulation values: the block model's best for every pixel, given all base colours.
        std::vector<uint8_t> scratch(size_t(w) * size_t(h) * 4);
        // Runs after the level's loop above has set every base colour, because
        // pvr_load_decode_9block reads neighbouring blocks as well.
        if (blocks == Blocks::Simple) {
            for (int y = 0; y < ph; y += 4)
                for (int x = 0; x < pw; x += 4) {
                    PVR_4BPP_BLOCK nine[9];
                    pvr_load_decode_9block(level, x, y, w, h, nine);
                    pvr_fix_modulation_data(ref, flip, x, y, w, h, nine, scratch.data(), level);
                }
        }
        offset += size_t(pw) * size_t(ph) / 2;
        src += size_t(w) * size_t(h) * 4;
    }
    return img;
}

// Decodes each level block by block into a zeroed chain of chain_bytes size, passing the same flip
// as encode_chain so the result lines up with the reference chain.
std::vector<uint8_t> model_decode(const PvrImage& image, int width, int height, int levels, bool flip) {
    std::vector<uint8_t> out(chain_bytes(width, height, levels));
    size_t offset = image.data_offset, dst = 0;
    for (int k = 0; k < levels; ++k) {
        const int w = level_side(width, k), h = level_side(height, k);
        const int pw = pvr_padded_side(w), ph = pvr_padded_side(h);
        for (int y = 0; y < ph; y += 4)
            for (int x = 0; x < pw; x += 4)
                pvr_update_decoded_block(flip, x, y, w, h, out.data() + dst, image.file.data() + offset);
        offset += size_t(pw) * size_t(ph) / 2;
        dst += size_t(w) * size_t(h) * 4;
    }
    return out;
}

// FNV-1a over the bytes with the standard 64-bit prime; passing one result as the next call's hash
// chains two buffers into one hash.
uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace pvrfixture

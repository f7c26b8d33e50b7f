#include "pvrtexture/pvr_guard.h"

#include "pvrtexture/pvr_block.h"
#include "texkit/pvrtc.h"
#include "texkit/threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace pvrtexture {

namespace {

constexpr size_t kBlockBytes = 8;
// A change is judged over the pixels its block can influence: from 2 pixels before the block's first
// column and row to 2 past its last (the bilinear footprint, rounded out to an 8 x 8 square).
constexpr int kReachBefore = 2, kReachAfter = 6;
// Sweeps over all blocks; a block refused once may pass after its neighbours moved.
constexpr int kSweeps = 2;

struct Totals {
    int64_t colour = 0;
    int64_t alpha = 0;
    bool no_worse_than(const Totals& o) const { return colour <= o.colour && alpha <= o.alpha; }
};

// The alpha error of a pixel, kept as its distance (the error is its square), so that a level's errors
// take little memory.
using AlphaDistance = uint8_t;
inline int64_t alpha_error(AlphaDistance d) {
    return int64_t(d) * d;
}

// Per-pixel errors of one level against its reference: colour (squared error weighted by the reference
// alpha) and alpha.
struct PixelErrors {
    std::vector<int32_t> colour;
    std::vector<AlphaDistance> alpha;
    Totals totals() const {
        Totals t;
        for (size_t i = 0; i < colour.size(); ++i)
            t.colour += colour[i], t.alpha += alpha_error(alpha[i]);
        return t;
    }
};

// One level being judged: its reference, geometry, and the blocks as they stand.
class Level {
public:
    Level(const uint8_t* reference, uint32_t w, uint32_t h, bool flipped, unsigned threads)
        : reference_(reference), w_(w), h_(h), flipped_(flipped), threads_(threads) {}

    // The errors of every pixel of `data` as the device shows it.
    bool errors(const uint8_t* data, PixelErrors& out) const {
        // Each pixel's colour error takes the place of its 4 decoded bytes: the decode needs no buffer of its
        // own.
        static_assert(sizeof(int32_t) == 4, "a colour error holds one decoded pixel");
        out.colour.resize(size_t(w_) * h_);
        out.alpha.resize(size_t(w_) * h_);
        auto* decoded = reinterpret_cast<uint8_t*>(out.colour.data());
        if (!texkit::decode_pvrtc(data, w_, h_, false, decoded, threads_))
            return false;
        texkit::parallel_for(h_, threads_, [&](size_t y) {
            for (uint32_t x = 0; x < w_; ++x) {
                const size_t p = y * w_ + x;
                uint8_t pixel[4];
                std::memcpy(pixel, decoded + p * 4, 4);
                pixel_errors(uint32_t(x), uint32_t(y), pixel, out.colour[p], out.alpha[p]);
            }
        });
        return true;
    }

    // Moves blocks of `current` (whose errors `errors` holds) to their `target` version wherever that
    // lowers the errors of the pixels they influence without raising either. Blocks two apart influence
    // disjoint pixels, so the blocks of one parity class are tried side by side, each on its own.
    void sweep(std::vector<uint8_t>& current, const uint8_t* target, PixelErrors& errors) const {
        texkit::Pvrtc4Level level(current.data(), w_, h_);
        for (int round = 0; round < kSweeps; ++round) {
            std::atomic<bool> moved{false};
            for (uint32_t phase = 0; phase < 4; ++phase) {
                std::vector<std::pair<uint32_t, uint32_t>> candidates;
                for (uint32_t by = phase / 2; by < level.blocks_y(); by += 2)
                    for (uint32_t bx = phase % 2; bx < level.blocks_x(); bx += 2) {
                        const size_t at = level.block_offset(bx, by);
                        if (std::memcmp(current.data() + at, target + at, kBlockBytes) != 0)
                            candidates.emplace_back(bx, by);
                    }
                texkit::parallel_for(candidates.size(), threads_, [&](size_t i) {
                    const auto [bx, by] = candidates[i];
                    if (try_block(level, bx, by, current.data(), target, errors))
                        moved = true;
                });
            }
            if (!moved)
                break;
        }
    }

private:
    void pixel_errors(uint32_t x, uint32_t y, const uint8_t* decoded, int32_t& colour,
                      AlphaDistance& alpha) const {
        const uint8_t* r = reference_ + (size_t(flipped_ ? h_ - 1 - y : y) * w_ + x) * 4; // B G R A
        const int db = int(decoded[2]) - r[0], dg = int(decoded[1]) - r[1], dr = int(decoded[0]) - r[2];
        const int da = int(decoded[3]) - r[3];
        colour = (db * db + dg * dg + dr * dr) * r[3];
        alpha = AlphaDistance(da < 0 ? -da : da);
    }

    // Tries the target version of block (bx, by); keeps it when it is better, else puts the block back.
    bool try_block(texkit::Pvrtc4Level& level, uint32_t bx, uint32_t by, uint8_t* current,
                   const uint8_t* target, PixelErrors& errors) const {
        constexpr int kSide = kReachAfter + kReachBefore;
        size_t pixel[kSide * kSide];
        int32_t colour[kSide * kSide];
        AlphaDistance alpha[kSide * kSide];
        int n = 0;
        Totals before, after;
        const size_t at = level.block_offset(bx, by);
        level.set_block(bx, by, target + at);
        for (int dy = -kReachBefore; dy < kReachAfter; ++dy) {
            const uint32_t y =
                uint32_t((int(by * 4) + dy + int(level.grid_height())) % int(level.grid_height()));
            if (y >= h_)
                continue;
            for (int dx = -kReachBefore; dx < kReachAfter; ++dx) {
                const uint32_t x =
                    uint32_t((int(bx * 4) + dx + int(level.grid_width())) % int(level.grid_width()));
                if (x >= w_)
                    continue;
                uint8_t decoded[4];
                level.decode_pixel(x, y, decoded);
                pixel[n] = size_t(y) * w_ + x;
                pixel_errors(x, y, decoded, colour[n], alpha[n]);
                before.colour += errors.colour[pixel[n]], before.alpha += alpha_error(errors.alpha[pixel[n]]);
                after.colour += colour[n], after.alpha += alpha_error(alpha[n]);
                ++n;
            }
        }
        if (!after.no_worse_than(before) || (after.colour == before.colour && after.alpha == before.alpha)) {
            level.set_block(bx, by, current + at);
            return false;
        }
        std::memcpy(current + at, target + at, kBlockBytes);
        for (int i = 0; i < n; ++i) {
            errors.colour[pixel[i]] = colour[i];
            errors.alpha[pixel[i]] = alpha[i];
        }
        return true;
    }

    const uint8_t* reference_;
    uint32_t w_, h_;
    bool flipped_;
    unsigned threads_;
};

// The level data to keep: the optimiser's, minus what made it worse; or the kit's, plus what improves it.
bool guard_level(const Level& level, size_t bytes, const uint8_t* original, uint8_t* optimised) {
    // Only one set of per-pixel errors is kept at a time: large textures are checked in little memory.
    PixelErrors errors;
    if (!level.errors(original, errors))
        return false;
    const Totals original_totals = errors.totals();
    if (!level.errors(optimised, errors))
        return false;
    std::vector<uint8_t> result(optimised, optimised + bytes);
    level.sweep(result, original, errors);
    if (!errors.totals().no_worse_than(original_totals)) {
        if (!level.errors(original, errors))
            return false;
        result.assign(original, original + bytes);
        level.sweep(result, optimised, errors);
    }
    std::memcpy(optimised, result.data(), bytes);
    return true;
}

} // namespace

bool pvrtc_keep_device_improvements(const uint8_t* reference, uint32_t width, uint32_t height,
                                    uint32_t levels, const uint8_t* original, uint8_t* optimised, size_t size,
                                    unsigned threads) {
    size_t offset = 0, offset_original = 0;
    bool flipped = false, flipped_original = false;
    if (!reference || !original || !optimised ||
        !pvr_locate_texture_data(optimised, size, &offset, &flipped) ||
        !pvr_locate_texture_data(original, size, &offset_original, &flipped_original) ||
        offset != offset_original || flipped != flipped_original)
        return false;
    threads = texkit::effective_threads(threads);

    // Judge every level first, so a level that cannot be read leaves the whole file untouched.
    std::vector<uint8_t> merged(optimised + offset, optimised + size);
    size_t at = 0;
    uint32_t w = width, h = height;
    for (uint32_t i = 0; i < std::max(levels, 1u); ++i) {
        const size_t bytes = texkit::pvrtc_data_size(w, h, false);
        if (bytes == 0 || at + bytes > merged.size())
            break;
        if (std::memcmp(original + offset + at, merged.data() + at, bytes) != 0 &&
            !guard_level(Level(reference, w, h, flipped, threads), bytes, original + offset + at,
                         merged.data() + at))
            return false;
        reference += size_t(w) * h * 4;
        at += bytes;
        if (w == 1 || h == 1)
            break;
        w /= 2, h /= 2;
    }
    std::memcpy(optimised + offset, merged.data(), merged.size());
    return true;
}

} // namespace pvrtexture

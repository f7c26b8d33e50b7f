// Inside the colour compressors: the block as the searches see it, error weights, packing of every mode
// and the searches of each mode.
#pragma once

#include "etckit/compress.h"
#include "tables.h"

#include <cstdint>
#include <limits>

namespace etckit::detail {

// Squared-error weights per channel (red, green, blue).
struct Weights {
    int w[3];
};
inline constexpr Weights kPlainWeights{{1, 1, 1}};
// About 0.30, 0.59 and 0.11 of 128: each channel by its share of luminance.
inline constexpr Weights kPerceptualWeights{{4, 5, 3}};

inline const Weights& weights_of(Metric metric) {
    return metric == Metric::Plain ? kPlainWeights : kPerceptualWeights;
}

// The 16 pixels in index order (pixel (x, y) at index_position(x, y)).
struct BlockPixels {
    int c[3][16];
    // Pixels whose colour is coded; the others are transparent (punch-through only).
    uint16_t opaque = 0xFFFF;
    // How much each pixel's error counts, 0..kMaxPixelWeight (0 for transparent pixels).
    int weight[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The largest pixel weight; weights this small keep every block error within 32 bits.
inline constexpr int kMaxPixelWeight = 8;

inline constexpr int64_t kNoError = std::numeric_limits<int64_t>::max();

// A coded colour block and its error against the pixels.
struct Coded {
    int64_t err = kNoError;
    uint64_t bits = 0;
};

inline void keep_better(Coded& best, const Coded& candidate) {
    if (candidate.err < best.err)
        best = candidate;
}

// How far the searches go: fast; thorough (the refinements of the exhaustive search without its widest
// scans, for the fast perceptual coder); exhaustive.
enum class Depth { Fast, Thorough, Exhaustive };

// How the block may be coded.
struct Settings {
    Depth depth = Depth::Fast;
    Weights weights = kPlainWeights;
    // Punch-through format: no individual mode, bit 33 is the opaque bit.
    bool punchthrough = false;
    // Some pixels are transparent: the opaque bit is 0, index 2 is reserved for them, the small modifiers
    // of the differential mode are 0, and planar mode is unavailable.
    bool transparent = false;
    bool etc1_only = false;
};

// Scratch memory and random numbers of one compressor call, from the caller's hooks.
class Workspace {
public:
    Workspace(const Hooks& hooks, uint32_t seed);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Zeroed memory that lives as long as the workspace; ends the call through the fail hook when the
    // hook has none.
    void* allocate(size_t bytes);
    // 0..0x7FFF.
    int random();

private:
    const Hooks& hooks_;
    uint32_t state_ = 0;
    static constexpr int kMaxBlocks = 4;
    void* blocks_[kMaxBlocks] = {};
    int count_ = 0;
};

// Decodes a colour block (bit 33 read as the opaque bit when `punchthrough`) into 16 RGBA pixels in rows.
void decode_colour_bits(uint64_t bits, bool punchthrough, uint8_t rgba[64]);

// Exact error of a coded colour block, by decoding it: weighted squared error over the opaque pixels (each
// pixel's by its weight);
// a transparent pixel must decode transparent and an opaque one opaque, else the block does not count.
int64_t coded_error(uint64_t bits, const BlockPixels& px, const Settings& settings);

// Packing. Colours are quantised values; `index` holds the 2-bit pixel indices by index position.
uint64_t pack_individual(bool flip, const int base[2][3], const int table[2], const uint8_t index[16]);
uint64_t pack_differential(bool flip, const int base[3], const int delta[3], const int table[2],
                           const uint8_t index[16], bool bit33);
// Colours of 4 bits; the distance index chooses d. Answers 0 when the layout cannot hold the mode.
uint64_t pack_t(const int c1[3], const int c2[3], int distance, const uint8_t index[16], bool bit33);
uint64_t pack_h(const int c1[3], const int c2[3], int distance, const uint8_t index[16], bool bit33);
// Origin, horizontal and vertical colours of 6, 7 and 6 bits.
uint64_t pack_planar(const int o[3], const int h[3], const int v[3]);

// The searches of each mode; each answers its best block (err kNoError when the mode cannot code it).
Coded search_two_base_modes(const BlockPixels& px, const Settings& settings, Workspace& ws);
Coded search_planar(const BlockPixels& px, const Settings& settings, int64_t best_so_far);
Coded search_t_h(const BlockPixels& px, const Settings& settings, int64_t best_so_far);

} // namespace etckit::detail

// The constant tables and bit helpers of the ETC formats, shared by the decoders and the compressors.
#pragma once

#include <algorithm>
#include <cstdint>

namespace etckit::detail {

// Intensity modifiers of the individual and differential modes, in pixel-index order: index 0 is +a
// (small positive), 1 +b (large positive), 2 -a, 3 -b.
inline constexpr int kModifiers[8][4] = {
    {2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
    {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183},
};

// Distances of the T and H modes.
inline constexpr int kThDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// EAC alpha modifiers by table index, in pixel-index order.
inline constexpr int kEacModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8},
};

constexpr int clamp255(int v) {
    return std::clamp(v, 0, 255);
}

// Widening a quantised channel to 8 bits by repeating its top bits.
constexpr int extend4(int v) {
    return v << 4 | v;
}
constexpr int extend5(int v) {
    return v << 3 | v >> 2;
}
constexpr int extend6(int v) {
    return v << 2 | v >> 4;
}
constexpr int extend7(int v) {
    return v << 1 | v >> 6;
}

// A 3-bit two's-complement field.
constexpr int signed3(int v) {
    return v >= 4 ? v - 8 : v;
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

inline void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

// Position of pixel (x, y) in the index bits: the pixels are numbered down the columns.
constexpr int index_position(int x, int y) {
    return x * 4 + y;
}

} // namespace etckit::detail

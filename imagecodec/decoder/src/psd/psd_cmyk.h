// CMYK to RGB for the PSD reader: the average of an interpolation in a 17 x 17 x 17 x 17 colour grid and an
// ink-mixing model, behind a per-decoder cache.
//
// Ink amounts run from 0 (no ink) to 255 (full ink); PSD files store them inverted, the caller turns them.
// The grid is made once per process from the ink model, corrected so that its corners hold the press
// colours of the inks alone, of no ink and of all four inks.
#pragma once

#include <cstdint>

namespace zel::psd {

struct Bgr {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    bool operator==(const Bgr&) const = default;
};

// 16384 remembered conversions, plain data (all zero = empty), so it can live in a reader's work record.
struct CmykCache {
    struct Slot {
        uint8_t c, m, y, k;
        uint8_t valid;
        uint8_t blue, green, red;
    };
    static constexpr int kSlots = 16384;
    Slot slots[kSlots];
};

inline constexpr int kGridPoints = 17; // grid point 16 stands for full ink (255)

// The grid: kGridPoints^4 entries of (blue, green, red), index c + 17 m + 289 y + 4913 k (grid points).
// Built on first use, safely when several threads ask at once.
const uint8_t* cmyk_data();

// Full black ink gives black; otherwise the cached or newly computed average of the two functions below.
Bgr ConvertCMYKtoRGB(CmykCache& cache, int c, int m, int y, int k);
// Interpolation in cmyk_data over C, M, Y on the two K layers around k.
Bgr cmyk_to_rgb_func1(int c, int m, int y, int k);
// The ink-mixing model: absorption of the coloured inks on the paper, darkened by black.
Bgr cmyk_to_rgb_func2(int c, int m, int y, int k);

} // namespace zel::psd

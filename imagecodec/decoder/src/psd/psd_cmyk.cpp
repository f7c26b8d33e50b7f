// CMYK to RGB for the PSD reader. See psd_cmyk.h.
#include "psd_cmyk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zel::psd {

namespace {

// Dot-gain curves of the four inks: curve[i] = 255 (i / 255)^exponent.
struct Curves {
    std::array<double, 256> c, m, y, k;
};

const Curves& curves() {
    static const Curves table = [] {
        Curves t{};
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            t.c[i] = 255 * std::pow(v, 1.42);
            t.m[i] = 255 * std::pow(v, 1.5);
            t.y[i] = 255 * std::pow(v, 1.45);
            t.k[i] = 255 * std::pow(v, 0.68);
        }
        return t;
    }();
    return table;
}

uint8_t to_byte(double v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

constexpr int kStride[4] = {1, kGridPoints, kGridPoints* kGridPoints, kGridPoints* kGridPoints* kGridPoints};
constexpr int kGridEntries = kGridPoints * kGridPoints * kGridPoints * kGridPoints;

int ink_of_grid_point(int g) {
    return g == kGridPoints - 1 ? 255 : g * 16;
}

// The press colours (red, green, blue) at the corners of the grid that fix the table: a corner is named by
// the inks it holds in full (bits 0 to 3: C, M, Y, K); the other corners keep the model's colour.
struct Anchor {
    int corner;
    double red, green, blue;
};
constexpr Anchor kAnchors[] = {
    {0x0, 255, 255, 255}, // no ink
    {0x1, 0, 172, 239},   // cyan
    {0x2, 231, 0, 139},   // magenta
    {0x4, 255, 242, 0},   // yellow
    {0x8, 40, 37, 38},    // black
    {0xF, 0, 0, 0},       // all four
};

// The model everywhere, plus the anchors' differences from the model spread over the grid by multilinear
// weights, so that the corners hold the anchors exactly and the grid stays smooth.
std::vector<uint8_t> build_grid() {
    struct Residual {
        int corner;
        double d[3]; // blue, green, red
    };
    std::vector<Residual> residuals;
    for (const Anchor& a : kAnchors) {
        int ink[4];
        for (int i = 0; i < 4; ++i)
            ink[i] = (a.corner >> i) & 1 ? 255 : 0;
        const Bgr model = cmyk_to_rgb_func2(ink[0], ink[1], ink[2], ink[3]);
        residuals.push_back({a.corner, {a.blue - model.blue, a.green - model.green, a.red - model.red}});
    }
    std::vector<uint8_t> grid(static_cast<size_t>(kGridEntries) * 3);
    for (int index = 0; index < kGridEntries; ++index) {
        int g[4];
        for (int i = 0; i < 4; ++i)
            g[i] = index / kStride[i] % kGridPoints;
        const Bgr model = cmyk_to_rgb_func2(ink_of_grid_point(g[0]), ink_of_grid_point(g[1]),
                                            ink_of_grid_point(g[2]), ink_of_grid_point(g[3]));
        double v[3] = {double(model.blue), double(model.green), double(model.red)};
        for (const Residual& r : residuals) {
            double w = 1;
            for (int i = 0; i < 4; ++i) {
                const double t = g[i] / double(kGridPoints - 1);
                w *= (r.corner >> i) & 1 ? t : 1 - t;
            }
            for (int ch = 0; ch < 3; ++ch)
                v[ch] += w * r.d[ch];
        }
        for (int ch = 0; ch < 3; ++ch)
            grid[static_cast<size_t>(index) * 3 + ch] = to_byte(std::round(v[ch]));
    }
    return grid;
}

} // namespace

const uint8_t* cmyk_data() {
    static const std::vector<uint8_t> grid = build_grid();
    return grid.data();
}

Bgr cmyk_to_rgb_func1(int c, int m, int y, int k) {
    const uint8_t* grid = cmyk_data();
    const int ink[4] = {c, m, y, k};
    int base = 0;
    double f[4];
    for (int i = 0; i < 4; ++i) {
        base += (ink[i] >> 4) * kStride[i];
        f[i] = (ink[i] & 15) / 15.0;
    }
    double acc[3] = {0, 0, 0};
    for (int corner = 0; corner < 16; ++corner) {
        double w = 1;
        int index = base;
        for (int i = 0; i < 4; ++i) {
            const bool upper = (corner >> i) & 1;
            w *= upper ? f[i] : 1 - f[i];
            index += upper ? kStride[i] : 0;
        }
        if (w == 0)
            continue;
        const uint8_t* e = grid + static_cast<size_t>(index) * 3;
        for (int ch = 0; ch < 3; ++ch)
            acc[ch] += w * e[ch];
    }
    return Bgr{to_byte(acc[0] + 0.5), to_byte(acc[1] + 0.5), to_byte(acc[2] + 0.5)};
}

Bgr cmyk_to_rgb_func2(int c, int m, int y, int k) {
    const Curves& cv = curves();
    // Red, green, blue of cyan, magenta and yellow ink, and of the paper.
    static constexpr double kInk[3][3] = {{0, 162, 232}, {234, 0, 128}, {255, 244, 0}};
    static constexpr double kPaper[3] = {255, 255, 250};
    const double amount[3] = {cv.c[c], cv.m[m], cv.y[y]};
    const double overlap = std::min(1.0, std::max(0.0, amount[0] + amount[1] + amount[2] - 255) * 0.5 / 255);
    const double n = (255 - 20 * overlap) / 255;
    const double black = cv.k[255 - k] / 255;
    double out[3];
    for (int j = 0; j < 3; ++j) {
        double sum = 0;
        for (int i = 0; i < 3; ++i)
            sum += (255 - kInk[i][j]) * amount[i];
        const double absorbed = std::min(255.0, 0.96 / 255 * sum);
        out[j] = ((kPaper[j] + 255) * 0.5 - n * absorbed) * black + 0.5;
    }
    return Bgr{to_byte(out[2]), to_byte(out[1]), to_byte(out[0])};
}

Bgr ConvertCMYKtoRGB(CmykCache& cache, int c, int m, int y, int k) {
    if (k == 255)
        return Bgr{0, 0, 0};
    const int home = k ^ (y << 2) ^ (m << 4) ^ (c << 6);
    int free_slot = -1;
    for (int i = 0; i < 4; ++i) {
        const int s = (home + 17 * i) % CmykCache::kSlots;
        const CmykCache::Slot& slot = cache.slots[s];
        if (!slot.valid) {
            free_slot = s; // slots are filled in probe order: nothing further along
            break;
        }
        if (slot.c == c && slot.m == m && slot.y == y && slot.k == k)
            return Bgr{slot.blue, slot.green, slot.red};
    }
    const Bgr a = cmyk_to_rgb_func1(c, m, y, k);
    const Bgr b = cmyk_to_rgb_func2(c, m, y, k);
    const Bgr result{static_cast<uint8_t>((a.blue + b.blue) >> 1),
                     static_cast<uint8_t>((a.green + b.green) >> 1),
                     static_cast<uint8_t>((a.red + b.red) >> 1)};
    CmykCache::Slot& slot = cache.slots[free_slot >= 0 ? free_slot : home];
    slot = CmykCache::Slot{static_cast<uint8_t>(c),
                           static_cast<uint8_t>(m),
                           static_cast<uint8_t>(y),
                           static_cast<uint8_t>(k),
                           1,
                           result.blue,
                           result.green,
                           result.red};
    return result;
}

} // namespace zel::psd

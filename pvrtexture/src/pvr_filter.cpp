/*
 * Gives the fully transparent pixels of a BGRA image colours taken from nearby visible pixels, and
 * never changes alpha. pvrtc_optimize_filter marks each pixel in a mask as visible or unknown.
 * pvr_grow_color then spreads averaged colours outward one ring per pass, recording in the mask
 * the pass after which each filled pixel counts as known. The mode then adds its step: mirrored
 * sampling at some blend strength, mirroring plus a blur, random noise, or plain white. The
 * neighbourhood steps wrap around the image edges, and pixels still unknown at the end get a flat
 * fill.
 */
#include "pvrtexture/pvr_filter.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace pvrtexture {

namespace {

// Colour spreads one ring of pixels per pass, so pixels more than 30 steps (diagonal steps
// counting as one) from any visible pixel stay unknown until the final fill.
constexpr int kGrowPasses = 30;
constexpr int kMirrorPasses = 20;
constexpr int kMirrorSteps = 20;
constexpr int kMirrorReach = 20;

// Byte order of a pixel.
constexpr int kB = 0, kG = 1, kR = 2, kA = 3;

// The image seen as a torus: every coordinate wraps with a true modulo, so even a 1 x 1 image has all
// its neighbours (itself).
struct Torus {
    int w, h;
    // `%` keeps the sign of x, so one addition brings a negative remainder into range: x = -5 with
    // w = 4 gives -1, then 3.
    size_t at(int x, int y) const {
        x %= w;
        y %= h;
        if (x < 0)
            x += w;
        if (y < 0)
            y += h;
        return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
    }
};

bool usable(const uint8_t* image, int width, int height) {
    return image && width > 0 && height > 0;
}

// Multiplied in size_t so that large images cannot overflow int.
size_t pixel_count(int width, int height) {
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// Alpha is left untouched, so every pixel this file fills keeps alpha 0.
void set_rgb(uint8_t* px, int r, int g, int b) {
    px[kB] = static_cast<uint8_t>(b);
    px[kG] = static_cast<uint8_t>(g);
    px[kR] = static_cast<uint8_t>(r);
}

// The pseudo-random sequence the noise mode is defined by (a classic 32-bit linear congruential
// generator, 15-bit outputs).
struct Lcg {
    // pvr_simple_noise seeds it with 1, so the same image always gets the same noise. The outputs
    // lie in 0..32767.
    uint32_t state;
    int next() {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    }
};

} // namespace

// Returns 0 for a null or empty image, which makes pvrtc_optimize_filter do nothing.
int64_t pvr_count_alpha0(const uint8_t* image, int width, int height) {
    if (!usable(image, width, height))
        return 0;
    int64_t count = 0;
    const size_t n = pixel_count(width, height);
    for (size_t i = 0; i < n; ++i)
        count += image[i * 4 + kA] == 0;
    return count;
}

// `mask` must hold width * height bytes. Alpha 0 is the only test, so a pixel with alpha 1 counts
// as visible.
void pvr_set_mask(const uint8_t* image, int width, int height, uint8_t* mask) {
    const size_t n = pixel_count(width, height);
    for (size_t i = 0; i < n; ++i)
        mask[i] = image[i * 4 + kA] == 0 ? kMaskUnknown : kMaskVisible;
}

void pvr_grow_color(uint8_t* image, int width, int height, uint8_t* mask) {
    const Torus t{width, height};
    for (int pass = 0; pass < kGrowPasses; ++pass) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const size_t self = t.at(x, y);
                if (mask[self] != kMaskUnknown)
                    continue;
                // The first known neighbour decides whether the pixel starts now and how far it looks.
                int first = -1;
                // Neighbours are scanned row by row from the top-left. A neighbour is known when
                // its mask is at most the pass number, so pixels filled in this pass serve only
                // from the next pass on.
                for (int dy = -1; dy <= 1 && first < 0; ++dy)
                    for (int dx = -1; dx <= 1 && first < 0; ++dx)
                        if ((dx || dy) && mask[t.at(x + dx, y + dy)] <= pass)
                            first = static_cast<int>(t.at(x + dx, y + dy));
                if (first < 0)
                    continue;
                const uint8_t* f = image + static_cast<size_t>(first) * 4;
                const bool bright = f[kB] >= 250 || f[kG] >= 250 || f[kR] >= 250;
                // Pass 0 next to a near-white first neighbour uses radius 1, so beside (250, 10,
                // 10) only the 8 adjacent pixels are averaged. Passes 3 to 5 use radius 3, and all
                // others use 2.
                const int radius = (pass == 0 && bright) ? 1 : (pass >= 3 && pass <= 5) ? 3 : 2;
                int sum_b = 0, sum_g = 0, sum_r = 0, count = 0;
                for (int dy = -radius; dy <= radius; ++dy) {
                    for (int dx = -radius; dx <= radius; ++dx) {
                        if (!dx && !dy)
                            continue;
                        const size_t q = t.at(x + dx, y + dy);
                        if (mask[q] > pass)
                            continue;
                        sum_b += image[q * 4 + kB];
                        sum_g += image[q * 4 + kG];
                        sum_r += image[q * 4 + kR];
                        ++count;
                    }
                }
                // count is at least 1, because the neighbour found above is known and lies within
                // every radius.
                set_rgb(image + self * 4, sum_r / count, sum_g / count, sum_b / count);
                // Known from the next pass on, so a pass moves the coloured border by one pixel.
                mask[self] = static_cast<uint8_t>(pass + 1);
            }
        }
    }
}

void pvr_mirror_color(uint8_t* image, int width, int height, const uint8_t* mask, int strength) {
    const Torus t{width, height};
    for (int pass = 0; pass < kMirrorPasses; ++pass) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const size_t self = t.at(x, y);
                // In pass p a pixel is rewritten only when its mask value exceeds p, and
                // neighbours with a value of at most p are its sources.
                if (mask[self] < pass + 1)
                    continue;
                int known = 0, sum_dx = 0, sum_dy = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if ((dx || dy) && mask[t.at(x + dx, y + dy)] <= pass) {
                            ++known;
                            sum_dx += dx;
                            sum_dy += dy;
                        }
                    }
                }
                if (!known)
                    continue;
                // Sample along the ray that points into the known area.
                const double dir_x = static_cast<double>(sum_dx) / known;
                const double dir_y = static_cast<double>(sum_dy) / known;
                int sum_b = 0, sum_g = 0, sum_r = 0, samples = 0;
                for (int m = 0; m < kMirrorSteps; ++m) {
                    const int ox = std::clamp(static_cast<int>(m * dir_x), -kMirrorReach, kMirrorReach);
                    const int oy = std::clamp(static_cast<int>(m * dir_y), -kMirrorReach, kMirrorReach);
                    const size_t q = t.at(x + ox, y + oy);
                    if (mask[q] > pass)
                        continue;
                    sum_b += image[q * 4 + kB];
                    sum_g += image[q * 4 + kG];
                    sum_r += image[q * 4 + kR];
                    ++samples;
                }
                uint8_t* px = image + self * 4;
                const int target[3] = {samples ? sum_b / samples : px[kB], samples ? sum_g / samples : px[kG],
                                       samples ? sum_r / samples : px[kR]};
                for (int c = 0; c < 3; ++c) {
                    // strength is the percentage taken from the ray average: at 25, a channel at
                    // 100 with target 200 becomes 125. Changes are made in place, so later pixels
                    // of the same pass read colours already blended.
                    const int v = (strength * target[c] + (100 - strength) * px[c]) / 100;
                    px[c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            }
        }
    }
}

void pvr_blur(uint8_t* image, int width, int height, const uint8_t* mask) {
    const Torus t{width, height};
    std::vector<uint8_t> scratch;
    try {
        // If allocation fails, the image is left unblurred.
        scratch.resize(pixel_count(width, height) * 3);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The centre and edge neighbours weigh 1 and the diagonals 0.7, so the weights add up to 5 +
    // 2.8 = 7.8 and dividing by it keeps the brightness.
    constexpr double kEdge = 1.0, kDiagonal = 0.7, kTotal = 7.8;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t self = t.at(x, y);
            if (mask[self] == kMaskVisible)
                continue;
            double sum[3] = {0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const double weight = (dx && dy) ? kDiagonal : kEdge;
                    const uint8_t* q = image + t.at(x + dx, y + dy) * 4;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += q[c] * weight;
                }
            }
            // Results go to scratch so that every pixel is blurred from unblurred neighbours.
            // Visible pixels feed the blur but are never changed.
            for (int c = 0; c < 3; ++c)
                scratch[self * 3 + c] = static_cast<uint8_t>(std::clamp(sum[c] / kTotal, 0.0, 255.0));
        }
    }
    const size_t n = pixel_count(width, height);
    for (size_t i = 0; i < n; ++i)
        if (mask[i] != kMaskVisible)
            std::copy_n(&scratch[i * 3], 3, image + i * 4);
}

void pvr_simple_noise(uint8_t* image, int width, int height, const uint8_t* mask) {
    Lcg rng{1};
    const size_t n = pixel_count(width, height);
    for (size_t i = 0; i < n; ++i) {
        if (mask[i] == kMaskVisible || mask[i] == kMaskUnknown)
            continue;
        // Only pixels filled by pvr_grow_color get noise. Each channel is (v >> 5) % 100 + 78,
        // which lies in 78..177; v = 3200 gives 78.
        const int a = rng.next(), b = rng.next(), c = rng.next();
        set_rgb(image + i * 4, (a >> 5) % 100 + 78, (b >> 5) % 100 + 78, (c >> 5) % 100 + 78);
    }
}

void pvr_simple_color(uint8_t* image, int width, int height, const uint8_t* mask, uint8_t r, uint8_t g,
                      uint8_t b) {
    const size_t n = pixel_count(width, height);
    // Grown pixels get the colour here and unknown ones get it in pvr_space_fill, so every
    // non-visible pixel ends up with it.
    for (size_t i = 0; i < n; ++i)
        if (mask[i] != kMaskVisible && mask[i] != kMaskUnknown)
            set_rgb(image + i * 4, r, g, b);
    pvr_space_fill(image, width, height, mask, r, g, b);
}

void pvr_space_fill(uint8_t* image, int width, int height, const uint8_t* mask, uint8_t r, uint8_t g,
                    uint8_t b) {
    const size_t n = pixel_count(width, height);
    for (size_t i = 0; i < n; ++i)
        if (mask[i] == kMaskUnknown)
            set_rgb(image + i * 4, r, g, b);
}

void pvrtc_optimize_filter(uint8_t* image, int width, int height, int mode) {
    // An image with no transparent pixels is returned unchanged.
    if (!usable(image, width, height) || pvr_count_alpha0(image, width, height) == 0)
        return;
    // A mode outside 0..6 falls back to 0, which only grows colour.
    if (mode < 0 || mode > 6)
        mode = 0;
    std::vector<uint8_t> mask;
    try {
        mask.resize(pixel_count(width, height));
    } catch (const std::bad_alloc&) {
        return;
    }
    pvr_set_mask(image, width, height, mask.data());
    pvr_grow_color(image, width, height, mask.data());
    switch (mode) {
    case 1:
        pvr_mirror_color(image, width, height, mask.data(), 25);
        break;
    case 2:
        pvr_mirror_color(image, width, height, mask.data(), 50);
        break;
    case 3:
        pvr_mirror_color(image, width, height, mask.data(), 75);
        pvr_blur(image, width, height, mask.data());
        break;
    case 4:
        pvr_mirror_color(image, width, height, mask.data(), 100);
        pvr_blur(image, width, height, mask.data());
        break;
    case 5:
        pvr_simple_noise(image, width, height, mask.data());
        break;
    case 6:
        pvr_simple_color(image, width, height, mask.data(), 255, 255, 255);
        break;
    default:
        break;
    }
    // Pixels that growing never reached end up black, or white in mode 6, where pvr_simple_color
    // has already filled them.
    const uint8_t fill = mode == 6 ? 255 : 0;
    pvr_space_fill(image, width, height, mask.data(), fill, fill, fill);
}

} // namespace pvrtexture

// Pre-filters for PVRTC compression: they rewrite the colour of fully transparent pixels so that it
// continues the visible colours around them. Visible pixels (alpha above 0) and every alpha byte stay
// untouched. Images are BGRA, 4 bytes a pixel, top row first; neighbourhoods wrap around both edges.
#pragma once

#include <cstdint>

namespace pvrtexture {

// Mask values: 0 a visible pixel, 255 a transparent pixel without a colour yet, d in 1..30 a transparent
// pixel coloured in growth pass d - 1.
constexpr uint8_t kMaskVisible = 0;
constexpr uint8_t kMaskUnknown = 255;

// Modes: 0 growth only; 1..4 growth then mirroring at 25, 50, 75 (+ blur), 100 % (+ blur); 5 noise;
// 6 white. Any other value acts as mode 0. Works in place.
void pvrtc_optimize_filter(uint8_t* image, int width, int height, int mode);

// The steps, each on one image and its mask (one byte a pixel).
int64_t pvr_count_alpha0(const uint8_t* image, int width, int height);
void pvr_set_mask(const uint8_t* image, int width, int height, uint8_t* mask);
void pvr_grow_color(uint8_t* image, int width, int height, uint8_t* mask);
void pvr_mirror_color(uint8_t* image, int width, int height, const uint8_t* mask, int strength);
void pvr_blur(uint8_t* image, int width, int height, const uint8_t* mask);
void pvr_simple_noise(uint8_t* image, int width, int height, const uint8_t* mask);
void pvr_simple_color(uint8_t* image, int width, int height, const uint8_t* mask, uint8_t r, uint8_t g,
                      uint8_t b);
void pvr_space_fill(uint8_t* image, int width, int height, const uint8_t* mask, uint8_t r, uint8_t g,
                    uint8_t b);

} // namespace pvrtexture

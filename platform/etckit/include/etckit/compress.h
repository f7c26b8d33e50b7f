// The ETC kit's block compressors: ETC2 colour blocks (opaque, or with punch-through alpha) and EAC alpha
// blocks, each in a fast and an exhaustive variant; colour blocks with a plain or a perceptual error.
//
// The compressors are deterministic: the same pixels and settings give the same bytes on every thread and
// every run. They keep no state between calls; the format is a parameter of every call.
#pragma once

#include "etckit/etc.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace etckit {

enum class Effort {
    Fast,       // a few well-chosen candidates per mode: for large textures and previews
    Exhaustive, // a wide search with iterative refinement in every mode
};

enum class Metric {
    Plain,      // squared RGB error: best PSNR
    Perceptual, // squared error weighted by each channel's share of luminance
};

// What the compressors call for scratch memory and random numbers, and when they cannot go on. A
// program that embeds the kit may put its own functions here (to account for memory, to make failures
// end one block instead of the process); every function must be safe to call from several threads.
struct Hooks {
    void* (*allocate)(size_t bytes);               // zero-filled memory, or null when there is none
    void (*release)(void* block);                  // memory from `allocate`; null is ignored
    void (*seed)(uint32_t* state, uint32_t value); // starts a random sequence in *state
    int (*random)(uint32_t* state);                // next number of the sequence, 0..0x7FFF
    // Called when a compressor cannot go on (kFailedAllocation). Must not return: it ends the call by
    // throwing. A function that returns anyway makes the compressor throw Failure itself.
    void (*fail)(int code);
};

constexpr int kFailedAllocation = 1;

// Thrown by the default `fail` hook (and after a `fail` hook that returned).
class Failure : public std::runtime_error {
public:
    explicit Failure(int code) : std::runtime_error("ETC kit failure"), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// calloc/free, a linear congruential sequence, and a `fail` that throws Failure.
const Hooks& default_hooks();

// One colour block of 16 RGB pixels into 8 bytes.
//  - Etc1: individual and differential modes only.
//  - Etc2Rgb: an opaque ETC2 colour block.
//  - Etc2Rgba: the same, the colour half of an RGBA block; with `alpha`, each pixel's colour error counts
//    as much as the pixel shows (none at alpha 0).
//  - Etc2RgbA1: punch-through alpha from `alpha` (16 values, required): pixels whose alpha is below 128
//    become transparent; the colour of the others is coded. Without such pixels the block is opaque.
// `alpha` may be null for the formats other than Etc2RgbA1.
void compress_colour(Format format, const uint8_t rgb[48], const uint8_t* alpha, Effort effort, Metric metric,
                     uint8_t out[8], const Hooks& hooks = default_hooks());

// 16 alpha values into an 8-byte EAC alpha block (squared error).
void compress_alpha(const uint8_t alpha[16], Effort effort, uint8_t out[8],
                    const Hooks& hooks = default_hooks());

} // namespace etckit

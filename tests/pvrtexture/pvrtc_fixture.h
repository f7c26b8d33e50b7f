// Test and benchmark inputs for the PVRTC block optimiser: synthetic BGRA chains, PVR file images with
// simply encoded (or random) PVRTC 4 bpp blocks, and their decode under the optimiser's block model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvrfixture {

enum class Content {
    Opaque,       // smooth gradients, edges and noise, alpha 255
    Alpha,        // like Opaque with alpha varying smoothly
    PunchThrough, // visible shapes on alpha 0, some whole blocks invisible
    Noise,        // random bytes, alpha included
};

// Sizes of a BGRA chain: each dimension halves while it is at least 2.
size_t chain_bytes(int width, int height, int levels);

// A chain whose first level has the given content; smaller levels are 2 x 2 box averages.
std::vector<uint8_t> make_chain(int width, int height, int levels, Content content, uint32_t seed);

// Box-downsampled levels below an existing first level (pixels outside the chain's first level unused).
std::vector<uint8_t> chain_from_level(const uint8_t* level0, int width, int height, int levels);

struct PvrImage {
    std::vector<uint8_t> file; // PVR v3 file image
    size_t data_offset = 0;
};

enum class Blocks { Simple, Random };

// PVRTC 4 bpp file image for the chain: a v3 header (with an orientation block when `flip`), then every
// level's blocks on its padded grid. Simple blocks take each block's channel minimum and maximum as
// base colours and the block model's best modulation values.
PvrImage encode_chain(const uint8_t* chain, int width, int height, int levels, bool flip, Blocks blocks,
                      uint32_t seed = 1);

// The block model's decode of every level of the file image, as a BGRA chain.
std::vector<uint8_t> model_decode(const PvrImage& image, int width, int height, int levels, bool flip);

uint64_t fnv1a64(const uint8_t* data, size_t size, uint64_t hash = 0xcbf29ce484222325ull);

// Deterministic generator for fixtures.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

} // namespace pvrfixture

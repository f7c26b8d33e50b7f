// The ETC1 encoder's tests: sample blocks of the kinds a texture holds, the encoder and its plain
// formulation on one block, and the check that both give the same blocks at an option level.
#pragma once

#include "pvrtexture/etclib2.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace etclib2fixture {

using Block = std::array<uint8_t, 64>; // BGRA
using Coded = std::array<uint8_t, 8>;

// Gradients, noise, two colours, grey ramps, split halves and random blocks, in turn.
std::vector<Block> sample_blocks(int count, uint32_t seed);

Coded encode(const Block& b);
Coded encode_plain(const Block& b, int level);

// Squared RGB error of a coded block against the pixels.
int64_t error_of(const Block& b, const Coded& c);

// Opens the encoder with an empty cache and restores the option level afterwards.
class Etclib2 : public ::testing::Test {
protected:
    void SetUp() override {
        pvrtexture::etclib2_open();
        pvrtexture::etclib2_cache_clear();
        saved_ = pvrtexture::etclib2_get_option();
    }
    void TearDown() override {
        pvrtexture::etclib2_set_option(saved_);
        pvrtexture::etclib2_cache_clear();
    }
    int saved_ = 0;
};

class Etclib2Levels : public Etclib2, public ::testing::WithParamInterface<int> {};

// The fast search gives the plain search's blocks at `level` for `count` sample blocks (and, from level 10
// on, one block of three colours).
void expect_plain_blocks(int level, int count);

} // namespace etclib2fixture

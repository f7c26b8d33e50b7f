#include "texkit/pvrtc_block.h"

#include <gtest/gtest.h>

namespace {

// Codes and bits are inverses for every colour half that can stand in a colour word.
TEST(PvrtcBlock, ColourCodesAndBitsRoundTrip) {
    for (uint32_t half = 0; half < 0x10000; ++half) {
        const uint32_t a = half & ~1u; // bit 0 is the block's mode, not colour A's
        EXPECT_EQ(texkit::pvrtc_colour_bits(texkit::pvrtc_colour_codes(a, texkit::kPvrtcColourA),
                                            texkit::kPvrtcColourA),
                  a);
        const uint32_t b = half << 16;
        ASSERT_EQ(texkit::pvrtc_colour_bits(texkit::pvrtc_colour_codes(b, texkit::kPvrtcColourB),
                                            texkit::kPvrtcColourB),
                  b);
    }
}

TEST(PvrtcBlock, ColourCodesOfKnownWords) {
    // Colour A opaque (5, 5, 4 bits), colour B translucent (alpha 3, then 4, 4, 4 bits).
    const uint32_t word =
        (0x3u << 12 | 0x9u << 8 | 0x5u << 4 | 0xCu) << 16 | 0x8000u | 17u << 10 | 3u << 5 | 6u << 1;
    const auto a = texkit::pvrtc_colour_codes(word, texkit::kPvrtcColourA);
    const auto b = texkit::pvrtc_colour_codes(word, texkit::kPvrtcColourB);
    EXPECT_TRUE(a.opaque);
    EXPECT_EQ(a.code[0], 17);
    EXPECT_EQ(a.code[1], 3);
    EXPECT_EQ(a.code[2], 6);
    EXPECT_FALSE(b.opaque);
    EXPECT_EQ(b.code[0], 9);
    EXPECT_EQ(b.code[1], 5);
    EXPECT_EQ(b.code[2], 12);
    EXPECT_EQ(b.code[3], 3);
    // Full scale of every field widens to 255, zero to 0.
    for (auto f : {texkit::PvrtcField::Bits5, texkit::PvrtcField::Bits4, texkit::PvrtcField::Bits3,
                   texkit::PvrtcField::Alpha3}) {
        EXPECT_EQ(texkit::pvrtc_expand8(f, 0), 0);
        EXPECT_EQ(texkit::pvrtc_expand8(f, (1 << texkit::pvrtc_field_bits(f)) - 1),
                  f == texkit::PvrtcField::Alpha3 ? 238 : 255);
    }
    EXPECT_EQ(texkit::pvrtc_expand8(texkit::PvrtcField::AlphaOpaque, 0), 255);
}

TEST(PvrtcBlock, IndexOfKnownBlocks) {
    // 64 x 16 blocks: x = 2, y = 1 -> bits y0 at 0, x1 at 3: 1 + 8 = 9. 4 x 2 blocks: (3, 1) -> 7.
    EXPECT_EQ(texkit::pvrtc_block_index(2, 1, 64, 16), 9u);
    EXPECT_EQ(texkit::pvrtc_block_index(3, 1, 4, 2), 7u);
    EXPECT_EQ(texkit::pvrtc_block_index(1, 1, 2, 2), 3u);
    // The taller side: y bit 0 at bit 0, its higher bits (5 >> 1 = 2) above the square part: 1 + 8.
    EXPECT_EQ(texkit::pvrtc_block_index(0, 5, 2, 8), 9u);
}

} // namespace

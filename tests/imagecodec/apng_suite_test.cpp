// The APNG reader against the shared APNG material: the APNG test page set, Blink's APNGs with their
// reference pictures and Wuffs' animations with their exact frames. Every file of the manifest has a row
// here, so a file that is added to the suite shows up as a failure until it is looked at.
//
// Expected pixels follow the APNG rules (non-premultiplied OVER, dispose after the frame is shown). Where
// the manifest quotes Pillow's figures they differ in three files: Pillow pastes with the source alpha as a
// mask, which also scales the canvas alpha (blend_op_over_near_transparent: 97 instead of 255,
// mode_16bit and mode_grayscale_alpha: 191 instead of 255), and it blends indexed frames by index
// (mode_palette_1bit_alpha).
#include "animation_test_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

namespace fs = std::filesystem;
using animtest::Decoded;

namespace {

enum class Kind {
    Animation, // composed frames
    Still,     // not an animation, or one that breaks the rules: the IDAT image as one layer
    Refused,   // nothing to show
};

struct Pixel {
    int layer; // -1: the last layer
    int x, y;
    std::array<uint8_t, 4> rgba;
};

struct Case {
    std::string file;
    Kind kind;
    int frames = 0; // layers of an animation
    int loops = -1; // -1: not checked
    std::vector<int> delays;
    bool all_green = false; // the last layer is (0, 255, 0, 255) everywhere
    std::vector<Pixel> pixels;

    Case& green() {
        all_green = true;
        return *this;
    }
    Case& at(int layer, int x, int y, std::array<uint8_t, 4> rgba) {
        pixels.push_back(Pixel{layer, x, y, rgba});
        return *this;
    }
    Case& delays_are(std::vector<int> d) {
        delays = std::move(d);
        return *this;
    }
};

Case anim(const std::string& file, int frames, int loops) {
    return Case{file, Kind::Animation, frames, loops, {}, false, {}};
}
Case still(const std::string& file) {
    return Case{file, Kind::Still, 0, -1, {}, false, {}};
}

constexpr std::array<uint8_t, 4> kGreen{0, 255, 0, 255};
constexpr std::array<uint8_t, 4> kClear{0, 0, 0, 0};
constexpr int kLast = -1;

const std::string kPt = "philip-taylor-via-pillow/";

std::vector<Case> cases() {
    return {
        anim(kPt + "blend_op_over.png", 2, 1).green(),
        anim(kPt + "blend_op_over_near_transparent.png", 128, 1)
            .at(kLast, 0, 0, kGreen)
            .at(kLast, 64, 32, kGreen),
        anim(kPt + "blend_op_source_near_transparent.png", 2, 1)
            .at(kLast, 0, 0, {0, 255, 0, 2})
            .at(kLast, 64, 32, {0, 255, 0, 2}),
        anim(kPt + "blend_op_source_solid.png", 2, 1).green(),
        anim(kPt + "blend_op_source_transparent.png", 2, 1).at(kLast, 0, 0, kClear).at(kLast, 64, 32, kClear),
        still(kPt + "chunk_actl_after_idat.png").green(),
        still(kPt + "chunk_multi_actl.png").green(),
        still(kPt + "chunk_no_actl.png").green(),
        still(kPt + "chunk_no_fctl.png").green(),
        // Frame 0 has no data: it is skipped and its layer stays clear; frame 1 is still shown.
        anim(kPt + "chunk_no_fdat.png", 2, 0).at(0, 0, 0, kClear).at(0, 64, 32, kClear),
        still(kPt + "chunk_repeat_fctl.png").green(),
        anim(kPt + "delay.png", 4, 0).delays_are({50, 100, 50, 100}),
        anim(kPt + "delay_round.png", 2, 0).delays_are({50, 100}),
        anim(kPt + "delay_short_max.png", 2, 0).delays_are({50, 100}),
        anim(kPt + "delay_zero_denom.png", 2, 0).delays_are({50, 100}),
        anim(kPt + "delay_zero_numer.png", 4, 0).delays_are({0, 0, 50, 100}),
        anim(kPt + "different_durations.png", 2, 0).delays_are({400, 100}),
        anim(kPt + "dispose_op_background.png", 3, 1).at(kLast, 0, 0, kClear).at(kLast, 64, 32, kClear),
        anim(kPt + "dispose_op_background_before_region.png", 2, 1)
            .at(kLast, 0, 0, kClear)
            .at(kLast, 64, 32, kClear),
        anim(kPt + "dispose_op_background_final.png", 2, 1).green(),
        anim(kPt + "dispose_op_background_p_mode.png", 1, 0),
        anim(kPt + "dispose_op_background_region.png", 3, 1)
            .at(kLast, 0, 0, {0, 0, 255, 255})
            .at(kLast, 64, 32, kClear),
        anim(kPt + "dispose_op_none.png", 3, 1).green(),
        anim(kPt + "dispose_op_none_region.png", 3, 1).green(),
        anim(kPt + "dispose_op_previous.png", 3, 1).green(),
        anim(kPt + "dispose_op_previous_final.png", 2, 1).green(),
        anim(kPt + "dispose_op_previous_first.png", 2, 1).at(kLast, 0, 0, kClear).at(kLast, 64, 32, kClear),
        anim(kPt + "dispose_op_previous_frame.png", 3, 0).at(kLast, 0, 0, {255, 0, 0, 255}),
        anim(kPt + "dispose_op_previous_region.png", 3, 1).green(),
        anim(kPt + "fctl_actl.png", 2, 1).green(),
        anim(kPt + "mode_16bit.png", 2, 1).at(kLast, 0, 0, {0, 0, 128, 255}),
        anim(kPt + "mode_grayscale.png", 2, 1)
            .at(kLast, 0, 0, {128, 128, 128, 255})
            .at(kLast, 64, 32, {255, 255, 255, 255}),
        anim(kPt + "mode_grayscale_alpha.png", 2, 1).at(kLast, 0, 0, {128, 128, 128, 255}),
        anim(kPt + "mode_palette.png", 2, 1).green(),
        anim(kPt + "mode_palette_1bit_alpha.png", 2, 1).at(kLast, 0, 0, {0, 0, 128, 255}),
        anim(kPt + "mode_palette_alpha.png", 2, 1).green(),
        anim(kPt + "num_plays.png", 2, 0),
        anim(kPt + "num_plays_1.png", 2, 1),
        still(kPt + "sequence_fdat_fctl.png").green(),
        still(kPt + "sequence_gap.png").green(),
        still(kPt + "sequence_reorder.png").green(),
        still(kPt + "sequence_reorder_chunk.png").green(),
        still(kPt + "sequence_repeat.png").green(),
        still(kPt + "sequence_repeat_chunk.png").green(),
        still(kPt + "sequence_start.png").green(),
        anim(kPt + "single_frame.png", 1, 0).green(),
        anim(kPt + "single_frame_default.png", 1, 0).green(),
        anim(kPt + "split_fdat.png", 1, 0).green(),
        anim(kPt + "split_fdat_zero_chunk.png", 1, 0).green(),
        still(kPt + "syntax_num_frames_high.png").green(),
        still(kPt + "syntax_num_frames_invalid.png").green(),
        still(kPt + "syntax_num_frames_low.png").green(),
        Case{kPt + "syntax_num_frames_zero.png", Kind::Refused, 0, -1, {}, false, {}},
        still(kPt + "syntax_num_frames_zero_default.png").green(),
        anim("blink/apng00.png", 1, 0),
        anim("blink/apng01.png", 10, 1),
        anim("blink/apng18.png", 13, 1),
        still("blink/apng24-ref.png"),
        anim("blink/apng24.png", 2, 1),
        still("blink/apng26-ref.png"),
        anim("blink/apng26.png", 2, 1),
        // One frame does not decode: it is skipped, the other is shown.
        anim("blink/empty-frame.png", 2, 7),
        anim("blink/png-animated-idat-not-part-of-animation.png", 1, 0),
        anim("blink/png-animated-idat-part-of-animation.png", 4, 7).delays_are({50, 90, 200, 150}),
        anim("blink/png-animated-three-independent-frames.png", 3, 0),
        anim("wuffs/animated-red-blue.apng", 4, 3),
        anim("wuffs/apng-skip-idat.png", 2, 0).delays_are({100, 100}),
        anim("wuffs/muybridge.apng", 15, 0),
    };
}

// The largest difference of two RGBA pictures in alpha (times 2) and in colour x alpha / 255.
int max_premultiplied_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i + 4 <= a.size(); i += 4) {
        worst = std::max(worst, 2 * std::abs(a[i + 3] - b[i + 3]));
        for (size_t k = 0; k < 3; ++k) {
            const double pa = a[i + k] * a[i + 3] / 255.0, pb = b[i + k] * b[i + 3] / 255.0;
            worst = std::max(worst, static_cast<int>(std::lround(std::abs(pa - pb))));
        }
    }
    return worst;
}

// A Wuffs NIE file: 16-byte header, then B, G, R, A per pixel; as RGBA.
std::vector<uint8_t> read_nie(const fs::path& path, int& width, int& height) {
    const auto bytes = testsupport::read_file(path);
    width = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24;
    height = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | bytes[15] << 24;
    std::vector<uint8_t> rgba;
    for (size_t i = 16; i + 4 <= bytes.size(); i += 4)
        rgba.insert(rgba.end(), {bytes[i + 2], bytes[i + 1], bytes[i], bytes[i + 3]});
    return rgba;
}

const std::vector<int> kApngOnly{ZELFMT_APNG};

} // namespace

TEST(ApngSuite, EveryManifestFileHasAnExpectation) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/apng");
    std::map<std::string, bool> known;
    for (const Case& c : cases())
        known[c.file] = true;
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv"))
        EXPECT_TRUE(known.count(row.at(0))) << row.at(0) << " is in the manifest but has no expectation here";
}

TEST(ApngSuite, FilesDecodeAsTheRulesSay) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/apng");
    int animations = 0, stills = 0, refused = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        if (!fs::exists(path))
            continue; // rows whose file was left out of the material
        const Decoded d = animtest::decode_file(path, kApngOnly);
        if (c.kind == Kind::Refused) {
            EXPECT_NE(d.init, 0);
            ++refused;
            continue;
        }
        ASSERT_EQ(d.init, 0);
        ASSERT_EQ(d.execute, 0);
        ASSERT_FALSE(d.layers.empty());
        if (c.kind == Kind::Still) {
            EXPECT_EQ(d.layers.size(), 1u);
            EXPECT_EQ(d.animation_mode, 0);
            EXPECT_EQ(d.frame_count, 0);
            ++stills;
        } else {
            EXPECT_EQ(static_cast<int>(d.layers.size()), c.frames);
            EXPECT_EQ(d.frame_count, c.frames);
            EXPECT_EQ(d.animation_mode, 1);
            ++animations;
        }
        if (c.loops >= 0) {
            EXPECT_EQ(d.loops, c.loops);
        }
        for (size_t i = 0; i < c.delays.size() && i < d.layers.size(); ++i)
            EXPECT_EQ(d.layers[i].delay, c.delays[i]) << "frame " << i;
        const animtest::Layer& last = d.layers.back();
        EXPECT_EQ(last.width, d.width);
        EXPECT_EQ(last.height, d.height);
        if (c.all_green) {
            for (int y = 0; y < last.height; ++y)
                for (int x = 0; x < last.width; ++x)
                    ASSERT_EQ(last.at(x, y), kGreen) << "at " << x << ", " << y;
        }
        for (const Pixel& p : c.pixels) {
            const auto& layer = p.layer < 0 ? last : d.layers.at(static_cast<size_t>(p.layer));
            EXPECT_EQ(layer.at(p.x, p.y), p.rgba) << "layer " << p.layer << " at " << p.x << ", " << p.y;
        }
    }
    std::printf("[ apng suite ] %d animations, %d still images, %d refused\n", animations, stills, refused);
}

// Blink's two animations end on their reference pictures. Blink blends in premultiplied form, which keeps
// little of the colour of nearly transparent pixels, so the pictures are compared premultiplied: alpha within
// a level, colour x alpha within two.
TEST(ApngSuite, BlinkFinalFramesMatchTheirReferences) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/apng/blink");
    for (const char* name : {"apng24", "apng26"}) {
        SCOPED_TRACE(name);
        const Decoded anim = animtest::decode_file(dir / (std::string(name) + ".png"), kApngOnly);
        const Decoded ref = animtest::decode_file(dir / (std::string(name) + "-ref.png"), {ZELFMT_PNG});
        ASSERT_EQ(anim.execute, 0);
        ASSERT_EQ(ref.execute, 0);
        EXPECT_LE(max_premultiplied_difference(anim.layers.back().rgba, ref.layers.front().rgba), 2);
    }
}

TEST(ApngSuite, WuffsAnimationsGiveTheirExactFrames) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites");
    const Decoded red_blue = animtest::decode_file(dir / "apng/wuffs/animated-red-blue.apng", kApngOnly);
    ASSERT_EQ(red_blue.execute, 0);
    ASSERT_EQ(red_blue.layers.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        int w = 0, h = 0;
        const auto expected =
            read_nie(dir / ("animated-gif/wuffs/animated-red-blue.00000" + std::to_string(i) + ".nie"), w, h);
        EXPECT_EQ(red_blue.layers[static_cast<size_t>(i)].rgba, expected) << "frame " << i;
    }

    const Decoded muybridge = animtest::decode_file(dir / "apng/wuffs/muybridge.apng", kApngOnly);
    ASSERT_EQ(muybridge.execute, 0);
    ASSERT_EQ(muybridge.layers.size(), 15u);
    for (int i = 0; i < 15; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "animated-gif/wuffs/muybridge-frame-%03d.indexes", i);
        const auto grey = testsupport::read_file(dir / name);
        std::vector<uint8_t> expected;
        for (uint8_t g : grey)
            expected.insert(expected.end(), {g, g, g, 255});
        EXPECT_EQ(muybridge.layers[static_cast<size_t>(i)].rgba, expected) << "frame " << i;
    }

    // The default image (shades of red) is not part of the animation; frame 1 replaces only the last column.
    const Decoded skip = animtest::decode_file(dir / "apng/wuffs/apng-skip-idat.png", kApngOnly);
    ASSERT_EQ(skip.execute, 0);
    ASSERT_EQ(skip.layers.size(), 2u);
    const std::vector<uint8_t> frame0{0, 0x20, 0x20, 255, 0, 0x50, 0x50, 255, 0, 0x80, 0x80, 255,
                                      0, 0x40, 0x40, 255, 0, 0xA0, 0xA0, 255, 0, 0xFF, 0xFF, 255};
    std::vector<uint8_t> frame1 = frame0;
    for (int k = 0; k < 3; ++k) {
        frame1[8 + k] = 0x80;
        frame1[20 + k] = 0xFF;
    }
    EXPECT_EQ(skip.layers[0].rgba, frame0);
    EXPECT_EQ(skip.layers[1].rgba, frame1);
}

// The APNG reader on animations made here: the chunk rules (which files animate, which fall back to their
// still image), the frame limit, the compositor's canvases, blending and disposal, delays, the still-image
// road, its parameters, and the cleanup of its frame files.
#include "animation_test_util.h"
#include "test_support.h"

#include "apng/apng_reader.h"
#include "imagecodec/core/file_impl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>

namespace fs = std::filesystem;
using animtest::Apng;
using animtest::Chunk;
using animtest::Decoded;
using animtest::Frame;
using pngtest::PngSpec;

namespace {

const std::vector<int> kApngOnly{ZELFMT_APNG};

PngSpec solid(int width, int height, std::array<uint8_t, 4> rgba) {
    PngSpec s;
    s.width = width;
    s.height = height;
    s.colour_type = 6;
    for (int i = 0; i < width * height; ++i) {
        for (uint8_t v : rgba)
            s.samples.push_back(v);
    }
    return s;
}

// An indexed picture over a fixed four-colour palette: red, green, blue, black.
PngSpec indexed(int width, int height, const std::vector<uint32_t>& indexes, std::vector<uint8_t> trns = {}) {
    PngSpec s;
    s.width = width;
    s.height = height;
    s.colour_type = 3;
    s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    s.trans_alpha = std::move(trns);
    s.samples = indexes;
    if (s.samples.empty())
        s.samples.assign(static_cast<size_t>(width * height), 0);
    return s;
}

Frame frame(PngSpec png, uint32_t x = 0, uint32_t y = 0, uint8_t dispose = 0, uint8_t blend = 0) {
    Frame f;
    f.png = std::move(png);
    f.x = x;
    f.y = y;
    f.dispose = dispose;
    f.blend = blend;
    return f;
}

// Two frames of 4 x 3 RGBA, the first being the default image.
Apng two_frames() {
    Apng a;
    a.frames = {frame(animtest::rgba_picture(4, 3, 1)), frame(animtest::rgba_picture(4, 3, 2))};
    return a;
}

size_t index_of(const std::vector<Chunk>& chunks, const std::string& type, int nth = 0) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].type == type && nth-- == 0)
            return i;
    }
    ADD_FAILURE() << "no " << type;
    return 0;
}

enum class Outcome { Animation, Still, Refused };

// Refused: at initialisation, or (when only the image data is broken) at execute, with a clean code.
Outcome outcome_of(const Decoded& d) {
    if (d.init != 0)
        return Outcome::Refused;
    if (d.execute != 0) {
        EXPECT_EQ(d.execute, ZELERR_MALFORMED);
        return Outcome::Refused;
    }
    if (d.animation_mode == 1)
        return Outcome::Animation;
    EXPECT_EQ(d.layers.size(), 1u);
    return Outcome::Still;
}

} // namespace

// Each row alters a valid two-frame animation; the rules decide whether it still animates, falls back to
// its default image, or (when the still image is broken too) is refused.
TEST(ApngReader, ChunkRulesDecideBetweenAnimationAndStillImage) {
    struct Row {
        const char* what;
        std::function<void(std::vector<Chunk>&)> alter;
        Outcome expect;
    };
    const auto move_before = [](std::vector<Chunk>& c, size_t from, size_t to) {
        const Chunk moved = c[from];
        c.erase(c.begin() + static_cast<long>(from));
        c.insert(c.begin() + static_cast<long>(to), moved);
    };
    const std::vector<Row> rows = {
        {"unchanged", [](auto&) {}, Outcome::Animation},
        {"acTL after the IDAT",
         [&](auto& c) { move_before(c, index_of(c, "acTL"), index_of(c, "IDAT") + 1); }, Outcome::Still},
        {"acTL announces more frames than there are", [](auto& c) { c[index_of(c, "acTL")].data[3] = 3; },
         Outcome::Still},
        {"acTL announces no frame", [](auto& c) { c[index_of(c, "acTL")].data[3] = 0; }, Outcome::Still},
        {"a second acTL", [](auto& c) { c.insert(c.begin() + 2, c[index_of(c, "acTL")]); }, Outcome::Still},
        {"fcTL before acTL", [&](auto& c) { move_before(c, index_of(c, "fcTL"), index_of(c, "acTL")); },
         Outcome::Animation},
        {"sequence numbers do not start at 0",
         [](auto& c) {
             for (auto& ch : c) {
                 if (ch.type == "fcTL" || ch.type == "fdAT")
                     ch.data[3] += 1;
             }
         },
         Outcome::Still},
        {"a gap in the sequence", [](auto& c) { c[index_of(c, "fdAT")].data[3] += 1; }, Outcome::Still},
        {"an fdAT before any fcTL",
         [&](auto& c) { move_before(c, index_of(c, "fdAT"), index_of(c, "fcTL")); }, Outcome::Still},
        {"frame 1 reaches past the canvas", [](auto& c) { c[index_of(c, "fcTL", 1)].data[15] = 1; },
         Outcome::Still},
        {"dispose operation 3", [](auto& c) { c[index_of(c, "fcTL", 1)].data[24] = 3; }, Outcome::Still},
        {"blend operation 2", [](auto& c) { c[index_of(c, "fcTL", 1)].data[25] = 2; }, Outcome::Still},
        {"fcTL of 25 bytes", [](auto& c) { c[index_of(c, "fcTL", 1)].data.pop_back(); }, Outcome::Still},
        {"an ancillary chunk with a wrong CRC",
         [](auto& c) {
             c.insert(c.begin() + 1, Chunk{"tEXt", {'a', 0, 'b'}, false});
         },
         Outcome::Animation},
        {"an fdAT with a wrong CRC", [](auto& c) { c[index_of(c, "fdAT")].crc_ok = false; },
         Outcome::Animation},
        {"an unknown chunk between the frames",
         [](auto& c) {
             c.insert(c.begin() + static_cast<long>(index_of(c, "fdAT")), Chunk{"zzZz", {1}, true});
         },
         Outcome::Animation},
        {"gAMA after the IDAT",
         [](auto& c) {
             c.insert(c.begin() + static_cast<long>(index_of(c, "IDAT") + 1),
                      Chunk{"gAMA", {0, 0, 0xB1, 0x8F}, true});
         },
         Outcome::Still},
        {"an IDAT with a wrong CRC (the still image is broken too)",
         [](auto& c) { c[index_of(c, "IDAT")].crc_ok = false; }, Outcome::Refused},
        {"a second IHDR", [](auto& c) { c.insert(c.begin() + 1, c[0]); }, Outcome::Refused},
        {"no IEND", [](auto& c) { c.pop_back(); }, Outcome::Refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto chunks = animtest::make_apng_chunks(two_frames());
        row.alter(chunks);
        const Decoded d = animtest::decode(animtest::assemble(chunks), kApngOnly);
        EXPECT_EQ(outcome_of(d), row.expect);
        if (d.init == 0 && row.expect == Outcome::Animation) {
            EXPECT_EQ(d.layers.size(), 2u);
            EXPECT_EQ(d.frame_count, 2);
        }
    }
}

// The default image, when it is frame 0, must be the whole canvas; when it is not, frames come from fdAT
// only and it is not shown.
TEST(ApngReader, DefaultImageIsAFrameOnlyWhenItsFctlComesFirst) {
    Apng a;
    a.default_is_frame0 = false;
    a.still = solid(4, 4, {255, 0, 0, 255});
    a.frames = {frame(solid(4, 4, {0, 255, 0, 255})), frame(solid(2, 2, {0, 0, 255, 255}), 1, 1, 0, 0)};
    const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(d.layers[0].at(0, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(d.layers[1].at(1, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));

    // Frame 0 as the default image but declared smaller than the canvas breaks the rules: the still image.
    Apng b;
    b.frames = {frame(solid(4, 4, {0, 0, 255, 255})), frame(solid(4, 4, {0, 255, 0, 255}))};
    auto chunks = animtest::make_apng_chunks(b);
    chunks[index_of(chunks, "fcTL")].data[7] = 2;
    const Decoded still = animtest::decode(animtest::assemble(chunks), kApngOnly);
    ASSERT_EQ(outcome_of(still), Outcome::Still);
    EXPECT_EQ(still.layers[0].at(3, 3), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

TEST(ApngReader, AtMost256FramesAreHandled) {
    Apng a;
    for (int i = 0; i < 257; ++i)
        a.frames.push_back(frame(solid(1, 1, {static_cast<uint8_t>(i), 0, 0, 255})));
    auto chunks = animtest::make_apng_chunks(a);
    chunks[index_of(chunks, "acTL")].data[2] = 1; // 300 frames announced
    chunks[index_of(chunks, "acTL")].data[3] = 44;
    const Decoded d = animtest::decode(animtest::assemble(chunks), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.frame_count, 256);
    ASSERT_EQ(d.layers.size(), 256u);
    EXPECT_EQ(d.layers[255].at(0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

// Without acTL a file is a still PNG however many frame controls it holds before its IDAT.
TEST(ApngReader, FrameControlsWithoutActlLeaveAStillPng) {
    Apng a;
    a.frames = {frame(animtest::rgba_picture(3, 2, 7))};
    for (const uint32_t count : {3u, 256u, 257u, 600u}) {
        SCOPED_TRACE(count);
        auto chunks = animtest::make_apng_chunks(a);
        chunks.erase(chunks.begin() + static_cast<long>(index_of(chunks, "acTL")));
        const auto idat = chunks.begin() + static_cast<long>(index_of(chunks, "IDAT"));
        std::vector<Chunk> controls;
        for (uint32_t k = 1; k < count; ++k)
            controls.push_back(animtest::fctl_chunk(animtest::Fctl{.sequence = k, .width = 3, .height = 2}));
        chunks.insert(idat, controls.begin(), controls.end());
        const Decoded d = animtest::decode(animtest::assemble(chunks), kApngOnly);
        ASSERT_EQ(d.init, 0);
        EXPECT_EQ(d.execute, 0);
        EXPECT_EQ(d.frame_count, 0);
        EXPECT_EQ(outcome_of(d), Outcome::Still);
        ASSERT_EQ(d.layers.size(), 1u);
        const auto& samples = a.frames[0].png.samples; // RGBA, 8 bits each
        EXPECT_EQ(d.layers[0].rgba, std::vector<uint8_t>(samples.begin(), samples.end()));
    }
}

// Frame 1 is drawn and then restored (dispose 2), frame 2 blends over and is then cleared (dispose 1), and
// dispose 2 on frame 0 clears instead of restoring.
TEST(ApngReader, DisposeOperationsActAfterTheFrameIsShown) {
    const std::array<uint8_t, 4> red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
    Apng a;
    a.frames = {frame(solid(4, 4, red), 0, 0, 2), frame(solid(2, 2, green), 1, 1, 2, 0),
                frame(solid(1, 1, blue), 0, 0, 1, 1), frame(solid(1, 1, {0, 0, 0, 0}), 3, 3, 0, 1)};
    const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), 4u);
    EXPECT_EQ(d.layers[0].at(2, 2), red);
    EXPECT_EQ(d.layers[1].at(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0})); // frame 0 cleared
    EXPECT_EQ(d.layers[1].at(2, 2), green);
    EXPECT_EQ(d.layers[2].at(0, 0), blue);
    EXPECT_EQ(d.layers[2].at(2, 2), (std::array<uint8_t, 4>{0, 0, 0, 0})); // green restored to clear
    EXPECT_EQ(d.layers[3].at(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0})); // blue cleared
}

// OVER weighs the canvas colour by the canvas alpha: over a transparent pixel the source keeps its colour;
// over an opaque one it is (d x (255 - c) + s x c) / 255.
TEST(ApngReader, BlendOverIsNonPremultipliedOver) {
    Apng a;
    PngSpec half = solid(2, 1, {200, 100, 50, 128});
    a.frames = {frame(solid(2, 1, {0, 0, 0, 0})), frame(half, 0, 0, 0, 1)};
    Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].at(0, 0), (std::array<uint8_t, 4>{200, 100, 50, 128}));

    a.frames[0] = frame(solid(2, 1, {10, 20, 30, 255}));
    d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    const auto mix = [](int dst, int src) { return static_cast<uint8_t>((dst * 127 + src * 128) / 255); };
    EXPECT_EQ(d.layers[1].at(1, 0), (std::array<uint8_t, 4>{mix(10, 200), mix(20, 100), mix(30, 50), 255}));

    // Half over half: alpha a + c - a c / 255.
    a.frames[0] = frame(solid(2, 1, {0, 0, 255, 128}));
    d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].at(0, 0)[3], 128 + 128 - 128 * 128 / 255);
}

TEST(ApngReader, DelaysAreHundredthsOfASecond) {
    struct Row {
        uint16_t num, den;
        int hundredths;
    };
    for (const Row& r :
         {Row{1, 0, 1}, Row{1, 1000, 0}, Row{65535, 1, 6553500}, Row{3, 10, 30}, Row{7, 100, 7}}) {
        Apng a = two_frames();
        a.frames[1].delay_num = r.num;
        a.frames[1].delay_den = r.den;
        const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
        ASSERT_EQ(d.execute, 0);
        EXPECT_EQ(d.layers[1].delay, r.hundredths) << r.num << "/" << r.den;
    }
}

// How the canvas is chosen: none when every frame replaces a same-sized picture, the palette canvas for
// indexed animations without partial transparency, 24 bits with alpha otherwise.
TEST(ApngReader, CanvasKindFollowsTheFrames) {
    // Same size, all source, smaller than the canvas: each layer is its frame.
    Apng own;
    own.default_is_frame0 = false;
    own.width = 6, own.height = 6;
    own.still = solid(6, 6, {9, 9, 9, 255});
    own.frames = {frame(animtest::rgba_picture(3, 2, 1), 1, 1), frame(animtest::rgba_picture(3, 2, 2), 3, 4)};
    Decoded d = animtest::decode(animtest::make_apng(own), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(d.layers[1].width, 3);
    EXPECT_EQ(d.layers[1].height, 2);

    // RGB without tRNS, whole-canvas frames blending source: opaque 24-bit layers.
    Apng rgb;
    rgb.frames = {frame(animtest::rgba_picture(4, 3, 1, 2)), frame(animtest::rgba_picture(4, 3, 2, 2))};
    d = animtest::decode(animtest::make_apng(rgb), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].bits, 24);
    for (size_t i = 3; i < d.layers[1].rgba.size(); i += 4)
        ASSERT_EQ(d.layers[1].rgba[i], 255);

    // Indexed without tRNS, one size, one frame blending over: the palette canvas, 8-bit layers.
    Apng pal;
    pal.frames = {frame(indexed(4, 2, {0, 1, 2, 3, 3, 2, 1, 0})),
                  frame(indexed(4, 2, {1, 1, 1, 1, 2, 2, 2, 2}), 0, 0, 0, 1)};
    d = animtest::decode(animtest::make_apng(pal), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].bits, 8);
    EXPECT_EQ(d.layers[1].at(0, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));

    // The same without the palette canvas (parameter 903 off): 24 bits, same pixels.
    const Decoded rgba =
        animtest::decode(animtest::make_apng(pal), kApngOnly, {{ZELDECPARAM_APNG_PALETTE_CANVAS, 0, 0}});
    ASSERT_EQ(rgba.execute, 0);
    EXPECT_EQ(rgba.layers[1].bits, 24);
    EXPECT_EQ(rgba.layers[1].rgba, d.layers[1].rgba);

    // Indexed frames of different sizes blending over with a half-transparent entry: 24 bits, blended.
    Apng partial;
    partial.frames = {frame(indexed(4, 2, {0, 0, 0, 0, 0, 0, 0, 0}, {255, 255, 128, 0})),
                      frame(indexed(2, 1, {2, 3}), 1, 1, 0, 1)};
    d = animtest::decode(animtest::make_apng(partial), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].bits, 24);
    EXPECT_EQ(d.layers[1].at(1, 1), (std::array<uint8_t, 4>{127, 0, 128, 255})); // blue half over red
    EXPECT_EQ(d.layers[1].at(2, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));   // clear entry: unchanged
}

// A grey image's tRNS sample makes that grey transparent in the frames too.
TEST(ApngReader, GreyTransparencySampleIsHonoured) {
    PngSpec g0, g1;
    g0.width = g1.width = 2;
    g0.height = g1.height = 1;
    g0.colour_type = g1.colour_type = 0;
    g0.trans_grey = g1.trans_grey = 7;
    g0.samples = {7, 200};
    g1.samples = {100, 7};
    Apng a;
    a.frames = {frame(g0), frame(g1, 0, 0, 0, 1)};
    const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(d.layers[0].at(0, 0)[3], 0);
    EXPECT_EQ(d.layers[0].at(1, 0), (std::array<uint8_t, 4>{200, 200, 200, 255}));
    EXPECT_EQ(d.layers[1].at(0, 0), (std::array<uint8_t, 4>{100, 100, 100, 255}));
    EXPECT_EQ(d.layers[1].at(1, 0), (std::array<uint8_t, 4>{200, 200, 200, 255})); // 7 blends as clear
}

// Plain PNG data is one image, read by a nested PNG decoder with the palette and alpha it gives.
TEST(ApngReader, StillImageRoadKeepsPaletteAndAlpha) {
    const PngSpec pal = indexed(3, 1, {0, 1, 2}, {255, 0, 128});
    Decoded d = animtest::decode(pngtest::make_png(pal), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.format, ZELFMT_APNG);
    ASSERT_EQ(d.layers.size(), 1u);
    EXPECT_EQ(d.layers[0].bits, 8);
    EXPECT_EQ(d.layers[0].rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128}));
    EXPECT_EQ(d.animation_mode, 0);

    d = animtest::decode(pngtest::make_png(animtest::rgba_picture(3, 2, 5, 2)), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_FALSE(d.layers[0].has_alpha);

    d = animtest::decode({'n', 'o', 't', ' ', 'p', 'n', 'g'}, kApngOnly);
    EXPECT_EQ(d.init, ZELERR_INVALID);
}

// With frames switched off after an animated probe the still road makes its own nested decoder; deep colour
// fits the 24-bit image the probe declared.
TEST(ApngReader, FramesOffAfterAnimatedProbeGivesTheDefaultImage) {
    for (int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        Apng a = two_frames();
        for (Frame& f : a.frames) {
            f.png.bit_depth = depth;
            for (uint32_t& s : f.png.samples)
                s = depth == 16 ? s * 257 : s;
        }
        const auto bytes = animtest::make_apng(a);
        const Decoded all = animtest::decode(bytes, kApngOnly);
        const Decoded still = animtest::decode(bytes, kApngOnly, {{ZELDECPARAM_APNG_FRAMES, 0, 0}});
        ASSERT_EQ(still.execute, 0);
        ASSERT_EQ(still.layers.size(), 1u);
        EXPECT_EQ(still.frame_count, 2);
        ASSERT_EQ(all.layers.size(), 2u);
        EXPECT_EQ(still.layers[0].rgba, all.layers[0].rgba);
    }
}

TEST(ApngReader, CompositionOffGivesEachFrameAsDecoded) {
    Apng a;
    a.frames = {frame(solid(4, 4, {255, 0, 0, 255})), frame(solid(2, 2, {0, 255, 0, 128}), 1, 1, 0, 1)};
    const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly, {{ZELDECPARAM_APNG_COMPOSE, 0, 0}});
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(d.layers[1].width, 2);
    EXPECT_EQ(d.layers[1].at(0, 0), (std::array<uint8_t, 4>{0, 255, 0, 128}));
}

TEST(ApngReader, ParametersBelongToTheApngFormat) {
    ZELDECODER d = zelCreateDecoder();
    EXPECT_EQ(zelSetDecoderParam(d, ZELDECPARAM_APNG_FRAMES, 0, 0), ZELERR_PARAM); // before initialisation
    auto* stream = new codectest::MemoryReader;
    stream->bytes = pngtest::make_png(solid(2, 2, {1, 2, 3, 255}));
    ASSERT_EQ(zelDecoderInitialize(
                  d, stream, static_cast<unsigned>(stream->bytes.size()), codectest::MemoryReader::read,
                  codectest::MemoryReader::setpos,
                  [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"x.png"),
              0);
    // Bound to the plain PNG reader by the extension.
    for (unsigned type : {901u, 902u, 903u})
        EXPECT_EQ(zelSetDecoderParam(d, type, 0, 0), ZELERR_PARAM) << type;
    zelCloseDecoder(d);
}

// Frame files live in the private temporary folder only while a decode runs, also when it is cancelled;
// a cancelled decode still delivers the frames composed before it stopped.
TEST(ApngReader, FrameFilesAreRemovedAlsoWhenCancelled) {
    Apng a;
    for (int i = 0; i < 6; ++i)
        a.frames.push_back(frame(animtest::rgba_picture(4, 3, i)));
    const auto bytes = animtest::make_apng(a);
    EXPECT_EQ(animtest::decode(bytes, kApngOnly).layers.size(), 6u);
    EXPECT_TRUE(animtest::no_frame_files_left());

    struct Run {
        int layers = 0;
        static int count(ZELLAYER* l, unsigned) {
            ++static_cast<Run*>(l->user)->layers;
            return 0;
        }
        // Progress goes through three stages of six frames; stop in the last (drawing) stage.
        static bool cancel(long, unsigned percent) { return percent >= 80 && percent < 100; }
    } run;
    auto* stream = new codectest::MemoryReader;
    stream->bytes = bytes;
    ZELDECODER d = zelCreateDecoder();
    const int formats[] = {ZELFMT_APNG};
    zelSetDecoderParam(d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(formats), 1);
    zelSetDecoderParam(d, ZELDECPARAM_IGNORE_EXTENSION, 1, 0);
    ASSERT_EQ(zelDecoderInitialize(
                  d, stream, static_cast<unsigned>(bytes.size()), codectest::MemoryReader::read,
                  codectest::MemoryReader::setpos,
                  [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"a"),
              0);
    zelSetDecoderLayerCallback(d, Run::count, &run);
    zelSetDecoderProgressCallback(d, Run::cancel, 0);
    EXPECT_EQ(zelDecoderExecute(d), ZELERR_CANCELLED);
    zelCloseDecoder(d);
    EXPECT_GT(run.layers, 0);
    EXPECT_LT(run.layers, 6);
    EXPECT_TRUE(animtest::no_frame_files_left());
}

// Writes to regular files fail past `bytes` while it lives, as they do on a full disk (the signal the limit
// raises is ignored, so the write reports the failure).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Frames are decoded through files in the private temporary folder. When no frame file can be made or
// written, no frame could ever be read: the decode answers 106 and delivers no layer, never blank frames.
// A single frame whose data is bad is still skipped, its layer left clear.
TEST(ApngReader, FrameFilesThatCannotBeWrittenFailTheDecode) {
    Apng a;
    for (int i = 0; i < 4; ++i)
        a.frames.push_back(frame(animtest::rgba_picture(8, 6, i)));
    const auto bytes = animtest::make_apng(a);
    testsupport::TempDir dir;
    {
        testsupport::ScopedEnv tmp("TMPDIR", (dir / "missing f\xc3\xb6lder").string());
        const Decoded d = animtest::decode(bytes, kApngOnly);
        ASSERT_EQ(d.init, 0); // the probe needs no folder
        EXPECT_EQ(d.execute, ZELERR_WRITE);
        EXPECT_TRUE(d.layers.empty());
    }
    {
        Decoded d;
        {
            const FileSizeLimit full_disk(48); // the signature and IHDR fit, the frame's data does not
            d = animtest::decode(bytes, kApngOnly);
        }
        EXPECT_EQ(d.execute, ZELERR_WRITE);
        EXPECT_TRUE(d.layers.empty());
        EXPECT_TRUE(animtest::no_frame_files_left());
    }

    auto chunks = animtest::make_apng_chunks(a);
    chunks[index_of(chunks, "fdAT", 1)].data[4] = 0; // frame 2's deflate header broken
    const Decoded one_bad = animtest::decode(animtest::assemble(chunks), kApngOnly);
    ASSERT_EQ(one_bad.execute, 0);
    ASSERT_EQ(one_bad.layers.size(), 4u);
    for (int i : {0, 1, 3}) {
        const auto& samples = a.frames[static_cast<size_t>(i)].png.samples;
        EXPECT_EQ(one_bad.layers[static_cast<size_t>(i)].rgba,
                  std::vector<uint8_t>(samples.begin(), samples.end()));
    }
    EXPECT_EQ(one_bad.layers[2].rgba, std::vector<uint8_t>(8 * 6 * 4, 0));
}

// Every prefix of an animation and every single-byte change of its chunk headers ends in a clean result.
TEST(ApngReader, DamagedFilesEndCleanly) {
    Apng a;
    a.frames = {frame(indexed(4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, {255, 0})),
                frame(indexed(2, 2, {1, 2, 3, 0}), 1, 0, 1, 1), frame(indexed(1, 1, {2}), 3, 1, 2, 0)};
    const auto bytes = animtest::make_apng(a);
    for (size_t n = 1; n < bytes.size(); ++n) {
        const Decoded d = animtest::decode({bytes.begin(), bytes.begin() + static_cast<long>(n)}, kApngOnly);
        if (d.init == 0) {
            EXPECT_NE(d.execute, -1);
        }
    }
    for (size_t i = 8; i < bytes.size(); ++i) {
        auto altered = bytes;
        altered[i] ^= 0x5A;
        animtest::decode(altered, kApngOnly);
    }
    EXPECT_TRUE(animtest::no_frame_files_left());
}

// The layers' images together stay within a budget (1 GiB; a small one here): the animation ends with the
// frames made before it would pass it.
TEST(ApngReader, LayersStopBeforeTheirImagesPassTheBudget) {
    struct Budget {
        uint64_t old = zel::replace_apng_layer_budget_for_test(3 * 4 * 100 * 100); // three 24-bit layers
        ~Budget() { zel::replace_apng_layer_budget_for_test(old); }
    } budget;
    Apng a;
    a.frames.push_back(frame(solid(100, 100, {9, 9, 9, 255})));
    for (int i = 1; i < 10; ++i)
        a.frames.push_back(
            frame(solid(10, 10, {static_cast<uint8_t>(20 * i), 0, 0, 255}), 5 * i, 5 * i, 0, 1));
    const Decoded d = animtest::decode(animtest::make_apng(a), kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.frame_count, 10);
    ASSERT_EQ(d.layers.size(), 3u);
    EXPECT_EQ(d.layers[2].at(10, 10), (std::array<uint8_t, 4>{40, 0, 0, 255}));
    EXPECT_TRUE(animtest::no_frame_files_left());
}

// The animated GIF writer and its frame optimiser: the layout of the files it writes, its parameters, the
// optimiser's rectangle and replacement rules, and round trips through the GIF reader with composition,
// which must give back every frame exactly.
#include "animation_test_util.h"
#include "gif_test_util.h"
#include "layer_codec_util.h"
#include "suite_util.h"
#include "test_support.h"

#include "gifanim/gifa_optimizer.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;
using animtest::Encoded;
using animtest::GifInfo;
using animtest::LayerImages;

namespace {

using Palette = std::vector<std::array<uint8_t, 3>>;

const Palette kEight = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                        {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {200, 200, 200}};

Encoded encode(const std::vector<LayerImages>& layers, const animtest::EncoderParams& params = {}) {
    return animtest::encode(ZELFMT_ANIMATED_GIF, layers, params);
}

// Stripes over kEight (indexes 1..6) with a block of index 7 at column t; index 0 is never used.
LayerImages frame_at(int width, int height, int t, const Palette& palette = kEight) {
    std::vector<uint8_t> idx;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            idx.push_back(x >= t && x < t + 3 && y >= 1 && y < 3 ? 7
                                                                 : static_cast<uint8_t>(1 + (x / 2 + y) % 6));
    }
    return animtest::index_layer(width, height, palette, {}, idx);
}

// A 256-colour frame of random indexes (never 0): the LZW table fills up and the coder must start afresh.
LayerImages noise(int width, int height, unsigned seed) {
    Palette palette;
    for (int k = 0; k < 256; ++k)
        palette.push_back(
            {static_cast<uint8_t>(k), static_cast<uint8_t>(k * 7), static_cast<uint8_t>(255 - k)});
    std::mt19937 rng(seed);
    std::vector<uint8_t> idx(static_cast<size_t>(width * height));
    for (auto& v : idx)
        v = static_cast<uint8_t>(1 + rng() % 255);
    return animtest::index_layer(width, height, palette, {}, idx);
}

// Every frame's image data is well formed (clear first, end code, 254-byte sub-blocks) and holds as many
// pixels as its descriptor says.
void expect_well_formed(const std::vector<uint8_t>& gif, const GifInfo& info) {
    for (size_t j = 0; j < info.frames.size(); ++j) {
        const auto& f = info.frames[j];
        const giftest::LzwData data =
            giftest::parse_lzw(gif, f.data, static_cast<size_t>(f.width * f.height));
        EXPECT_TRUE(data.well_formed) << "frame " << j << ": " << data.problem;
    }
}

// Decodes with the GIF reader, frames composed into 24-bit images, and compares with the layers.
void expect_round_trip(const std::vector<uint8_t>& gif, const std::vector<LayerImages>& layers) {
    const animtest::Decoded d = animtest::decode(gif, {ZELFMT_GIF}, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
    ASSERT_EQ(d.init, 0);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
        EXPECT_EQ(d.layers[i].rgba, animtest::rgba_of(layers[i])) << "frame " << i;
}

} // namespace

TEST(GifaWriter, FileLayout) {
    std::vector<LayerImages> layers;
    for (int t = 0; t < 3; ++t)
        layers.push_back(frame_at(20, 6, 4 * t));
    auto other = kEight;
    other[7] = {10, 20, 30};
    layers[2] = frame_at(20, 6, 8, other);
    const Encoded out = encode(layers, {{ZELENCPARAM_GIFA_DELAY, 1, 3},
                                        {ZELENCPARAM_GIFA_TRANSPARENT, 1, 0},
                                        {ZELENCPARAM_GIFA_COMMENT, reinterpret_cast<long>("hello"), 0},
                                        {ZELENCPARAM_GIFA_INTERLACE, 1, 0}});
    ASSERT_EQ(out.result, 0);
    const GifInfo info = animtest::walk_gif(out.bytes);
    ASSERT_TRUE(info.complete);
    EXPECT_EQ(info.signature, "GIF89a");
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 6);
    EXPECT_EQ(info.packed, 0xF2); // global table of 8 entries, colour resolution 7
    EXPECT_EQ(info.global, kEight);
    EXPECT_EQ(info.comment, "hello");
    EXPECT_EQ(info.loops, 0);
    ASSERT_EQ(info.frames.size(), 3u);
    EXPECT_EQ(info.frames[0].delay, 100); // the default
    EXPECT_EQ(info.frames[1].delay, 6);   // raised to the minimum
    EXPECT_FALSE(info.frames[0].transparent);
    EXPECT_TRUE(info.frames[1].transparent);
    EXPECT_EQ(info.frames[1].transparent_index, 0);
    for (const auto& f : info.frames) {
        EXPECT_TRUE(f.control);
        EXPECT_FALSE(f.interlaced); // more than one frame
        EXPECT_EQ(f.disposal, 0);
        EXPECT_EQ(out.bytes[f.data], 3); // LZW minimum code size: the global table's bits
    }
    EXPECT_EQ(info.frames[0].local_bits, 0);
    EXPECT_EQ(info.frames[1].local_bits, 0);
    EXPECT_EQ(info.frames[2].local_bits, 3);
    EXPECT_EQ(info.frames[2].local, other);
    expect_well_formed(out.bytes, info);
    expect_round_trip(out.bytes, layers);
}

TEST(GifaWriter, SingleFrameTwoColoursAndNoFrames) {
    // One 2-colour frame, interlaced on request: table bits 1, a 2-entry table, minimum code size 2.
    std::vector<uint8_t> idx;
    for (int k = 0; k < 10 * 10; ++k)
        idx.push_back(static_cast<uint8_t>((k / 10 + k % 10) % 2));
    std::vector<LayerImages> one;
    one.push_back(animtest::index_layer(10, 10, {{0, 0, 0}, {255, 255, 255}}, {}, idx));
    const Encoded out = encode(one, {{ZELENCPARAM_GIFA_INTERLACE, 1, 0}});
    ASSERT_EQ(out.result, 0);
    const GifInfo info = animtest::walk_gif(out.bytes);
    ASSERT_TRUE(info.complete);
    EXPECT_EQ(info.packed, 0xF0);
    EXPECT_EQ(info.global.size(), 2u);
    ASSERT_EQ(info.frames.size(), 1u);
    EXPECT_TRUE(info.frames[0].interlaced);
    EXPECT_EQ(out.bytes[info.frames[0].data], 2);
    expect_round_trip(out.bytes, one);

    // The writer's own call for index 0 answered with "no layer": a file without frames.
    struct Fickle {
        const LayerImages* layer;
        int calls = 0;
        static int callback(ZELLAYER* l, unsigned) {
            auto* f = static_cast<Fickle*>(l->user);
            if (f->calls++ > 0)
                return ZELERR_NOLAYER;
            l->image = f->layer->image.get();
            return 0;
        }
    } fickle{&one[0]};
    codectest::MemoryWriter writer;
    ZELENCODER e = animtest::open_encoder(ZELFMT_ANIMATED_GIF, writer);
    ASSERT_NE(e, nullptr);
    zelSetEncoderLayerCallback(e, Fickle::callback, &fickle);
    EXPECT_EQ(zelEncoderExecute(e), 0);
    zelCloseEncoder(e);
    const GifInfo empty = animtest::walk_gif(writer.bytes);
    EXPECT_TRUE(empty.complete);
    EXPECT_EQ(empty.packed, 0xF0);
    EXPECT_EQ(empty.global.size(), 2u);
    EXPECT_EQ(empty.loops, 0);
    EXPECT_TRUE(empty.frames.empty());
}

TEST(GifaWriter, ParametersAreCheckedAndBelongToTheFormat) {
    struct Row {
        unsigned type;
        long a, b;
        int expect;
    };
    const Row rows[] = {
        {ZELENCPARAM_GIFA_TRANSPARENT, 255, 255, 0},
        {ZELENCPARAM_GIFA_TRANSPARENT, 0, -1, 0},
        {ZELENCPARAM_GIFA_TRANSPARENT, 256, 1, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_TRANSPARENT, -1, 1, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_TRANSPARENT, 0, 256, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_TRANSPARENT, 0, -2, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_FRAME_LIMIT, 255, 0, 0},
        {ZELENCPARAM_GIFA_FRAME_LIMIT, 256, 0, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_FRAME_LIMIT, -1, 0, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_DELAY, 0, 65535, 0},
        {ZELENCPARAM_GIFA_DELAY, 0, 65536, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_DELAY, -1, 10, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_DELAY, 256, 10, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_OPTIMISE, 2, 0, 0},
        {ZELENCPARAM_GIFA_OPTIMISE, 3, 0, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_OPTIMISE, -1, 0, ZELERR_BADARG},
        {ZELENCPARAM_GIFA_COMMENT, 0, 0, 0},
        {807, 0, 0, ZELERR_PARAM},
    };
    codectest::MemoryWriter writer;
    ZELENCODER e = animtest::open_encoder(ZELFMT_ANIMATED_GIF, writer);
    ASSERT_NE(e, nullptr);
    for (const Row& r : rows)
        EXPECT_EQ(zelSetEncoderParam(e, r.type, r.a, r.b), r.expect) << r.type << " " << r.a << " " << r.b;
    const LayerImages layer = frame_at(8, 4, 0);
    std::vector<const LayerImages*> one{&layer};
    zelSetEncoderLayerCallback(e, animtest::supply_layers, &one);
    ASSERT_EQ(zelEncoderExecute(e), 0);
    // The parameters went with the work record.
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_GIFA_DELAY, 0, 10), ZELERR_PARAM);
    zelCloseEncoder(e);

    // ".gif" binds the single-image writer, which takes none of these.
    ZELENCODER plain = animtest::open_encoder(0, writer, L"a.gif");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(zelSetEncoderParam(plain, ZELENCPARAM_GIFA_OPTIMISE, 1, 0), ZELERR_PARAM);
    zelCloseEncoder(plain);
}

TEST(GifaWriter, RefusedLayers) {
    // A 24-bit layer, and a later layer of another size: 103, nothing written.
    std::vector<LayerImages> rgb;
    rgb.push_back(animtest::rgb_layer(
        4, 4,
        [](int, int) {
            return animtest::Rgba{1, 2, 3, 255};
        },
        false));
    Encoded out = encode(rgb);
    EXPECT_EQ(out.result, ZELERR_MALFORMED);
    EXPECT_TRUE(out.bytes.empty());
    std::vector<LayerImages> sizes;
    sizes.push_back(frame_at(8, 4, 0));
    sizes.push_back(frame_at(9, 4, 0));
    out = encode(sizes);
    EXPECT_EQ(out.result, ZELERR_MALFORMED);
    EXPECT_TRUE(out.bytes.empty());
    // Wider than the format's 16 bits can say.
    std::vector<LayerImages> wide;
    wide.push_back(animtest::index_layer(65536, 1, kEight, {}, std::vector<uint8_t>(65536, 1)));
    EXPECT_EQ(encode(wide).result, ZELERR_UNSUPPORTED);
}

// A noisy 256-colour frame fills the LZW table: clear codes follow, sub-blocks stay 254 bytes, and the
// frames come back exactly.
TEST(GifaWriter, FullStringTableStartsAfresh) {
    std::vector<LayerImages> layers;
    layers.push_back(noise(160, 120, 1));
    layers.push_back(noise(160, 120, 2));
    const Encoded out = encode(layers);
    ASSERT_EQ(out.result, 0);
    const GifInfo info = animtest::walk_gif(out.bytes);
    ASSERT_EQ(info.frames.size(), 2u);
    const giftest::LzwData data = giftest::parse_lzw(out.bytes, info.frames[0].data, 160 * 120);
    ASSERT_TRUE(data.well_formed) << data.problem;
    EXPECT_GT(data.clears, 1);
    EXPECT_GT(data.sub_block_sizes.size(), 10u);
    expect_round_trip(out.bytes, layers);
}

// The optimiser through the writer: identical frames become 1 x 1 at 0, 0; a change in the last row only
// gives that row; a palette that differs refuses (the frame is written whole, without disposal 1); mode 2
// without a transparent index is mode 1.
TEST(GifaWriter, OptimisedFramesThroughTheWriter) {
    std::vector<LayerImages> layers;
    layers.push_back(frame_at(30, 8, 4));
    layers.push_back(frame_at(30, 8, 4));
    LayerImages last_row = frame_at(30, 8, 4);
    zel::img_y_adr(last_row.image.get(), 7)[11] = 7;
    zel::img_y_adr(last_row.image.get(), 7)[20] = 7;
    layers.push_back(std::move(last_row));
    auto red = kEight;
    red[3][0] = 1;
    layers.push_back(frame_at(30, 8, 9, red));
    const Encoded one = encode(layers, {{ZELENCPARAM_GIFA_OPTIMISE, 1, 0}});
    ASSERT_EQ(one.result, 0);
    const GifInfo info = animtest::walk_gif(one.bytes);
    ASSERT_EQ(info.frames.size(), 4u);
    const auto rect = [](const animtest::GifFrameInfo& f) {
        return std::array<int, 4>{f.left, f.top, f.width, f.height};
    };
    EXPECT_EQ(rect(info.frames[1]), (std::array<int, 4>{0, 0, 1, 1}));
    EXPECT_EQ(info.frames[1].disposal, 1);
    EXPECT_EQ(rect(info.frames[2]), (std::array<int, 4>{11, 7, 10, 1}));
    EXPECT_EQ(rect(info.frames[3]), (std::array<int, 4>{0, 0, 30, 8}));
    EXPECT_EQ(info.frames[3].disposal, 0);
    expect_well_formed(one.bytes, info);
    expect_round_trip(one.bytes, layers);

    const Encoded two = encode(layers, {{ZELENCPARAM_GIFA_OPTIMISE, 2, 0}});
    ASSERT_EQ(two.result, 0);
    EXPECT_EQ(two.bytes, one.bytes);
}

TEST(GifaWriter, RoundTripsInEveryMode) {
    // Two blocks that move apart: each frame's rectangle spans the unchanged stripes between them, which
    // transparency can hide.
    std::vector<LayerImages> layers;
    for (int t = 0; t < 6; ++t) {
        std::vector<uint8_t> idx;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 96; ++x) {
                const bool block =
                    y >= 4 && y < 12 &&
                    ((x >= 40 - 4 * t && x < 44 - 4 * t) || (x >= 52 + 4 * t && x < 56 + 4 * t));
                idx.push_back(block ? 7 : static_cast<uint8_t>(1 + (x / 3 + y) % 6));
            }
        }
        layers.push_back(animtest::index_layer(96, 16, kEight, {}, idx));
    }
    layers.push_back(noise(96, 16, 7));
    std::vector<size_t> sizes;
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(mode);
        animtest::EncoderParams params = {{ZELENCPARAM_GIFA_OPTIMISE, mode, 0}};
        // Index 0 is never shown by the frames, so it can stand for transparency.
        for (int j = 0; j < 7; ++j)
            params.push_back({ZELENCPARAM_GIFA_TRANSPARENT, j, 0});
        const Encoded out = encode(layers, params);
        ASSERT_EQ(out.result, 0);
        expect_well_formed(out.bytes, animtest::walk_gif(out.bytes));
        expect_round_trip(out.bytes, layers);
        sizes.push_back(out.bytes.size());
    }
    // Each mode saves on the one before.
    EXPECT_LT(sizes[1], sizes[0]);
    EXPECT_LT(sizes[2], sizes[1]);
}

namespace {

// giflib's view of a GIF: every frame drawn over the ones before by the file's own colour tables and
// transparent indexes, as RGBA. Every pixel index must lie inside the frame's colour table (a reader may
// look its colour up before it asks about transparency), and the writer uses disposals 0 and 1 only.
std::vector<std::vector<uint8_t>> compose_with_giflib(const std::vector<uint8_t>& gif) {
    struct Source {
        const std::vector<uint8_t>* bytes;
        size_t at = 0;
        static int read(GifFileType* file, GifByteType* out, int n) {
            auto* s = static_cast<Source*>(file->UserData);
            const size_t count = std::min(static_cast<size_t>(n), s->bytes->size() - s->at);
            std::memcpy(out, s->bytes->data() + s->at, count);
            s->at += count;
            return static_cast<int>(count);
        }
    } source{&gif};
    int error = 0;
    GifFileType* file = DGifOpen(&source, Source::read, &error);
    std::vector<std::vector<uint8_t>> frames;
    if (!file) {
        ADD_FAILURE() << "giflib: " << GifErrorString(error);
        return frames;
    }
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> owned(file, [](GifFileType* f) {
        int e = 0;
        DGifCloseFile(f, &e);
    });
    if (DGifSlurp(file) != GIF_OK) {
        ADD_FAILURE() << "giflib: " << GifErrorString(file->Error);
        return frames;
    }
    const int w = file->SWidth, h = file->SHeight;
    std::vector<uint8_t> canvas(static_cast<size_t>(w * h) * 4, 0);
    for (int i = 0; i < file->ImageCount; ++i) {
        const SavedImage& image = file->SavedImages[i];
        const GifImageDesc& d = image.ImageDesc;
        GraphicsControlBlock control{};
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(file, i, &control);
        EXPECT_LE(control.DisposalMode, 1) << "frame " << i;
        const ColorMapObject* table = d.ColorMap ? d.ColorMap : file->SColorMap;
        if (!table || d.Left + d.Width > w || d.Top + d.Height > h) {
            ADD_FAILURE() << "frame " << i << " has no colour table or lies outside the screen";
            return frames;
        }
        int outside = 0;
        for (int y = 0; y < d.Height; ++y) {
            for (int x = 0; x < d.Width; ++x) {
                const int index = image.RasterBits[y * d.Width + x];
                outside += index >= table->ColorCount;
                if (index == control.TransparentColor || index >= table->ColorCount)
                    continue;
                const GifColorType c = table->Colors[index];
                uint8_t* p = &canvas[static_cast<size_t>((d.Top + y) * w + d.Left + x) * 4];
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
            }
        }
        EXPECT_EQ(outside, 0) << "frame " << i << ": pixels past its " << table->ColorCount << "-entry table";
        frames.push_back(canvas);
    }
    return frames;
}

// Pixels that differ between two RGBA pictures of the same size (all of them when the sizes differ).
size_t wrong_pixels(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size())
        return want.size() / 4;
    size_t wrong = 0;
    for (size_t p = 0; p + 4 <= want.size(); p += 4)
        wrong += !std::equal(want.begin() + p, want.begin() + p + 4, got.begin() + p);
    return wrong;
}

} // namespace

// Optimisation mode 2 with every kind of transparent index: inside the colour table (where it is a real
// colour that the frames leave alone), at its size, past it, and 255; global tables of 2 to 256 entries
// and a 16-entry local table under a 128-entry global one. The frames must come back exactly, through our
// reader and through giflib. An index the frame's table cannot hold cannot stand for unchanged pixels (it
// would reach readers as some colour of the table): such frames are only cropped, as in mode 1.
TEST(GifaWriter, TransparentIndexInsideAndOutsideTheColourTable) {
    struct Case {
        int colours;       // palette of every frame
        int local_colours; // 0: one palette; else frames after the first have this many other colours
        int transparent;
    };
    std::vector<Case> cases;
    for (int colours : {2, 16, 128, 256}) {
        for (int t : std::set<int>{0, colours / 2, colours - 1, colours, colours + 1, 200, 255}) {
            if (t < 256)
                cases.push_back({colours, 0, t});
        }
    }
    cases.push_back({128, 16, 5});
    cases.push_back({128, 16, 100});
    const int w = 64, h = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.local_colours
                                        << " local, transparent index " << c.transparent);
        const auto palette_of = [](int colours, int salt) {
            Palette p;
            for (int k = 0; k < colours; ++k)
                p.push_back({static_cast<uint8_t>(k), static_cast<uint8_t>(salt + 97 * k),
                             static_cast<uint8_t>(255 - k)});
            return p;
        };
        std::vector<LayerImages> layers;
        for (int j = 0; j < 5; ++j) {
            const int colours = j > 0 && c.local_colours ? c.local_colours : c.colours;
            // The frames never show the transparent index: it is not one of their colours.
            std::vector<uint8_t> use;
            for (int k = 0; k < colours; ++k) {
                if (k != c.transparent)
                    use.push_back(static_cast<uint8_t>(k));
            }
            const size_t n = use.size();
            // A textured ground and two blocks that move apart over it.
            std::vector<uint8_t> idx;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const bool block =
                        y >= 3 && y < 9 &&
                        ((x >= 26 - 5 * j && x < 30 - 5 * j) || (x >= 34 + 5 * j && x < 38 + 5 * j));
                    idx.push_back(use[(static_cast<size_t>(x / 3 + y) + (block ? 1 + n / 3 : 0)) % n]);
                }
            }
            layers.push_back(
                animtest::index_layer(w, h, palette_of(colours, j > 0 && c.local_colours ? 50 : 0), {}, idx));
        }
        animtest::EncoderParams params;
        for (int j = 0; j < 5; ++j)
            params.push_back({ZELENCPARAM_GIFA_TRANSPARENT, j, c.transparent});
        animtest::EncoderParams mode1 = params, mode2 = params;
        mode1.push_back({ZELENCPARAM_GIFA_OPTIMISE, 1, 0});
        mode2.push_back({ZELENCPARAM_GIFA_OPTIMISE, 2, 0});
        const Encoded out = encode(layers, mode2);
        ASSERT_EQ(out.result, 0);
        const GifInfo info = animtest::walk_gif(out.bytes);
        ASSERT_EQ(info.frames.size(), layers.size());
        for (const auto& f : info.frames) {
            EXPECT_TRUE(f.transparent); // the index the caller gave, as given
            EXPECT_EQ(f.transparent_index, c.transparent);
        }
        expect_well_formed(out.bytes, info);
        const animtest::Decoded ours =
            animtest::decode(out.bytes, {ZELFMT_GIF}, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
        ASSERT_EQ(ours.execute, 0);
        ASSERT_EQ(ours.layers.size(), layers.size());
        const auto giflib = compose_with_giflib(out.bytes);
        ASSERT_EQ(giflib.size(), layers.size());
        for (size_t j = 0; j < layers.size(); ++j) {
            const auto want = animtest::rgba_of(layers[j]);
            EXPECT_EQ(wrong_pixels(ours.layers[j].rgba, want), 0u) << "our reader, frame " << j;
            EXPECT_EQ(wrong_pixels(giflib[j], want), 0u) << "giflib, frame " << j;
        }

        const Encoded cropped = encode(layers, mode1);
        ASSERT_EQ(cropped.result, 0);
        const int table_entries = c.local_colours ? c.local_colours : c.colours; // powers of two here
        if (c.transparent >= table_entries) {
            EXPECT_TRUE(out.bytes == cropped.bytes)
                << "mode 2 " << out.bytes.size() << " bytes, mode 1 " << cropped.bytes.size();
        } else if (c.colours > 2) {
            EXPECT_LT(out.bytes.size(), cropped.bytes.size()); // the index does its work
        }
    }
}

namespace {

using Sequence = std::vector<int>; // transparent index per frame, -1: none

// Index frames over kEight that mostly keep their indexes from one frame to the next: the first made of
// random blocks, each later one the one before with a few blocks and single pixels redrawn.
std::vector<LayerImages> wandering_frames(unsigned seed, int frames, const Palette& later = kEight) {
    constexpr int w = 24, h = 16;
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<uint8_t> idx(static_cast<size_t>(w * h), 0);
    const auto block = [&] {
        const int x0 = pick(w), y0 = pick(h), bw = 1 + pick(6), bh = 1 + pick(4);
        const auto v = static_cast<uint8_t>(pick(8));
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            std::fill_n(idx.begin() + y * w + x0, std::min(w, x0 + bw) - x0, v);
    };
    std::vector<LayerImages> layers;
    for (int j = 0; j < frames; ++j) {
        for (int k = 0; k < (j == 0 ? 60 : 4); ++k)
            block();
        for (int k = 0; j > 0 && k < 6; ++k)
            idx[static_cast<size_t>(pick(w * h))] = static_cast<uint8_t>(pick(8));
        layers.push_back(animtest::index_layer(w, h, j == 0 ? kEight : later, {}, idx));
    }
    return layers;
}

Encoded encode_with(const std::vector<LayerImages>& layers, const Sequence& transparent, int mode) {
    animtest::EncoderParams params = {{ZELENCPARAM_GIFA_OPTIMISE, mode, 0}};
    for (size_t j = 0; j < transparent.size(); ++j)
        params.push_back({ZELENCPARAM_GIFA_TRANSPARENT, static_cast<long>(j), transparent[j]});
    return encode(layers, params);
}

// The frames of a GIF as RGBA, composed by our reader and by giflib.
struct Composed {
    std::vector<std::vector<uint8_t>> ours, giflib;
};

Composed compose_both(const std::vector<uint8_t>& gif) {
    Composed c;
    const animtest::Decoded d = animtest::decode(gif, {ZELFMT_GIF}, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
    EXPECT_EQ(d.execute, 0);
    for (const auto& layer : d.layers)
        c.ours.push_back(layer.rgba);
    c.giflib = compose_with_giflib(gif);
    return c;
}

// The frames (by number) in which two compositions differ.
std::string frames_that_differ(const std::vector<std::vector<uint8_t>>& got,
                               const std::vector<std::vector<uint8_t>>& want) {
    if (got.size() != want.size())
        return "frame counts " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    std::string list;
    for (size_t j = 0; j < want.size(); ++j) {
        if (wrong_pixels(got[j], want[j]) == 0)
            continue;
        if (!list.empty())
            list += ", ";
        list += std::to_string(j);
    }
    return list;
}

// The files of optimisation modes 1 and 2 compose, through either reader, to what the file of whole frames
// composes to. Each has optimised frames (disposal 1) to show for it.
void expect_optimised_composes_as_whole(const std::vector<LayerImages>& layers, const Sequence& transparent) {
    const Encoded whole = encode_with(layers, transparent, 0);
    ASSERT_EQ(whole.result, 0);
    const Composed want = compose_both(whole.bytes);
    ASSERT_EQ(want.ours.size(), layers.size());
    ASSERT_EQ(want.giflib.size(), layers.size());
    for (int mode = 1; mode <= 2; ++mode) {
        const Encoded out = encode_with(layers, transparent, mode);
        ASSERT_EQ(out.result, 0);
        const GifInfo info = animtest::walk_gif(out.bytes);
        EXPECT_TRUE(std::any_of(info.frames.begin(), info.frames.end(),
                                [](const animtest::GifFrameInfo& f) { return f.disposal == 1; }))
            << "mode " << mode << " optimised no frame";
        const Composed got = compose_both(out.bytes);
        EXPECT_EQ(frames_that_differ(got.ours, want.ours), "") << "mode " << mode << ", our reader";
        EXPECT_EQ(frames_that_differ(got.giflib, want.giflib), "") << "mode " << mode << ", giflib";
    }
}

std::string describe(const Sequence& s) {
    std::string text;
    for (int t : s) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(t);
    }
    return text;
}

// The palette of later frames in the local-table cases: kEight with other greens, no white.
Palette other_greens() {
    Palette p = kEight;
    for (auto& c : p)
        c[1] = static_cast<uint8_t>(c[1] / 2 + 17);
    return p;
}

} // namespace

// A pixel whose index was the previous frame's transparent one showed the frame beneath; drawn again under
// a frame with another transparent index it shows its colour, although its index did not change. Frames of
// four rows 1 1 2 3 and 1 2 2 3 over kEight, transparent index 1 then 3: frame 1 is red, green, green and
// (through its transparent 3) the blue of frame 0 in every row, in every mode and through either reader.
TEST(GifaWriter, IndexThatWasTransparentIsDrawnAgain) {
    std::vector<LayerImages> layers;
    for (const std::vector<uint8_t>& row :
         {std::vector<uint8_t>{1, 1, 2, 3}, std::vector<uint8_t>{1, 2, 2, 3}}) {
        std::vector<uint8_t> idx;
        for (int y = 0; y < 4; ++y)
            idx.insert(idx.end(), row.begin(), row.end());
        layers.push_back(animtest::index_layer(4, 4, kEight, {}, idx));
    }
    std::vector<uint8_t> want;
    for (int y = 0; y < 4; ++y) {
        for (const int k : {1, 2, 2, 3})
            want.insert(want.end(), {kEight[k][0], kEight[k][1], kEight[k][2], 255});
    }
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(mode);
        const Encoded out = encode_with(layers, {1, 3}, mode);
        ASSERT_EQ(out.result, 0);
        const Composed c = compose_both(out.bytes);
        ASSERT_EQ(c.ours.size(), 2u);
        ASSERT_EQ(c.giflib.size(), 2u);
        EXPECT_EQ(wrong_pixels(c.ours[1], want), 0u) << "our reader";
        EXPECT_EQ(wrong_pixels(c.giflib[1], want), 0u) << "giflib";
    }
}

// Optimisation modes 1 and 2 over sequences of transparent indexes: the same index in every frame, none, a
// different one in every frame, one in some frames only, one outside the 8-entry colour table (which hides
// nothing), local colour tables, and random sequences of all these. Whatever the sequence, the optimised
// file composes exactly as the file of whole frames.
TEST(GifaWriter, OptimisedFramesComposeAsWholeFramesForEveryTransparentSequence) {
    struct Row {
        const char* what;
        Sequence transparent;
        bool local_tables = false; // frames after the first have another palette
    };
    std::vector<Row> rows = {
        {"the same index", {2, 2, 2, 2, 2, 2}},
        {"no index", {-1, -1, -1, -1, -1, -1}},
        {"a different index in every frame", {1, 3, 2, 5, 0, 4}},
        {"an index in some frames only", {-1, 3, -1, 3, 6, -1}},
        {"none, then one index", {-1, 7, 7, 7, 7, 7}},
        {"an index outside the colour table between ones inside", {2, 9, 2, 200, 9, 2}},
        {"the same index outside the colour table", {12, 12, 12, 12, 12, 12}},
        {"local tables, the same index", {4, 4, 4, 4, 4, 4}, true},
        {"local tables, a different index in every frame", {1, 4, 2, 4, 6, 0}, true},
    };
    std::mt19937 rng(28);
    for (int r = 0; r < 16; ++r) {
        Sequence s;
        for (int j = 0; j < 6; ++j) {
            const unsigned kind = rng() % 4;
            s.push_back(kind == 0   ? -1
                        : kind == 3 ? 8 + static_cast<int>(rng() % 248)
                                    : static_cast<int>(rng() % 8));
        }
        rows.push_back({"random", s, r % 4 == 3});
    }
    unsigned seed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.what << ": " << describe(row.transparent)
                                        << (row.local_tables ? " (local tables)" : ""));
        const auto layers = wandering_frames(++seed, 6, row.local_tables ? other_greens() : kEight);
        expect_optimised_composes_as_whole(layers, row.transparent);
    }
}

// Where the transparent index stays from frame to frame the optimiser's files are exactly those it wrote
// before pixels were compared by what they show (their FNV-1a hashes, modes 1 and 2).
TEST(GifaWriter, OptimisedFilesKeepTheirBytesWhereTheTransparentIndexStays) {
    const auto fnv1a = [](const std::vector<uint8_t>& bytes) {
        uint64_t h = 0xCBF29CE484222325u;
        for (uint8_t b : bytes)
            h = (h ^ b) * 0x100000001B3u;
        return h;
    };
    struct Row {
        const char* what;
        Sequence transparent;
        bool local_tables;
        uint64_t mode1, mode2;
    };
    const Row rows[] = {
        {"the same index", {2, 2, 2, 2, 2, 2}, false, 0x7a7bbbd4b232be13, 0xb51be900ff8b7e59},
        {"no index", {-1, -1, -1, -1, -1, -1}, false, 0x4e4844937d572eee, 0x4e4844937d572eee},
        {"none in the first frame, then one index",
         {-1, 5, 5, 5, 5, 5},
         false,
         0x424545b8ce93fc35,
         0x89aa158dc7c698c2},
        {"the same index outside the colour table",
         {12, 12, 12, 12, 12, 12},
         false,
         0x29409728838ca0d9,
         0x29409728838ca0d9},
        {"local tables, the same index", {4, 4, 4, 4, 4, 4}, true, 0x722f11de077156ad, 0xb7b1e699f357c061},
    };
    unsigned seed = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto layers = wandering_frames(++seed, 6, row.local_tables ? other_greens() : kEight);
        const Encoded one = encode_with(layers, row.transparent, 1);
        const Encoded two = encode_with(layers, row.transparent, 2);
        ASSERT_EQ(one.result, 0);
        ASSERT_EQ(two.result, 0);
        EXPECT_EQ(fnv1a(one.bytes), row.mode1) << std::hex << "0x" << fnv1a(one.bytes);
        EXPECT_EQ(fnv1a(two.bytes), row.mode2) << std::hex << "0x" << fnv1a(two.bytes);
    }
}

// The optimiser's pieces on their own.
namespace {

using zel::gifa::get_diff_frame_rect;

std::array<int, 4> as_array(const ZELRECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// A one-row 8-bit image over kEight.
zel::DibHandle row_image(const std::vector<uint8_t>& idx) {
    return codectest::make_index_image(static_cast<int>(idx.size()), 1, kEight, idx);
}

std::vector<uint8_t> pixels_of(const BITMAPINFO* image) {
    const int w = image->bmiHeader.biWidth;
    const uint8_t* row = zel::img_y_adr(const_cast<BITMAPINFO*>(image), 0);
    return {row, row + w};
}

} // namespace

TEST(GifaOptimiser, DifferenceRectangle) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, int>> changed; // pixels (x, y) of a 12 x 6 frame
        bool smaller;
        std::array<int, 4> rect; // left, top, right, bottom
    };
    const Row rows[] = {
        {"identical frames", {}, true, {0, 0, 1, 1}},
        {"one pixel", {{3, 2}}, true, {3, 2, 4, 3}},
        {"only the last row", {{5, 5}, {9, 5}}, true, {5, 5, 10, 6}},
        {"only row 0", {{0, 0}, {2, 0}}, true, {0, 0, 3, 1}},
        {"two corners", {{0, 0}, {11, 5}}, false, {0, 0, 12, 6}},
    };
    const LayerImages base = frame_at(12, 6, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zel::DibHandle cur(zelDIBDuplicate(base.image.get()));
        for (const auto& [x, y] : r.changed)
            zel::img_y_adr(cur.get(), static_cast<unsigned>(y))[x] ^= 0x80;
        ZELRECT rect{};
        EXPECT_EQ(get_diff_frame_rect(base.image.get(), cur.get(), rect), r.smaller);
        EXPECT_EQ(as_array(rect), r.rect);
    }
}

// The counting coder counts exactly what the writer writes for the frame, block terminator aside.
TEST(GifaOptimiser, LzwSizeIsWhatTheWriterWrites) {
    for (const LayerImages* layer :
         {new LayerImages(frame_at(40, 10, 5)), new LayerImages(noise(100, 90, 3))}) {
        std::unique_ptr<const LayerImages> owned(layer);
        std::vector<LayerImages> one;
        one.push_back(LayerImages{zel::DibHandle(zelDIBDuplicate(layer->image.get())), nullptr});
        const Encoded out = encode(one);
        ASSERT_EQ(out.result, 0);
        const GifInfo info = animtest::walk_gif(out.bytes);
        ASSERT_EQ(info.frames.size(), 1u);
        const size_t end = out.bytes.size() - 1;              // the trailer
        const size_t written = end - info.frames[0].data - 1; // without the block terminator
        EXPECT_EQ(zel::gifa::calc_lzw_size(layer->image.get()), written);
    }
    const LayerImages rgb = animtest::rgb_layer(
        4, 4,
        [](int, int) {
            return animtest::Rgba{1, 2, 3, 255};
        },
        false);
    EXPECT_EQ(zel::gifa::calc_lzw_size(rgb.image.get()), 0u);
}

TEST(GifaOptimiser, ReplacementRules) {
    constexpr int t = 0;
    struct Row {
        const char* what;
        bool (*rule)(const BITMAPINFO*, const ZELRECT&, BITMAPINFO*, int);
        std::vector<uint8_t> prev, cur, expect;
    };
    const Row rows[] = {
        {"all: every equal pixel",
         zel::gifa::set_frame_diff_all,
         {1, 1, 1, 1, 1},
         {2, 1, 2, 1, 1},
         {2, t, 2, t, t}},
        {"ignore-single: a lone equal pixel stays, a pair goes",
         zel::gifa::set_frame_diff_ignore1,
         {1, 1, 1, 1, 1, 1},
         {2, 1, 2, 1, 1, 2},
         {2, 1, 2, t, t, 2}},
        {"ignore-single: first pixel with a differing neighbour stays",
         zel::gifa::set_frame_diff_ignore1,
         {1, 1, 1},
         {1, 2, 2},
         {1, 2, 2}},
        {"ignore-single: a one-pixel row", zel::gifa::set_frame_diff_ignore1, {3}, {3}, {t}},
        {"optimise: runs at both ends",
         zel::gifa::set_frame_diff_optimize,
         {1, 1, 2, 2, 3, 3},
         {1, 1, 5, 5, 3, 3},
         {t, t, 5, 5, t, t}},
        {"optimise: a lone equal pixel whose value came earlier stays",
         zel::gifa::set_frame_diff_optimize,
         {7, 7, 7, 7, 1, 7, 7, 7},
         {2, 1, 3, 4, 1, 5, 6, 5},
         {2, 1, 3, 4, 1, 5, 6, 5}},
        {"optimise: a lone equal pixel seen nowhere else goes",
         zel::gifa::set_frame_diff_optimize,
         {7, 7, 7, 7, 1, 7, 7, 7},
         {2, 6, 3, 4, 1, 5, 6, 5},
         {2, 6, 3, 4, t, 5, 6, 5}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const zel::DibHandle prev = row_image(r.prev);
        const zel::DibHandle cur = row_image(r.cur);
        const ZELRECT rect{0, 0, static_cast<int>(r.cur.size()), 1};
        EXPECT_EQ(r.rule(prev.get(), rect, cur.get(), t), r.expect != r.cur);
        EXPECT_EQ(pixels_of(cur.get()), r.expect);
    }
    // Arguments the rules refuse: no transparent index, a frame that does not fit its rectangle.
    const zel::DibHandle prev = row_image({1, 1, 1});
    const zel::DibHandle cur = row_image({1, 1, 1});
    EXPECT_FALSE(zel::gifa::set_frame_diff_all(prev.get(), ZELRECT{0, 0, 3, 1}, cur.get(), -1));
    EXPECT_FALSE(zel::gifa::set_frame_diff_all(prev.get(), ZELRECT{1, 0, 4, 1}, cur.get(), 0));
    EXPECT_EQ(pixels_of(cur.get()), (std::vector<uint8_t>{1, 1, 1}));
}

TEST(GifaOptimiser, CandidatesAndRefusals) {
    const LayerImages prev = frame_at(60, 12, 5);
    const LayerImages cur = frame_at(60, 12, 30);
    zel::DibHandle out;
    ZELRECT rect{};
    ASSERT_TRUE(zel::gifa::zelenc_gifa_optimize(prev.image.get(), cur.image.get(), -1, out, rect, 1));
    const auto crop_rect = as_array(rect);
    const unsigned crop_size = zel::gifa::calc_lzw_size(out.get());
    EXPECT_LT(crop_size, zel::gifa::calc_lzw_size(cur.image.get()));
    // Mode 2 without a transparent index is mode 1; with one it is never larger.
    ASSERT_TRUE(zel::gifa::zelenc_gifa_optimize(prev.image.get(), cur.image.get(), -1, out, rect, 2));
    EXPECT_EQ(as_array(rect), crop_rect);
    ASSERT_TRUE(zel::gifa::zelenc_gifa_optimize(prev.image.get(), cur.image.get(), 0, out, rect, 2));
    EXPECT_LE(zel::gifa::calc_lzw_size(out.get()), crop_size);
    EXPECT_EQ(out->bmiHeader.biWidth, rect.right - rect.left);

    EXPECT_FALSE(zel::gifa::zelenc_gifa_optimize(prev.image.get(), cur.image.get(), 0, out, rect, 3));
    EXPECT_EQ(out, nullptr);
    auto red = kEight;
    red[5][0] = 1;
    const LayerImages other = frame_at(60, 12, 30, red);
    EXPECT_FALSE(zel::gifa::zelenc_gifa_optimize(prev.image.get(), other.image.get(), 0, out, rect, 1));
    EXPECT_EQ(as_array(rect), (std::array<int, 4>{0, 0, 60, 12}));
}

// The animations of the shared animated-GIF material, as the GIF reader composes them, written again as
// 8-bit frames (one palette when the colours fit, a transparent index for frames with clear pixels) in
// every optimisation mode and read back: every pixel that was opaque comes back with its colour, and the
// delays are kept.
TEST(GifaWriter, SuiteAnimationsRoundTrip) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/animated-gif");
    int files = 0, skipped = 0;
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv")) {
        const fs::path path = dir / row.at(0);
        if (!fs::exists(path) || row.at(1).rfind("reject", 0) == 0)
            continue;
        SCOPED_TRACE(row[0]);
        const auto bytes = testsupport::read_file(path);
        const GifInfo source = animtest::walk_gif(bytes);
        // The big real animations are the benchmark's matter; they would take seconds here.
        if (source.frames.size() * static_cast<size_t>(source.width * source.height) > (size_t{1} << 20)) {
            ++skipped;
            continue;
        }
        const animtest::Decoded ref =
            animtest::decode(bytes, {ZELFMT_GIF}, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
        if (ref.execute != 0 || ref.layers.empty()) {
            ++skipped;
            continue;
        }
        const int w = ref.layers[0].width, h = ref.layers[0].height;
        // Layers of different sizes come from files the reader does not compose (no animation).
        if (std::any_of(ref.layers.begin(), ref.layers.end(),
                        [&](const animtest::Layer& l) { return l.width != w || l.height != h; })) {
            ++skipped;
            continue;
        }
        std::map<uint32_t, uint8_t> colours;
        for (const auto& l : ref.layers) {
            for (size_t p = 0; p + 4 <= l.rgba.size(); p += 4) {
                if (l.rgba[p + 3] == 255 && colours.size() < 256)
                    colours.emplace(uint32_t{l.rgba[p]} << 16 | l.rgba[p + 1] << 8 | l.rgba[p + 2], 0);
            }
        }
        if (colours.size() > 255) {
            ++skipped;
            continue;
        }
        Palette palette;
        for (auto& [key, index] : colours) {
            index = static_cast<uint8_t>(palette.size());
            palette.push_back(
                {static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)});
        }
        const auto clear = static_cast<uint8_t>(palette.size());
        palette.push_back({0, 0, 0});
        std::vector<LayerImages> layers;
        animtest::EncoderParams params;
        for (size_t j = 0; j < ref.layers.size(); ++j) {
            const auto& rgba = ref.layers[j].rgba;
            std::vector<uint8_t> idx;
            bool any_clear = false;
            for (size_t p = 0; p + 4 <= rgba.size(); p += 4) {
                const bool opaque = rgba[p + 3] == 255;
                any_clear = any_clear || !opaque;
                idx.push_back(opaque ? colours.at(uint32_t{rgba[p]} << 16 | rgba[p + 1] << 8 | rgba[p + 2])
                                     : clear);
            }
            layers.push_back(animtest::index_layer(w, h, palette, {}, idx));
            if (any_clear)
                params.push_back({ZELENCPARAM_GIFA_TRANSPARENT, static_cast<long>(j), clear});
            if (source.frames.size() == ref.layers.size())
                params.push_back({ZELENCPARAM_GIFA_DELAY, static_cast<long>(j), source.frames[j].delay});
        }
        ++files;
        for (int mode = 0; mode <= 2; ++mode) {
            SCOPED_TRACE(mode);
            animtest::EncoderParams with_mode = params;
            with_mode.push_back({ZELENCPARAM_GIFA_OPTIMISE, mode, 0});
            const Encoded out = encode(layers, with_mode);
            ASSERT_EQ(out.result, 0);
            const GifInfo written = animtest::walk_gif(out.bytes);
            expect_well_formed(out.bytes, written);
            const animtest::Decoded back =
                animtest::decode(out.bytes, {ZELFMT_GIF}, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
            ASSERT_EQ(back.execute, 0);
            ASSERT_EQ(back.layers.size(), ref.layers.size());
            for (size_t j = 0; j < ref.layers.size(); ++j) {
                const auto& want = ref.layers[j].rgba;
                const auto& got = back.layers[j].rgba;
                ASSERT_EQ(got.size(), want.size());
                size_t wrong = 0;
                for (size_t p = 0; p + 4 <= want.size(); p += 4) {
                    if (want[p + 3] == 255 &&
                        !std::equal(want.begin() + p, want.begin() + p + 4, got.begin() + p))
                        ++wrong;
                }
                EXPECT_EQ(wrong, 0u) << "frame " << j;
                if (source.frames.size() == ref.layers.size()) {
                    EXPECT_EQ(written.frames[j].delay, std::max(source.frames[j].delay, 6)) << "frame " << j;
                }
            }
        }
    }
    std::printf("[ animated gif round trips ] %d animations written again and read back, %d large, not "
                "composed or refused by the reader\n",
                files, skipped);
}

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

// The APNG writer and its frame optimiser: the structure of the files it writes (chunk order, sequence
// numbers, acTL, fcTL fields), its parameters, what the optimiser makes of the frames, and round trips
// through the APNG reader, which must give back every layer exactly.
#include "animation_test_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using animtest::Chunk;
using animtest::Encoded;
using animtest::LayerImages;
using animtest::Rgba;

namespace {

const std::vector<int> kApngOnly{ZELFMT_APNG};

Encoded encode(const std::vector<LayerImages>& layers, const animtest::EncoderParams& params = {}) {
    return animtest::encode(ZELFMT_APNG, layers, params);
}

// A moving square over a patterned background; alpha optional.
LayerImages scene(int width, int height, int t, bool with_alpha) {
    return animtest::rgb_layer(
        width, height,
        [&](int x, int y) -> Rgba {
            const bool square = x >= t && x < t + 5 && y >= 2 && y < 7;
            if (square)
                return {255, 40, static_cast<uint8_t>(10 * t), 255};
            return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11), 90,
                    static_cast<uint8_t>(with_alpha && x < 3 ? 60 * (x % 3) : 255)};
        },
        with_alpha);
}

const std::vector<std::array<uint8_t, 3>> kPalette = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},
                                                      {0, 0, 255},   {255, 255, 0}, {0, 255, 255},
                                                      {255, 0, 255}, {90, 90, 90}};

// Index layer over kPalette: a background of stripes with a block of `colour` at column t.
LayerImages index_scene(int width, int height, int t, const std::vector<uint8_t>& alpha, uint8_t colour = 4) {
    std::vector<uint8_t> idx;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            idx.push_back(x >= t && x < t + 4 && y >= 1 && y < 4 ? colour
                                                                 : static_cast<uint8_t>(1 + (y / 2) % 3));
    }
    return animtest::index_layer(width, height, kPalette, alpha, idx);
}

// Index layer over kPalette: stripes, with a pixel of colour 4 + t % 3 at column 2 + t and at column
// width - 3 - t of row 2, so that a frame differs from the one before at two places with unchanged pixels
// between them.
LayerImages two_changes(int width, int height, int t, const std::vector<uint8_t>& alpha) {
    std::vector<uint8_t> idx;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool mark = y == 2 && (x == 2 + t || x == width - 3 - t);
            idx.push_back(mark ? static_cast<uint8_t>(4 + t % 3) : static_cast<uint8_t>(1 + (x / 3 + y) % 3));
        }
    }
    return animtest::index_layer(width, height, kPalette, alpha, idx);
}

// Decodes the APNG and checks that every layer comes back as given (placed at the canvas origin, transparent
// outside a smaller layer unless `outside` says otherwise).
void expect_round_trip(const std::vector<uint8_t>& bytes, const std::vector<LayerImages>& layers,
                       const std::vector<uint8_t>* outside = nullptr) {
    const animtest::Decoded d = animtest::decode(bytes, kApngOnly);
    ASSERT_EQ(d.init, 0);
    ASSERT_EQ(d.execute, 0);
    ASSERT_EQ(d.layers.size(), layers.size());
    const int cw = layers[0].image->bmiHeader.biWidth, ch = layers[0].image->bmiHeader.biHeight;
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto src = animtest::rgba_of(layers[i]);
        const int lw = layers[i].image->bmiHeader.biWidth, lh = layers[i].image->bmiHeader.biHeight;
        std::vector<uint8_t> expected;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                if (x < lw && y < lh) {
                    const size_t k = 4 * static_cast<size_t>(y * lw + x);
                    expected.insert(expected.end(), src.begin() + static_cast<long>(k),
                                    src.begin() + static_cast<long>(k + 4));
                } else if (outside) {
                    expected.insert(expected.end(), outside->begin(), outside->end());
                } else {
                    expected.insert(expected.end(), {0, 0, 0, 0});
                }
            }
        }
        EXPECT_EQ(animtest::without_hidden_colour(d.layers[i].rgba),
                  animtest::without_hidden_colour(expected))
            << "layer " << i;
    }
}

std::vector<animtest::Fctl> fctls(const std::vector<Chunk>& chunks) {
    std::vector<animtest::Fctl> out;
    for (const Chunk& c : animtest::of_type(chunks, "fcTL"))
        out.push_back(animtest::parse_fctl(c));
    return out;
}

const Chunk* first_of(const std::vector<Chunk>& chunks, const std::string& type) {
    for (const Chunk& c : chunks) {
        if (c.type == type)
            return &c;
    }
    return nullptr;
}

} // namespace

// Signature, IHDR, acTL before the first IDAT, an fcTL before every frame's data, one sequence counter over
// fcTL and fdAT without gaps, frame 0 covering the canvas, every CRC right.
TEST(ApngWriter, FileStructure) {
    std::vector<LayerImages> layers;
    for (int t = 0; t < 4; ++t)
        layers.push_back(scene(24, 10, 2 + 3 * t, false));
    const Encoded out =
        encode(layers, {{ZELENCPARAM_APNG_PLAY_COUNT, 1, 3}, {ZELENCPARAM_APNG_DELAY, 1, 25}});
    ASSERT_EQ(out.result, 0);
    const auto chunks = animtest::chunks_of(out.bytes);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (const Chunk& c : chunks)
        EXPECT_TRUE(c.crc_ok) << c.type;

    const Chunk* actl = first_of(chunks, "acTL");
    ASSERT_NE(actl, nullptr);
    EXPECT_EQ(animtest::be32(actl->data.data()), 4u);
    EXPECT_EQ(animtest::be32(actl->data.data() + 4), 3u);

    uint32_t next = 0;
    int frames = 0;
    bool seen_idat = false, data_since_fctl = true;
    for (const Chunk& c : chunks) {
        if (c.type == "acTL") {
            EXPECT_FALSE(seen_idat);
        }
        if (c.type == "fcTL") {
            EXPECT_TRUE(data_since_fctl);
            EXPECT_EQ(animtest::parse_fctl(c).sequence, next++);
            ++frames;
            data_since_fctl = false;
        }
        if (c.type == "fdAT") {
            EXPECT_EQ(animtest::be32(c.data.data()), next++);
            EXPECT_GE(frames, 2);
            data_since_fctl = true;
        }
        if (c.type == "IDAT") {
            EXPECT_EQ(frames, 1) << "IDAT belongs to frame 0";
            seen_idat = true;
            data_since_fctl = true;
        }
    }
    EXPECT_EQ(frames, 4);
    const auto f = fctls(chunks);
    EXPECT_EQ(f[0].x, 0u);
    EXPECT_EQ(f[0].y, 0u);
    EXPECT_EQ(f[0].width, 24u);
    EXPECT_EQ(f[0].height, 10u);
    EXPECT_EQ(f[1].sequence, 1u);
    EXPECT_EQ(f[1].delay_num, 25);
    EXPECT_EQ(f[1].delay_den, 100);
    expect_round_trip(out.bytes, layers);
    EXPECT_TRUE(animtest::no_frame_files_left());
}

TEST(ApngWriter, OneFrameOrAnimationOffWritesAPlainPng) {
    for (const auto& [count, params] : std::vector<std::pair<size_t, animtest::EncoderParams>>{
             {1, {}}, {3, {{ZELENCPARAM_APNG_ANIMATION, 0, 0}}}}) {
        std::vector<LayerImages> some;
        for (size_t i = 0; i < count; ++i)
            some.push_back(scene(12, 8, static_cast<int>(i), true));
        const Encoded out = encode(some, params);
        ASSERT_EQ(out.result, 0);
        const auto chunks = animtest::chunks_of(out.bytes);
        EXPECT_EQ(first_of(chunks, "acTL"), nullptr);
        EXPECT_EQ(first_of(chunks, "fcTL"), nullptr);
        const pngtest::Decoded d = pngtest::decode_bytes(out.bytes);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.rgba(), animtest::rgba_of(some[0]));
    }
}

TEST(ApngWriter, DelaysAndPlayCount) {
    std::vector<LayerImages> layers;
    for (int t = 0; t < 4; ++t)
        layers.push_back(scene(16, 8, t, false));
    const Encoded out = encode(layers, {{ZELENCPARAM_APNG_DELAY, 0, 3},
                                        {ZELENCPARAM_APNG_DELAY, 2, 70000},
                                        {ZELENCPARAM_APNG_DELAY, 3, 10},
                                        {ZELENCPARAM_APNG_PLAY_COUNT, 0, 7}});
    ASSERT_EQ(out.result, 0);
    const auto chunks = animtest::chunks_of(out.bytes);
    const auto f = fctls(chunks);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].delay_num, 6);     // raised to the minimum
    EXPECT_EQ(f[1].delay_num, 0);     // never set
    EXPECT_EQ(f[2].delay_num, 65535); // capped to the field
    EXPECT_EQ(f[3].delay_num, 10);
    EXPECT_EQ(animtest::be32(first_of(chunks, "acTL")->data.data() + 4), 0u); // a = 0: endless
}

TEST(ApngWriter, ParametersAreCheckedAndBelongToTheFormat) {
    struct Row {
        unsigned type;
        long a, b;
        int expect;
    };
    const Row rows[] = {
        {ZELENCPARAM_APNG_PLAY_COUNT, 1, 0, ZELERR_BADARG},
        {ZELENCPARAM_APNG_PLAY_COUNT, 1, -4, ZELERR_BADARG},
        {ZELENCPARAM_APNG_PLAY_COUNT, 0, -4, 0},
        {ZELENCPARAM_APNG_FRAME_LIMIT, 255, 0, 0},
        {ZELENCPARAM_APNG_FRAME_LIMIT, 256, 0, ZELERR_BADARG},
        {ZELENCPARAM_APNG_FRAME_LIMIT, -1, 0, ZELERR_BADARG},
        {ZELENCPARAM_APNG_DELAY, 255, 0, 0},
        {ZELENCPARAM_APNG_DELAY, 256, 5, ZELERR_BADARG},
        {ZELENCPARAM_APNG_DELAY, -1, 5, ZELERR_BADARG},
        {ZELENCPARAM_APNG_DELAY, 0, -1, ZELERR_BADARG},
        {950, 0, 0, ZELERR_PARAM},
        {958, 0, 0, ZELERR_PARAM},
    };
    ZELENCODER early = zelCreateEncoder(ZELFMT_APNG);
    EXPECT_EQ(zelSetEncoderParam(early, ZELENCPARAM_APNG_DELAY, 0, 10),
              ZELERR_PARAM); // before initialisation
    zelCloseEncoder(early);
    codectest::MemoryWriter writer;
    ZELENCODER e = animtest::open_encoder(ZELFMT_APNG, writer);
    ASSERT_NE(e, nullptr);
    for (const Row& r : rows)
        EXPECT_EQ(zelSetEncoderParam(e, r.type, r.a, r.b), r.expect) << r.type << " " << r.a << " " << r.b;
    // After a successful execute the parameters are gone with the work record.
    const LayerImages layer = scene(4, 4, 0, false);
    std::vector<const LayerImages*> one{&layer};
    zelSetEncoderLayerCallback(e, animtest::supply_layers, &one);
    ASSERT_EQ(zelEncoderExecute(e), 0);
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_APNG_DELAY, 0, 10), ZELERR_PARAM);
    zelCloseEncoder(e);

    // Bound to the plain PNG writer, the APNG parameters are not accepted.
    ZELENCODER png = animtest::open_encoder(ZELFMT_PNG, writer, L"a.png");
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(zelSetEncoderParam(png, ZELENCPARAM_APNG_ANIMATION, 0, 0), ZELERR_PARAM);
    zelCloseEncoder(png);
}

// The writer asks the callback itself: a frame limit stops it early, an error code fails the encode with
// 103, and no layer at all (when the callback changes its mind after the interface's own first call) with
// 102.
TEST(ApngWriter, LayerCallbackAnswers) {
    struct Source {
        std::vector<LayerImages> layers;
        int fail_at = -1;
        int calls = 0;
        bool none_after_first_call = false;
        static int callback(ZELLAYER* l, unsigned i) {
            auto* s = static_cast<Source*>(l->user);
            if (s->none_after_first_call && s->calls++ > 0)
                return ZELERR_NOLAYER;
            if (static_cast<int>(i) == s->fail_at)
                return 5;
            if (i >= s->layers.size())
                return ZELERR_NOLAYER;
            l->image = s->layers[i].image.get();
            return 0;
        }
    };
    const auto run = [](Source& s, long limit, std::vector<uint8_t>* bytes) {
        codectest::MemoryWriter writer;
        ZELENCODER e = animtest::open_encoder(ZELFMT_APNG, writer);
        zelSetEncoderParam(e, ZELENCPARAM_APNG_FRAME_LIMIT, limit, 0);
        zelSetEncoderLayerCallback(e, Source::callback, &s);
        const int rc = zelEncoderExecute(e);
        zelCloseEncoder(e);
        if (bytes)
            *bytes = writer.bytes;
        return rc;
    };
    Source five;
    for (int t = 0; t < 5; ++t)
        five.layers.push_back(scene(10, 8, t, false));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(run(five, 2, &bytes), 0);
    EXPECT_EQ(fctls(animtest::chunks_of(bytes)).size(), 2u);

    five.fail_at = 2;
    EXPECT_EQ(run(five, 0, &bytes), ZELERR_MALFORMED);
    EXPECT_TRUE(bytes.empty());

    Source fickle;
    fickle.layers.push_back(scene(10, 8, 0, false));
    fickle.none_after_first_call = true;
    EXPECT_EQ(run(fickle, 0, nullptr), ZELERR_INVALID);
    EXPECT_TRUE(animtest::no_frame_files_left());
}

// Frame differences: identical frames shrink to the 1 x 1 rectangle at 1, 1; a change in row 0 only keeps
// rows 0 and 1; with differences off every frame covers the canvas and replaces it.
TEST(ApngWriter, DifferenceRectangles) {
    const LayerImages base = scene(20, 12, 3, false);
    LayerImages row0 = scene(20, 12, 3, false);
    uint8_t* top = zel::img_y_adr(row0.image.get(), 0);
    top[3 * 5] ^= 0xFF;
    top[3 * 9] ^= 0xFF;
    std::vector<LayerImages> layers;
    layers.push_back(scene(20, 12, 3, false));
    layers.push_back(scene(20, 12, 3, false));
    layers.push_back(std::move(row0));
    const Encoded out = encode(layers);
    ASSERT_EQ(out.result, 0);
    auto f = fctls(animtest::chunks_of(out.bytes));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ((std::array<uint32_t, 4>{f[1].x, f[1].y, f[1].width, f[1].height}),
              (std::array<uint32_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ((std::array<uint32_t, 4>{f[2].x, f[2].y, f[2].width, f[2].height}),
              (std::array<uint32_t, 4>{5, 0, 5, 2}));
    expect_round_trip(out.bytes, layers);

    const Encoded whole = encode(layers, {{ZELENCPARAM_APNG_FRAME_DIFFERENCES, 0, 0}});
    ASSERT_EQ(whole.result, 0);
    for (const auto& fc : fctls(animtest::chunks_of(whole.bytes))) {
        EXPECT_EQ((std::array<uint32_t, 4>{fc.x, fc.y, fc.width, fc.height}),
                  (std::array<uint32_t, 4>{0, 0, 20, 12}));
        EXPECT_EQ(fc.blend, 0);
    }
    expect_round_trip(whole.bytes, layers);
}

// True colour without alpha: the colour no layer shows becomes the tRNS colour key, and unchanged runs of at
// least 16 pixels are filled with it when that makes the frame smaller; with every grey in use it is the
// lowest free colour.
TEST(ApngWriter, TransparentColourFillsLongUnchangedRuns) {
    // Row 0 shows every grey; frame 1 changes two pixels far apart in row 3, so its rectangle is one row
    // with a long unchanged run between them.
    const auto picture = [](bool changed) {
        return animtest::rgb_layer(
            256, 6,
            [changed](int x, int y) -> Rgba {
                if (y == 0)
                    return {static_cast<uint8_t>(x), static_cast<uint8_t>(x), static_cast<uint8_t>(x), 255};
                if (changed && y == 3 && (x == 10 || x == 200))
                    return {250, 20, 20, 255};
                return {static_cast<uint8_t>((x * 13) ^ (y * 29)), static_cast<uint8_t>(x / 2 + y), 77, 255};
            },
            false);
    };
    std::vector<LayerImages> layers;
    layers.push_back(picture(false));
    layers.push_back(picture(true));
    const Encoded out = encode(layers);
    ASSERT_EQ(out.result, 0);
    const auto chunks = animtest::chunks_of(out.bytes);
    const Chunk* trns = first_of(chunks, "tRNS");
    ASSERT_NE(trns, nullptr);
    EXPECT_EQ(trns->data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1})); // (0, 0, 1): every grey is shown
    EXPECT_EQ(first_of(chunks, "IHDR")->data[9], 2);                 // RGB, no alpha channel
    const auto f = fctls(chunks);
    EXPECT_EQ((std::array<uint32_t, 4>{f[1].x, f[1].y, f[1].width, f[1].height}),
              (std::array<uint32_t, 4>{10, 3, 191, 1}));
    EXPECT_EQ(f[1].blend, 1);
    expect_round_trip(out.bytes, layers);

    // Short unchanged runs only: the frame is left as it is and replaces its rectangle.
    std::vector<LayerImages> stripes;
    for (int t = 0; t < 2; ++t) {
        stripes.push_back(animtest::rgb_layer(
            64, 4,
            [t](int x, int y) -> Rgba {
                const bool changes = (x / 8) % 2 == 1 && y > 0;
                return {static_cast<uint8_t>(changes ? 40 * t : 200), static_cast<uint8_t>(x * 3), 9, 255};
            },
            false));
    }
    const Encoded short_runs = encode(stripes);
    ASSERT_EQ(short_runs.result, 0);
    EXPECT_EQ(fctls(animtest::chunks_of(short_runs.bytes))[1].blend, 0);
    expect_round_trip(short_runs.bytes, stripes);

    // Long runs of one flat colour: filling them gains nothing, so the frame is written as it was (after
    // the filled trial was measured in its place).
    std::vector<LayerImages> flat;
    for (int t = 0; t < 2; ++t) {
        flat.push_back(animtest::rgb_layer(
            64, 6,
            [t](int x, int y) -> Rgba {
                if (t == 1 && ((x == 0 && y == 0) || (x == 63 && y == 5)))
                    return {200, 0, 0, 255};
                return {10, 20, static_cast<uint8_t>(y * 9), 255};
            },
            false));
    }
    const Encoded unfilled = encode(flat);
    ASSERT_EQ(unfilled.result, 0);
    EXPECT_EQ(fctls(animtest::chunks_of(unfilled.bytes))[1].blend, 0);
    expect_round_trip(unfilled.bytes, flat);
}

// Frame kinds: how palettes, sizes and alpha decide the output's colour type.
TEST(ApngWriter, FrameKindsChooseTheColourType) {
    std::vector<uint8_t> opaque(8, 255), clear_first(8, 255);
    clear_first[0] = 0;
    struct Row {
        const char* what;
        std::vector<LayerImages> layers;
        int colour_type;
    };
    std::vector<Row> rows;
    {
        Row r{"shared palette, one size", {}, 3};
        for (int t = 0; t < 3; ++t)
            r.layers.push_back(index_scene(16, 6, 2 * t, {}));
        rows.push_back(std::move(r));
    }
    {
        Row r{"shared palette with an alpha table", {}, 3};
        for (int t = 0; t < 3; ++t)
            r.layers.push_back(index_scene(16, 6, 2 * t, clear_first));
        rows.push_back(std::move(r));
    }
    {
        Row r{"palettes differ: true colour", {}, 2};
        r.layers.push_back(index_scene(16, 6, 0, {}));
        auto other = kPalette;
        other[7][0] = 91;
        std::vector<uint8_t> idx(16 * 6, 7);
        r.layers.push_back(animtest::index_layer(16, 6, other, {}, idx));
        rows.push_back(std::move(r));
    }
    {
        Row r{"indexed and true colour mixed", {}, 2};
        r.layers.push_back(index_scene(16, 6, 0, {}));
        r.layers.push_back(scene(16, 6, 1, false));
        rows.push_back(std::move(r));
    }
    {
        Row r{"sizes differ: alpha", {}, 6};
        r.layers.push_back(scene(16, 6, 0, false));
        r.layers.push_back(scene(10, 4, 1, false));
        rows.push_back(std::move(r));
    }
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Encoded out = encode(r.layers);
        ASSERT_EQ(out.result, 0);
        const auto chunks = animtest::chunks_of(out.bytes);
        EXPECT_EQ(first_of(chunks, "IHDR")->data[9], r.colour_type);
        expect_round_trip(out.bytes, r.layers);
    }
}

// Layers of different sizes sharing a palette without a transparent entry get one more, black, transparent
// index for the areas outside the smaller layers; a shared palette of 256 colours cannot, so the frames are
// true colour with alpha.
TEST(ApngWriter, ExtraTransparentIndexForSmallerLayers) {
    std::vector<uint8_t> opaque(kPalette.size(), 255);
    std::vector<LayerImages> layers;
    layers.push_back(index_scene(16, 8, 0, opaque));
    layers.push_back(index_scene(12, 5, 3, opaque));
    layers.push_back(index_scene(16, 8, 6, opaque));
    const Encoded out = encode(layers);
    ASSERT_EQ(out.result, 0);
    const auto chunks = animtest::chunks_of(out.bytes);
    EXPECT_EQ(first_of(chunks, "IHDR")->data[9], 3);
    ASSERT_EQ(first_of(chunks, "PLTE")->data.size(), 3 * (kPalette.size() + 1));
    EXPECT_EQ(first_of(chunks, "PLTE")->data.back(), 0); // the extra entry is black
    const Chunk* trns = first_of(chunks, "tRNS");
    ASSERT_NE(trns, nullptr);
    EXPECT_EQ(trns->data.size(), kPalette.size() + 1);
    EXPECT_EQ(trns->data.back(), 0);
    expect_round_trip(out.bytes, layers);

    // Without an alpha table a smaller layer keeps index 0 (here opaque black) outside its area.
    std::vector<LayerImages> plain;
    plain.push_back(index_scene(16, 8, 0, {}));
    plain.push_back(index_scene(12, 5, 3, {}));
    const Encoded kept = encode(plain);
    ASSERT_EQ(kept.result, 0);
    const animtest::Decoded d = animtest::decode(kept.bytes, kApngOnly);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers[1].at(14, 6), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(d.layers[1].at(2, 2), (Rgba{0, 255, 0, 255}));

    // 256 shared colours, different sizes: true colour with alpha.
    std::vector<std::array<uint8_t, 3>> full;
    for (int k = 0; k < 256; ++k)
        full.push_back({static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k), static_cast<uint8_t>(k / 2)});
    std::vector<uint8_t> a(8 * 4), b(5 * 3);
    for (size_t k = 0; k < a.size(); ++k)
        a[k] = static_cast<uint8_t>(k * 8);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(255 - k);
    std::vector<LayerImages> wide;
    wide.push_back(animtest::index_layer(8, 4, full, {}, a));
    wide.push_back(animtest::index_layer(5, 3, full, {}, b));
    const Encoded rgba = encode(wide);
    ASSERT_EQ(rgba.result, 0);
    EXPECT_EQ(first_of(animtest::chunks_of(rgba.bytes), "IHDR")->data[9], 6);
    expect_round_trip(rgba.bytes, wide);
}

// An indexed animation whose palette has partly transparent entries but no clear one (and one size, so no
// extra index): there is no index to fill unchanged runs with, and the frames must still come back exactly.
TEST(ApngWriter, NoTransparentFillWithoutATransparentIndex) {
    std::vector<uint8_t> partial(kPalette.size(), 255);
    partial[7] = 128;
    std::vector<LayerImages> layers;
    for (int t = 0; t < 3; ++t)
        layers.push_back(two_changes(60, 6, t, partial));
    const Encoded out = encode(layers);
    ASSERT_EQ(out.result, 0);
    for (const auto& f : fctls(animtest::chunks_of(out.bytes)))
        EXPECT_EQ(f.blend, 0);
    expect_round_trip(out.bytes, layers);
}

// Round trips over the switches of the optimiser, in true colour with alpha and indexed with alpha.
TEST(ApngWriter, RoundTripsWithAndWithoutTheOptimiser) {
    std::vector<uint8_t> clear_first(kPalette.size(), 255);
    clear_first[0] = 0;
    std::vector<LayerImages> rgba, indexed;
    for (int t = 0; t < 5; ++t) {
        rgba.push_back(scene(30, 12, 2 * t, true));
        indexed.push_back(two_changes(60, 12, t, clear_first));
    }
    const std::vector<animtest::EncoderParams> settings = {
        {},
        {{ZELENCPARAM_APNG_TRANSPARENT_FILL, 0, 0}},
        {{ZELENCPARAM_APNG_FRAME_DIFFERENCES, 0, 0}},
        {{ZELENCPARAM_APNG_COMPRESSION_SEARCH, 0, 0}},
    };
    for (size_t s = 0; s < settings.size(); ++s) {
        SCOPED_TRACE(s);
        const Encoded a = encode(rgba, settings[s]);
        ASSERT_EQ(a.result, 0);
        expect_round_trip(a.bytes, rgba);
        const Encoded b = encode(indexed, settings[s]);
        ASSERT_EQ(b.result, 0);
        expect_round_trip(b.bytes, indexed);
    }
    // The optimiser at work: the indexed frames blend over with transparent runs and stay smaller.
    const Encoded optimised = encode(indexed);
    const auto f = fctls(animtest::chunks_of(optimised.bytes));
    EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](const animtest::Fctl& c) { return c.blend == 1; }));
    const Encoded whole = encode(indexed, {{ZELENCPARAM_APNG_FRAME_DIFFERENCES, 0, 0}});
    EXPECT_LT(optimised.bytes.size(), whole.bytes.size());
}

TEST(ApngWriter, FailuresLeaveNoFrameFiles) {
    std::vector<LayerImages> layers;
    for (int t = 0; t < 4; ++t)
        layers.push_back(scene(16, 8, t, false));
    // A refused output: the encode reports the failed write.
    std::vector<const LayerImages*> all = animtest::pointers(layers);
    codectest::MemoryWriter writer;
    writer.fail_from_write = 0;
    ZELENCODER e = animtest::open_encoder(ZELFMT_APNG, writer);
    ASSERT_NE(e, nullptr);
    zelSetEncoderLayerCallback(e, animtest::supply_layers, &all);
    EXPECT_EQ(zelEncoderExecute(e), ZELERR_WRITE);
    zelCloseEncoder(e);
    EXPECT_TRUE(animtest::no_frame_files_left());

    // Cancelled while the frames are written.
    codectest::MemoryWriter ok;
    e = animtest::open_encoder(ZELFMT_APNG, ok);
    ASSERT_NE(e, nullptr);
    zelSetEncoderLayerCallback(e, animtest::supply_layers, &all);
    zelSetEncoderProgressCallback(
        e, [](long, unsigned percent) { return percent == 50; }, 0);
    EXPECT_EQ(zelEncoderExecute(e), ZELERR_CANCELLED);
    zelCloseEncoder(e);
    EXPECT_TRUE(ok.bytes.empty());
    EXPECT_TRUE(animtest::no_frame_files_left());
}

// Every animation of the shared APNG material, decoded, written again with the delays it had and decoded
// once more, gives the same pictures, with the optimiser and without it.
TEST(ApngWriter, SuiteAnimationsRoundTrip) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/apng");
    int files = 0;
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv")) {
        const fs::path path = dir / row.at(0);
        if (!fs::exists(path))
            continue;
        const animtest::Decoded source = animtest::decode_file(path, kApngOnly);
        if (source.execute != 0 || source.animation_mode != 1 || source.layers.size() < 2)
            continue;
        SCOPED_TRACE(row[0]);
        ++files;
        std::vector<LayerImages> layers;
        animtest::EncoderParams delays;
        for (size_t i = 0; i < source.layers.size(); ++i) {
            const auto& images = source.layers[i].images;
            layers.push_back(
                LayerImages{zel::DibHandle(zelDIBDuplicate(images.image.get())),
                            zel::DibHandle(images.alpha ? zelDIBDuplicate(images.alpha.get()) : nullptr)});
            delays.push_back({ZELENCPARAM_APNG_DELAY, static_cast<long>(i), source.layers[i].delay});
        }
        for (const bool optimise : {true, false}) {
            animtest::EncoderParams params = delays;
            if (!optimise)
                params.push_back({ZELENCPARAM_APNG_FRAME_DIFFERENCES, 0, 0});
            const Encoded out = encode(layers, params);
            ASSERT_EQ(out.result, 0);
            expect_round_trip(out.bytes, layers);
            const auto f = fctls(animtest::chunks_of(out.bytes));
            ASSERT_EQ(f.size(), source.layers.size());
            for (size_t i = 0; i < f.size(); ++i)
                EXPECT_EQ(f[i].delay_num, std::clamp(source.layers[i].delay, 6, 65535)) << "frame " << i;
        }
    }
    std::printf("[ apng round trips ] %d animations written again and read back\n", files);
}

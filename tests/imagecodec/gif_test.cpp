// The GIF reader and writer: LZW data checked by a strict parser, round trips writer -> reader, and files
// built byte by byte for the reader's rules (prefixes, layers, interlace, disposal, transparency,
// composition, truncation, hostile sizes).
#include "gif_test_util.h"
#include "layer_codec_util.h"

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using codectest::decode_layers;
using codectest::encode_layer;
using codectest::make_index_image;
using giftest::GifBuilder;
using giftest::Rgb;

std::vector<Rgb> grey_palette(int n) {
    std::vector<Rgb> p;
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<uint8_t>(n > 1 ? i * 255 / (n - 1) : 0);
        p.push_back({v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(i * 7)});
    }
    return p;
}

std::vector<uint8_t> random_indexes(size_t n, int colours, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& p : v)
        p = static_cast<uint8_t>(rng() % static_cast<unsigned>(colours));
    return v;
}

// Pixels of an 8-bit image, top row first.
std::vector<uint8_t> indexes_of(BITMAPINFO* image) {
    std::vector<uint8_t> out;
    for (int y = 0; y < image->bmiHeader.biHeight; ++y) {
        const uint8_t* row = zel::img_y_adr(image, static_cast<unsigned>(y));
        out.insert(out.end(), row, row + image->bmiHeader.biWidth);
    }
    return out;
}

// --- Writer and its LZW data ---

struct RoundTripCase {
    int colours;
    int width, height;
    bool interlaced;
    const char* what;
};

class GifRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GifRoundTrip, WriterDataIsStrictLzwAndReadsBack) {
    const RoundTripCase c = GetParam();
    const auto palette = grey_palette(c.colours);
    const auto pixels = random_indexes(static_cast<size_t>(c.width) * c.height, c.colours, 7u + c.colours);
    auto image = make_index_image(c.width, c.height, palette, pixels);
    const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr,
                                  {{ZELENCPARAM_GIF_INTERLACE, c.interlaced ? 1 : 0, 0}});
    ASSERT_EQ(out.result, 0);

    // The stored order, as the strict parser sees it.
    std::vector<uint8_t> stored;
    for (const int start : {0, 4, 2, 1}) {
        if (!c.interlaced && start != 0)
            break;
        const int step = c.interlaced ? (start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2) : 1;
        for (int y = start; y < c.height; y += step)
            stored.insert(stored.end(), pixels.begin() + y * c.width, pixels.begin() + (y + 1) * c.width);
    }
    const auto data = giftest::parse_lzw(out.bytes, giftest::first_image_data(out.bytes), pixels.size());
    ASSERT_TRUE(data.well_formed) << data.problem;
    EXPECT_EQ(data.pixels, stored);
    EXPECT_EQ(data.min_code_size, std::max(2, giftest::bits_for(static_cast<size_t>(c.colours))));
    EXPECT_EQ(out.bytes.back(), 0x3B);

    const auto back = decode_layers(out.bytes);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.layers.size(), 1u);
    EXPECT_EQ(indexes_of(back.layers[0].image.get()), pixels);
    EXPECT_EQ(back.layers[0].rgba(), codectest::to_rgba(image.get(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GifRoundTrip,
    ::testing::Values(RoundTripCase{2, 17, 9, false, "1 bit"}, RoundTripCase{3, 31, 7, false, "2 bits"},
                      RoundTripCase{8, 33, 20, false, "3 bits"}, RoundTripCase{16, 40, 40, false, "4 bits"},
                      RoundTripCase{32, 64, 33, false, "5 bits"}, RoundTripCase{64, 50, 50, false, "6 bits"},
                      RoundTripCase{128, 61, 61, false, "7 bits"},
                      // Random 8-bit noise needs far more than 4096 codes: clear codes at the 12-bit ceiling.
                      RoundTripCase{256, 300, 200, false, "8 bits, table refills"},
                      RoundTripCase{2, 1000, 300, false, "long runs reach 12-bit codes"},
                      RoundTripCase{5, 3, 1, true, "interlaced, 1 row"},
                      RoundTripCase{5, 3, 2, true, "2 rows"}, RoundTripCase{5, 3, 3, true, "3 rows"},
                      RoundTripCase{5, 3, 4, true, "4 rows"}, RoundTripCase{5, 3, 5, true, "5 rows"},
                      RoundTripCase{200, 37, 29, true, "29 rows"},
                      RoundTripCase{4, 1, 1, false, "one pixel"}));

TEST(GifLzw, EveryCodeWidthBoundaryEndsCleanly) {
    // Images of one colour make one new string per code; across these lengths the last code falls on every
    // width boundary, where a reader widens its codes before it reads the end code.
    const auto palette = grey_palette(4);
    for (int n = 1; n <= 300; ++n) {
        const auto pixels = random_indexes(static_cast<size_t>(n), 2, static_cast<unsigned>(n));
        auto image = make_index_image(n, 1, palette, pixels);
        const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr);
        ASSERT_EQ(out.result, 0);
        const auto data = giftest::parse_lzw(out.bytes, giftest::first_image_data(out.bytes), pixels.size());
        ASSERT_TRUE(data.well_formed) << "width " << n << ": " << data.problem;
        ASSERT_EQ(data.pixels, pixels) << n;
    }
}

TEST(GifLzw, LongImageUsesFullSubBlocksAndClearCodes) {
    const auto pixels = random_indexes(256 * 256, 256, 3);
    auto image = make_index_image(256, 256, grey_palette(256), pixels);
    const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr);
    ASSERT_EQ(out.result, 0);
    const auto data = giftest::parse_lzw(out.bytes, giftest::first_image_data(out.bytes), pixels.size());
    ASSERT_TRUE(data.well_formed) << data.problem;
    EXPECT_GT(data.clears, 10);
    EXPECT_GT(data.sub_block_sizes.size(), 100u);
    EXPECT_EQ(data.sub_block_sizes.front(), 254);
}

TEST(GifLzw, IndexesPastTheTableNeverBecomeControlCodes) {
    // A 2-colour palette whose pixels name index 6: coded modulo the 2-bit code size, never as clear (4).
    auto image = make_index_image(4, 1, grey_palette(2), {0, 6, 1, 5});
    const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr);
    ASSERT_EQ(out.result, 0);
    const auto data = giftest::parse_lzw(out.bytes, giftest::first_image_data(out.bytes), 4);
    ASSERT_TRUE(data.well_formed) << data.problem;
    EXPECT_EQ(data.pixels, (std::vector<uint8_t>{0, 2, 1, 1}));
}

TEST(GifWriter, HeaderTablesAndExtensions) {
    struct Case {
        int colours;
        size_t table_entries;
        int code_size;
    };
    for (const Case c : {Case{2, 2, 2}, Case{17, 32, 5}, Case{256, 256, 8}, Case{1, 2, 2}}) {
        SCOPED_TRACE(c.colours);
        auto image = make_index_image(3, 2, grey_palette(c.colours), std::vector<uint8_t>(6, 0));
        const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr);
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.begin() + 6), "GIF89a");
        EXPECT_EQ(out.bytes[6], 3);
        EXPECT_EQ(out.bytes[8], 2);
        EXPECT_EQ(out.bytes[10], 0xF0 | (giftest::bits_for(c.table_entries) - 1));
        const size_t data = 13 + 3 * c.table_entries + 10;
        EXPECT_EQ(out.bytes[data - 10], 0x2C);
        EXPECT_EQ(out.bytes[data], c.code_size);
    }
}

TEST(GifWriter, TransparencyCommentAndInterlaceFlags) {
    auto image = make_index_image(100, 100, grey_palette(4), std::vector<uint8_t>(10000, 1));
    const char comment[] = "made by a test";
    const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr,
                                  {{ZELENCPARAM_GIF_TRANSPARENT, 1, 3},
                                   {ZELENCPARAM_GIF_TRANSPARENT, 1, 300},
                                   {ZELENCPARAM_GIF_COMMENT, reinterpret_cast<long>(comment), 0},
                                   {ZELENCPARAM_GIF_INTERLACE, 1, 0}});
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.param_results, (std::vector<int>{0, ZELERR_BADARG, 0, 0}));
    const size_t ext = 13 + 3 * 4;
    const std::vector<uint8_t> want_comment_head = {0x21, 0xFE, static_cast<uint8_t>(sizeof comment - 1)};
    EXPECT_TRUE(std::equal(want_comment_head.begin(), want_comment_head.end(), out.bytes.begin() + ext));
    EXPECT_EQ(std::string(out.bytes.begin() + ext + 3, out.bytes.begin() + ext + 3 + sizeof comment - 1),
              comment);
    const size_t control = ext + 3 + sizeof comment - 1 + 1;
    // The refused index leaves the one given earlier.
    EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin() + control, out.bytes.begin() + control + 8),
              (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00}));
    EXPECT_EQ(out.bytes[control + 8], 0x2C);
    EXPECT_EQ(out.bytes[control + 8 + 9], 0x40);

    // A refused index with no earlier one: the extension is written with index 0.
    const auto refused =
        encode_layer(ZELFMT_GIF, image.get(), nullptr, {{ZELENCPARAM_GIF_TRANSPARENT, 1, 300}});
    ASSERT_EQ(refused.result, 0);
    EXPECT_EQ(refused.bytes[ext + 1], 0xF9);
    EXPECT_EQ(refused.bytes[ext + 6], 0);

    const auto back = decode_layers(out.bytes, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}});
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back.layers[0].alpha);
    EXPECT_EQ(zelDIBPalette(back.layers[0].alpha.get())[3].rgbBlue, 0);
    EXPECT_EQ(zelDIBPalette(back.layers[0].alpha.get())[1].rgbBlue, 255);
}

TEST(GifWriter, RefusesDirectColourAndUnknownParameters) {
    auto rgb = codectest::make_rgb_image(2, 2, std::vector<uint8_t>(12, 9));
    EXPECT_EQ(encode_layer(ZELFMT_GIF, rgb.get(), nullptr).result, ZELERR_MALFORMED);
    auto image = make_index_image(2, 1, grey_palette(2), {0, 1});
    const auto out = encode_layer(ZELFMT_GIF, image.get(), nullptr, {{303, 1, 0}, {201, 1, 0}});
    EXPECT_EQ(out.param_results, (std::vector<int>{ZELERR_PARAM, ZELERR_PARAM}));
}

// --- Reader ---

TEST(GifReader, SignatureBehindAPrefix) {
    const auto gif = GifBuilder(2, 1, grey_palette(2)).image(0, 0, 2, 1, {1, 0}).finish();
    for (const auto& [prefix, accepted] :
         {std::pair{0, true}, {64, true}, {512, true}, {600, false}, {10, false}}) {
        std::vector<uint8_t> bytes(static_cast<size_t>(prefix), 0x47);
        bytes.insert(bytes.end(), gif.begin(), gif.end());
        const auto got = decode_layers(bytes, {}, L"x.gif");
        EXPECT_EQ(got.init, accepted ? 0 : ZELERR_INVALID) << prefix;
        if (accepted) {
            ASSERT_TRUE(got.ok()) << prefix;
            EXPECT_EQ(indexes_of(got.layers[0].image.get()), (std::vector<uint8_t>{1, 0}));
        }
    }
    auto wrong = gif;
    wrong[5] = 'A'; // the version letter must be lower case
    EXPECT_EQ(decode_layers(wrong).init, ZELERR_INVALID);
}

TEST(GifReader, EveryImageIsALayerOfItsOwnSize) {
    const auto gif = GifBuilder(10, 8, grey_palette(4))
                         .image(0, 0, 3, 2, {0, 1, 2, 3, 2, 1})
                         .image(5, 4, 2, 2, {3, 3, 3, 3})
                         .image(1, 1, 1, 1, {2}, false, {{9, 9, 9}, {8, 8, 8}, {7, 7, 7}})
                         .finish();
    // Without graphic control extensions the file is not animated: never on the 8-bit canvas. Colour
    // composition (303 with b) places its images too (ColourCompositionPlacesStillFilesToo).
    for (const auto& params : {codectest::ParamList{}, codectest::ParamList{{ZELDECPARAM_GIF_COMPOSE, 1, 0}},
                               codectest::ParamList{{ZELDECPARAM_GIF_COMPOSE, 0, 1}}}) {
        const auto got = decode_layers(gif, params);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.width, 10);
        EXPECT_EQ(got.height, 8);
        ASSERT_EQ(got.layers.size(), 3u);
        EXPECT_EQ(got.layers[0].image->bmiHeader.biWidth, 3);
        EXPECT_EQ(indexes_of(got.layers[0].image.get()), (std::vector<uint8_t>{0, 1, 2, 3, 2, 1}));
        EXPECT_EQ(got.layers[1].image->bmiHeader.biHeight, 2);
        EXPECT_EQ(zelDIBPaletteCount(got.layers[2].image.get()), 4); // the local table
        EXPECT_EQ(got.layers[2].rgba(), (std::vector<uint8_t>{7, 7, 7, 255}));
    }
}

TEST(GifReader, InterlacedRowsLandInTheirPlaces) {
    std::vector<uint8_t> pixels;
    for (uint8_t y = 0; y < 10; ++y)
        pixels.insert(pixels.end(), {y, y});
    const auto gif = GifBuilder(2, 10, grey_palette(16)).image(0, 0, 2, 10, pixels, true).finish();
    // The stored rows are 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    EXPECT_EQ(giftest::literal_lzw({0, 0, 8, 8, 4, 4, 2, 2, 6, 6, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9}, 4),
              std::vector<uint8_t>(gif.end() - 1 - giftest::literal_lzw(pixels, 4).size(), gif.end() - 1));
    const auto got = decode_layers(gif);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(indexes_of(got.layers[0].image.get()), pixels);
}

TEST(GifReader, TruncatedImageKeepsItsDecodedRows) {
    const std::vector<uint8_t> pixels = random_indexes(8 * 6, 4, 11);
    const auto whole = GifBuilder(8, 6, grey_palette(4)).image(0, 0, 8, 6, pixels).finish();
    const size_t data = giftest::first_image_data(whole);
    // Cut inside the data: the rows decoded so far stay, the rest of the frame is 0, no error.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(data + 2 + 12));
    const auto got = decode_layers(cut);
    ASSERT_TRUE(got.ok()) << got.init << " " << got.execute;
    const auto decoded = indexes_of(got.layers[0].image.get());
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.begin() + 16),
              std::vector<uint8_t>(pixels.begin(), pixels.begin() + 16));
    EXPECT_EQ(decoded.back(), 0);

    // A file that ends inside the second image still delivers the first one whole.
    auto two = GifBuilder(8, 6, grey_palette(4)).image(0, 0, 8, 6, pixels).image(0, 0, 8, 6, pixels).finish();
    two.resize(two.size() - 20);
    const auto both = decode_layers(two);
    ASSERT_TRUE(both.ok());
    ASSERT_EQ(both.layers.size(), 2u);
    EXPECT_EQ(indexes_of(both.layers[0].image.get()), pixels);
}

TEST(GifReader, ShortImageEndsItselfAndTheFileGoesOn) {
    // A 4 x 4 image whose data holds 8 pixels and then its terminator, without an end code; then a full
    // image. Rows 2 and 3 of the first stay as the new frame had them.
    const std::vector<uint8_t> eight = {1, 2, 3, 1, 2, 3, 1, 2};
    const std::vector<uint8_t> full = random_indexes(16, 4, 5);
    GifBuilder gif(4, 4, grey_palette(4));
    gif.raw({0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0}).raw(giftest::literal_lzw(eight, 2, false));
    const auto got = decode_layers(gif.image(0, 0, 4, 4, full).finish());
    ASSERT_TRUE(got.ok()) << got.init << " " << got.execute;
    ASSERT_EQ(got.layers.size(), 2u);
    std::vector<uint8_t> first = eight;
    first.resize(16, 0);
    EXPECT_EQ(indexes_of(got.layers[0].image.get()), first);
    EXPECT_EQ(indexes_of(got.layers[1].image.get()), full);
}

TEST(GifReader, MalformedAndHostileInputs) {
    const auto palette = grey_palette(4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int init;
        int execute;
    };
    std::vector<uint8_t> bad_code = GifBuilder(2, 1, palette).raw({0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0}).finish();
    // Code size 2, codes of 3 bits: clear (4), 0, then 7 while the next code is 6.
    bad_code.insert(bad_code.end() - 1, {0x02, 0x02, 0xC4, 0x01, 0x00});
    std::vector<uint8_t> first_above_end =
        GifBuilder(2, 1, palette).raw({0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0}).finish();
    first_above_end.insert(first_above_end.end() - 1, {0x02, 0x01, 0x34, 0x00}); // clear, then 6
    const std::vector<Case> cases = {
        // A refused probe leaves no format that accepts the data: initialisation answers 102.
        {"no image at all", GifBuilder(4, 4, palette).finish(), ZELERR_INVALID, -1},
        {"screen width 0", GifBuilder(0, 4, palette).image(0, 0, 1, 1, {0}).finish(), ZELERR_INVALID, -1},
        {"screen 65535 wide reads as negative", GifBuilder(65535, 1, palette).image(0, 0, 1, 1, {0}).finish(),
         ZELERR_INVALID, -1},
        {"frame width 0", GifBuilder(4, 4, palette).image(0, 0, 0, 1, {}).finish(), ZELERR_INVALID, -1},
        {"frame grows the screen past 12800",
         GifBuilder(4, 4, palette).image(12798, 0, 4, 1, {0, 0, 0, 0}).finish(), ZELERR_INVALID, -1},
        {"frame wholly left of the screen", GifBuilder(4, 4, palette).image(-5, 0, 3, 1, {0, 0, 0}).finish(),
         ZELERR_INVALID, -1},
        {"code size 9", GifBuilder(2, 1, palette).image(0, 0, 2, 1, {0, 1}, false, {}, 9).finish(),
         ZELERR_INVALID, -1},
        {"screen descriptor cut", std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 2, 0, 1}, ZELERR_INVALID,
         -1},
        {"code above the next code", bad_code, 0, ZELERR_MALFORMED},
        {"first code after a clear above the end code", first_above_end, 0, ZELERR_MALFORMED},
    };
    for (const Case& c : cases) {
        const auto got = decode_layers(c.bytes);
        EXPECT_EQ(got.init, c.init) << c.what;
        EXPECT_EQ(got.execute, c.execute) << c.what;
    }
}

TEST(GifReader, BackgroundIndexAtTheTableSizeBecomesZero) {
    // Two global entries, background 2 (= 2^bits): after disposal 2 the 8-bit canvas is cleared to index 0.
    const auto gif = GifBuilder(2, 1, grey_palette(2), 2)
                         .control(2)
                         .image(0, 0, 2, 1, {1, 1})
                         .control(0)
                         .image(0, 0, 1, 1, {1})
                         .finish();
    const auto got = decode_layers(gif, {{ZELDECPARAM_GIF_COMPOSE, 1, 0}});
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.layers.size(), 2u);
    EXPECT_EQ(indexes_of(got.layers[1].image.get()), (std::vector<uint8_t>{1, 0}));
}

TEST(GifReader, TransparentIndexMovesToZeroInAStillFile) {
    const std::vector<uint8_t> pixels = {0, 1, 2, 3, 4, 5, 6, 7};
    const auto gif = GifBuilder(8, 1, grey_palette(8)).control(0, 5).image(0, 0, 8, 1, pixels).finish();
    const auto plain = decode_layers(gif, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}});
    const auto moved =
        decode_layers(gif, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}, {ZELDECPARAM_GIF_TRANSPARENT_FIRST, 1, 0}});
    ASSERT_TRUE(plain.ok());
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(indexes_of(moved.layers[0].image.get()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 6, 7}));
    // The picture is the same, index 0 is the transparent one.
    EXPECT_EQ(moved.layers[0].rgba(), plain.layers[0].rgba());
    EXPECT_EQ(zelDIBPalette(moved.layers[0].alpha.get())[0].rgbBlue, 0);
    EXPECT_EQ(plain.layers[0].rgba()[5 * 4 + 3], 0);
    EXPECT_EQ(plain.layers[0].rgba()[4 * 4 + 3], 255);

    // Without 301 the layer has no alpha; without a transparent index 301 delivers none either.
    EXPECT_FALSE(decode_layers(gif).layers.at(0).alpha);
    const auto opaque = GifBuilder(8, 1, grey_palette(8)).image(0, 0, 8, 1, pixels).finish();
    EXPECT_FALSE(decode_layers(opaque, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}}).layers.at(0).alpha);
}

// A 4 x 2 screen, red background index 1; frame 1 covers the screen, later frames are small and move.
std::vector<uint8_t> animation(int disposal1, int disposal2) {
    const std::vector<Rgb> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    return GifBuilder(4, 2, palette, 1)
        .control(disposal1, 0)
        .image(0, 0, 4, 2, {2, 2, 0, 0, 2, 2, 0, 0})
        .control(disposal2, 0)
        .image(1, 0, 2, 1, {3, 0})
        .control(0, 0)
        .image(-1, 1, 2, 1, {3, 3}) // partly left of the screen: clipped
        .finish();
}

// RGBA of the composed 24-bit layers, where alpha 0 shows as "...." for readability.
std::vector<std::string> composed(const std::vector<uint8_t>& gif) {
    const auto got = decode_layers(gif, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
    EXPECT_TRUE(got.ok());
    std::vector<std::string> out;
    for (const auto& layer : got.layers) {
        EXPECT_EQ(layer.image->bmiHeader.biBitCount, 24);
        std::string s;
        const auto rgba = layer.rgba();
        for (size_t i = 0; i < rgba.size(); i += 4) {
            if (rgba[i + 3] == 0) {
                EXPECT_EQ(rgba[i] & rgba[i + 1] & rgba[i + 2], 255) << "transparent pixels are painted white";
                s += '.';
            } else {
                s += rgba[i] ? 'R' : rgba[i + 1] ? 'G' : rgba[i + 2] ? 'B' : 'K';
            }
        }
        out.push_back(s);
    }
    return out;
}

TEST(GifReader, ColourCompositionFollowsDisposal) {
    // Rows are concatenated: "GG..GG.." is G G . . / G G . .
    EXPECT_EQ(composed(animation(1, 1)), (std::vector<std::string>{"GG..GG..", "GB..GG..", "GB..BG.."}));
    // Disposal 2: the previous frame's rectangle goes back to the background with alpha 0.
    EXPECT_EQ(composed(animation(2, 2)), (std::vector<std::string>{"GG..GG..", ".B......", "....B..."}));
    // Disposal 3: the canvas goes back to what it was before the frame.
    EXPECT_EQ(composed(animation(1, 3)), (std::vector<std::string>{"GG..GG..", "GB..GG..", "GG..BG.."}));
}

TEST(GifReader, ColourCompositionPlacesStillFilesToo) {
    const std::vector<Rgb> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    struct Case {
        const char* what;
        std::vector<uint8_t> gif;
        int frame_width; // of the first image, as delivered without colour composition
        std::vector<std::string> composed;
    };
    const Case cases[] = {
        {"a frame smaller than the screen and offset",
         GifBuilder(4, 2, palette).image(1, 1, 2, 1, {2, 3}).finish(),
         2,
         {".....GB."}},
        {"a transparent index",
         GifBuilder(3, 1, palette).control(0, 2).image(0, 0, 3, 1, {1, 2, 3}).finish(),
         3,
         {"R.B"}},
        {"an opaque frame over the whole screen",
         GifBuilder(2, 1, palette).image(0, 0, 2, 1, {3, 1}).finish(),
         2,
         {"BR"}},
        {"images without graphic control extensions",
         GifBuilder(3, 1, palette).image(0, 0, 1, 1, {1}).image(2, 0, 1, 1, {3}).finish(),
         1,
         {"R..", "R.B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(composed(c.gif), c.composed);
        const auto got = decode_layers(c.gif, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
        ASSERT_TRUE(got.ok());
        for (const auto& layer : got.layers) {
            EXPECT_EQ(layer.image->bmiHeader.biWidth, got.width);
            EXPECT_EQ(layer.image->bmiHeader.biHeight, got.height);
        }
        // Without colour composition a still file keeps its images as they are.
        for (const auto& params :
             {codectest::ParamList{}, codectest::ParamList{{ZELDECPARAM_GIF_COMPOSE, 1, 0}}}) {
            const auto plain = decode_layers(c.gif, params);
            ASSERT_TRUE(plain.ok());
            EXPECT_EQ(plain.layers.size(), c.composed.size());
            EXPECT_EQ(plain.layers[0].image->bmiHeader.biBitCount, 8);
            EXPECT_EQ(plain.layers[0].image->bmiHeader.biWidth, c.frame_width);
        }
    }
}

TEST(GifReader, OpaqueFramesComposeUpToTheCanvasEdge) {
    const std::vector<Rgb> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const auto gif = GifBuilder(3, 2, palette)
                         .control(1)
                         .image(0, 0, 3, 2, {1, 1, 1, 1, 1, 1})
                         .control(1)
                         .image(1, 1, 2, 1, {2, 3}) // ends at the right edge of the last row
                         .finish();
    EXPECT_EQ(composed(gif), (std::vector<std::string>{"RRRRRR", "RRRRGB"}));
}

TEST(GifReader, EightBitCompositionGivesScreenSizeLayers) {
    const auto got = decode_layers(animation(1, 1),
                                   {{ZELDECPARAM_GIF_COMPOSE, 1, 0}, {ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}});
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.layers.size(), 3u);
    for (const auto& layer : got.layers) {
        EXPECT_EQ(layer.image->bmiHeader.biWidth, 4);
        EXPECT_EQ(layer.image->bmiHeader.biHeight, 2);
        EXPECT_EQ(layer.image->bmiHeader.biBitCount, 8);
        ASSERT_TRUE(layer.alpha); // same transparent index everywhere: the tables stay
    }
    // The canvas starts filled with the transparent index; frame 3 is clipped at the left edge.
    EXPECT_EQ(indexes_of(got.layers[2].image.get()), (std::vector<uint8_t>{2, 3, 0, 0, 3, 2, 0, 0}));
    // Without 303 the same file gives the frames at their own sizes.
    const auto plain = decode_layers(animation(1, 1));
    EXPECT_EQ(plain.layers.at(1).image->bmiHeader.biWidth, 2);
}

TEST(GifReader, DifferentTransparentIndexesDropTheEightBitTables) {
    const std::vector<Rgb> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const auto gif = GifBuilder(2, 1, palette)
                         .control(1, 0)
                         .image(0, 0, 2, 1, {1, 2})
                         .control(1, 3)
                         .image(0, 0, 2, 1, {3, 1})
                         .finish();
    const auto eight =
        decode_layers(gif, {{ZELDECPARAM_GIF_COMPOSE, 1, 0}, {ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}});
    ASSERT_TRUE(eight.ok());
    EXPECT_FALSE(eight.layers[0].alpha);
    EXPECT_FALSE(eight.layers[1].alpha);
    // Composed 24-bit layers keep their exact alpha (here: all opaque, so none is needed).
    const auto colour = decode_layers(gif, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
    ASSERT_TRUE(colour.ok());
    EXPECT_EQ(colour.layers[1].rgba(), (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
}

TEST(GifReader, StrayIndexesAddressBlackEntries) {
    // A 2-entry table, code size 2: the data names index 3.
    const auto gif = GifBuilder(2, 1, {{10, 20, 30}, {40, 50, 60}}).image(0, 0, 2, 1, {3, 1}).finish();
    const auto got = decode_layers(gif);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.layers[0].rgba(), (std::vector<uint8_t>{0, 0, 0, 255, 40, 50, 60, 255}));
}

TEST(GifReader, ParametersBelongToTheGifRow) {
    const auto gif = GifBuilder(2, 1, grey_palette(2)).image(0, 0, 2, 1, {1, 0}).finish();
    const auto got = decode_layers(gif, {{301, 1, 0}, {302, 1, 0}, {303, 1, 1}, {304, 1, 0}, {201, 1, 0}});
    EXPECT_EQ(got.param_results, (std::vector<int>{0, 0, 0, ZELERR_PARAM, ZELERR_PARAM}));
    EXPECT_EQ(got.format, ZELFMT_GIF);
}

} // namespace

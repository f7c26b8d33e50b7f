// The PSD reader over small documents made byte by byte: header rules, the composite road in every colour
// mode and depth, raw and PackBits planes, layers with transparency, masks, visibility and empty
// rectangles, the parameters, the CMYK model, and hostile sizes.
#include "psd_test_util.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "psd/psd_cmyk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

using codectest::decode_layers;
using psdtest::Channel;
using Layers = codectest::LayerDecode;
using psdtest::make_psd;
using psdtest::PsdDoc;
using psdtest::PsdLayer;

namespace {

// An RGB document of w x h whose planes hold (10 + i, 100 + i, 200 - i) for pixel i, plus extra planes.
PsdDoc rgb_doc(int w, int h, int extra_channels = 0, int compression = 0) {
    PsdDoc doc;
    doc.width = w;
    doc.height = h;
    doc.channels = 3 + extra_channels;
    doc.compression = compression;
    for (int c = 0; c < doc.channels; ++c) {
        std::vector<uint8_t> plane(size_t(w) * h);
        for (size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<uint8_t>(c == 0   ? 10 + i
                                            : c == 1 ? 100 + i
                                            : c == 2 ? 200 - i
                                                     : 40 * c + i);
        doc.planes.push_back(plane);
    }
    return doc;
}

std::vector<uint8_t> rgba_of(const PsdDoc& doc, const std::vector<int>& alpha_plane = {}) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size_t(doc.width) * doc.height; ++i)
        out.insert(out.end(), {doc.planes[0][i], doc.planes[1][i], doc.planes[2][i],
                               alpha_plane.empty() ? uint8_t(255) : doc.planes[size_t(alpha_plane[0])][i]});
    return out;
}

// A layer at (left, top) of w x h with a transparency channel and the three colour channels, all of v.
PsdLayer flat_layer(int left, int top, int w, int h, uint8_t v, uint8_t alpha = 255, int compression = 0) {
    PsdLayer l;
    l.left = left, l.top = top, l.right = left + w, l.bottom = top + h;
    const size_t n = size_t(std::max(w, 0)) * size_t(std::max(h, 0));
    l.channels.push_back(Channel{-1, std::vector<uint8_t>(n, alpha), compression, {}});
    for (int c = 0; c < 3; ++c)
        l.channels.push_back(
            Channel{c, std::vector<uint8_t>(n, static_cast<uint8_t>(v + c)), compression, {}});
    return l;
}

PsdDoc layered(std::vector<PsdLayer> layers) {
    PsdDoc doc = rgb_doc(4, 3);
    doc.layer_section = true;
    doc.layers = std::move(layers);
    return doc;
}

int probe(const std::vector<uint8_t>& bytes) {
    return codectest::probe_raised(zel::zel_decode_psd, bytes);
}

// ---- Header ---------------------------------------------------------------------------------------------

TEST(PsdHeader, OutOfRangeValuesAreRefused) {
    struct Case {
        const char* what;
        size_t offset; // of a big-endian 16- or 32-bit field
        int size;
        uint32_t value;
        int result;
    };
    const std::vector<uint8_t> good = make_psd(rgb_doc(4, 3));
    ASSERT_EQ(probe(good), 0);
    const Case cases[] = {
        {"signature", 0, 4, 0x38425058, ZELERR_INVALID},
        {"version 2", 4, 2, 2, ZELERR_INVALID},
        {"no channels", 12, 2, 0, ZELERR_INVALID},
        {"257 channels", 12, 2, 257, ZELERR_INVALID},
        {"height 0", 14, 4, 0, ZELERR_INVALID},
        {"width 30001", 18, 4, 30001, ZELERR_INVALID},
        {"width 12801", 18, 4, 12801, ZELERR_INVALID},
        {"depth 0", 22, 2, 0, ZELERR_INVALID},
        {"depth 33", 22, 2, 33, ZELERR_INVALID},
        {"colour mode 5", 24, 2, 5, ZELERR_INVALID},
        {"RGB with 2 channels", 12, 2, 2, ZELERR_INVALID},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        for (int i = 0; i < c.size; ++i)
            bytes[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * (c.size - 1 - i)));
        EXPECT_EQ(probe(bytes), c.result) << c.what;
    }
    PsdDoc cmyk = rgb_doc(4, 3);
    cmyk.mode = 4; // three channels only
    EXPECT_EQ(probe(make_psd(cmyk)), ZELERR_INVALID);
    std::vector<uint8_t> zip = good;
    zip[26 + 4 + 4 + 4 + 1] = 2; // composite compression 2 (ZIP)
    EXPECT_EQ(probe(zip), ZELERR_INVALID);
    // A file too short for its composite is refused before anything is allocated for it.
    std::vector<uint8_t> short_file = good;
    short_file.resize(good.size() - 1);
    EXPECT_EQ(probe(short_file), ZELERR_TRUNCATED);
}

// ---- Composite ------------------------------------------------------------------------------------------

TEST(PsdComposite, RgbWithAnExtraChannelAsAlphaRawAndPackBits) {
    for (int compression : {0, 1}) {
        const PsdDoc doc = rgb_doc(5, 3, 1, compression);
        const Layers got = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}});
        ASSERT_TRUE(got.ok()) << compression;
        EXPECT_EQ(got.layer_count, 0);
        EXPECT_EQ(got.bits, 24);
        ASSERT_EQ(got.layers.size(), 1u);
        EXPECT_EQ(got.layers[0].rgba(), rgba_of(doc, {3}));

        const Layers no_extra = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_CHANNELS, 1, 0}});
        ASSERT_TRUE(no_extra.ok());
        EXPECT_EQ(no_extra.layers[0].alpha, nullptr);
        EXPECT_EQ(no_extra.layers[0].rgba(), rgba_of(doc));

        // User masks only: the composite is not delivered, and its alpha has nowhere to go.
        const Layers masks_only = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_CHANNELS, 2, 0}});
        EXPECT_EQ(masks_only.execute, 0);
        EXPECT_TRUE(masks_only.layers.empty());
    }
}

// A plane whose PackBits rows are shorter than any packing of a row is refused before it is allocated
// (a few bytes of row counts must not buy a canvas-sized image).
TEST(PsdComposite, PackBitsPlanesShorterThanAnyPackingAreRefused) {
    const PsdDoc doc = rgb_doc(300, 2, 1, 1);
    std::vector<uint8_t> bytes = make_psd(doc);
    ASSERT_TRUE(decode_layers(bytes).ok());
    const size_t counts = 26 + 4 + 4 + 4 + 2; // after the header, three empty sections and the compression
    for (int y = 0; y < 2; ++y)               // the extra channel's rows: no bytes at all
        bytes[counts + 2 * (3 * 2 + y)] = bytes[counts + 2 * (3 * 2 + y) + 1] = 0;
    const Layers got = decode_layers(bytes);
    EXPECT_EQ(got.init, 0);
    EXPECT_EQ(got.execute, ZELERR_MALFORMED);
}

TEST(PsdComposite, TransparentPixelsArePaintedUnlessSwitchedOff) {
    PsdDoc doc = rgb_doc(2, 1, 1);
    doc.planes[3] = {0, 255}; // the first pixel fully transparent
    const auto first_pixel = [&](const codectest::ParamList& params) {
        const Layers got = decode_layers(make_psd(doc), params);
        EXPECT_TRUE(got.ok());
        const std::vector<uint8_t> rgba = got.layers.at(0).rgba();
        return std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4);
    };
    EXPECT_EQ(first_pixel({}), (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(first_pixel({{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 1, 0x0000FF}}),
              (std::vector<uint8_t>{255, 0, 0, 0}));
    EXPECT_EQ(first_pixel({{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}}),
              (std::vector<uint8_t>{10, 100, 200, 0}));
}

TEST(PsdComposite, GreyWithAlphaGives24BitImages) {
    PsdDoc doc;
    doc.mode = 1;
    doc.channels = 2;
    doc.width = 3;
    doc.height = 1;
    doc.planes = {{0, 128, 255}, {255, 255, 7}};
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.bits, 24);
    ASSERT_EQ(got.layers.size(), 1u);
    EXPECT_EQ(got.layers[0].image->bmiHeader.biBitCount, 24);
    EXPECT_EQ(got.layers[0].rgba(),
              (std::vector<uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 7}));
}

// Samples deeper than 8 bits: the most significant byte, raw or PackBits (which counts bytes).
TEST(PsdComposite, SixteenBitSamplesGiveTheirHighBytes) {
    for (int compression : {0, 1}) {
        PsdDoc doc = rgb_doc(3, 2, 0, compression);
        doc.depth = 16;
        for (auto& plane : doc.planes) {
            std::vector<uint8_t> wide;
            for (uint8_t v : plane)
                wide.insert(wide.end(), {v, static_cast<uint8_t>(0xFF - v)});
            plane = wide;
        }
        const PsdDoc eight = rgb_doc(3, 2);
        const Layers got = decode_layers(make_psd(doc));
        ASSERT_TRUE(got.ok()) << compression << ": " << got.init << " " << got.execute;
        EXPECT_EQ(got.layers.at(0).rgba(), rgba_of(eight)) << compression;
    }
}

TEST(PsdComposite, ThirtyTwoBitFloatsThroughTheGammaTable) {
    const float values[] = {0.0f, 1.0f, 0.5f, NAN, INFINITY, -1.0f, 2.0f, 0.25f};
    const auto expected = [](float f) -> uint8_t {
        if (!std::isfinite(f))
            return 0;
        const int i = static_cast<int>(std::clamp(f * 255.0, 0.0, 255.0));
        return i == 0 ? 0 : static_cast<uint8_t>(std::lround(255 * std::pow(i / 256.0, 1 / 2.2)));
    };
    PsdDoc doc;
    doc.mode = 1;
    doc.channels = 1;
    doc.depth = 32;
    doc.width = 8;
    doc.height = 1;
    std::vector<uint8_t> plane;
    for (float f : values) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        plane.insert(plane.end(),
                     {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)});
    }
    doc.planes = {plane};
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok());
    const std::vector<uint8_t> rgba = got.layers.at(0).rgba();
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(rgba[4 * i], expected(values[i])) << values[i];
    EXPECT_EQ(rgba[4], 255);
    EXPECT_EQ(rgba[12], 0); // NaN
    EXPECT_EQ(rgba[16], 0); // infinity
}

TEST(PsdComposite, BitmapPixelsAreBitsWithWhiteAndBlack) {
    PsdDoc doc;
    doc.mode = 0;
    doc.depth = 1;
    doc.channels = 1;
    doc.width = 10;
    doc.height = 1;
    doc.planes = {{0xA0, 0x40}}; // 1010000000 01
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.bits, 1);
    const std::vector<uint8_t> px = got.layers.at(0).rgba();
    const int black[10] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(px[4 * x], black[x] ? 0 : 255) << x;
}

// Resource 1046 sizes the palette of index images (parameter 509); resource 1047 with parameter 510 gives
// them an alpha table whose entry for that index is 0.
TEST(PsdComposite, IndexedPaletteColourCountAndTransparentIndex) {
    PsdDoc doc;
    doc.mode = 2;
    doc.channels = 1;
    doc.width = 3;
    doc.height = 1;
    doc.colour_data.resize(768);
    for (int i = 0; i < 256; ++i)
        doc.colour_data[i] = uint8_t(i), doc.colour_data[256 + i] = uint8_t(255 - i),
        doc.colour_data[512 + i] = 7;
    doc.planes = {{0, 2, 5}};
    doc.resources = {{1046, {0, 6}}, {1047, {0, 2}}};
    const Layers plain = decode_layers(make_psd(doc));
    ASSERT_TRUE(plain.ok());
    const codectest::Layer& l = plain.layers.at(0);
    EXPECT_EQ(l.image->bmiHeader.biBitCount, 8);
    EXPECT_EQ(zelDIBPaletteCount(l.image.get()), 6);
    EXPECT_EQ(l.alpha, nullptr);
    EXPECT_EQ(l.rgba(), (std::vector<uint8_t>{0, 255, 7, 255, 2, 253, 7, 255, 5, 250, 7, 255}));

    const Layers full = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_COLOUR_COUNT, 0, 0}});
    EXPECT_EQ(zelDIBPaletteCount(full.layers.at(0).image.get()), 256);

    const Layers clear = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_TRANSPARENT_INDEX, 1, 0}});
    ASSERT_TRUE(clear.ok());
    ASSERT_NE(clear.layers.at(0).alpha, nullptr);
    EXPECT_EQ(clear.layers[0].rgba()[4 + 3], 0); // index 2
    EXPECT_EQ(clear.layers[0].rgba()[3], 255);
}

// Multichannel extra channels are numbered after three colour planes for raw data and after one for
// PackBits data; further extra channels multiply into the alpha with parameter 512.
TEST(PsdComposite, MultichannelExtraChannels) {
    PsdDoc doc;
    doc.mode = 7;
    doc.channels = 4;
    doc.width = 2;
    doc.height = 1;
    doc.planes = {{10, 20}, {255, 128}, {255, 0}, {128, 255}};
    for (int compression : {0, 1}) {
        doc.compression = compression;
        const Layers got = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}});
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.layers.at(0).rgba(), (std::vector<uint8_t>{10, 10, 10, 255, 20, 20, 20, 128}));
        const Layers multiplied = decode_layers(
            make_psd(doc), {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}, {ZELDECPARAM_PSD_EXTRA_ALPHA, 1, 0}});
        const std::vector<uint8_t> a = multiplied.layers.at(0).rgba();
        if (compression == 0) { // one extra channel only: nothing to multiply
            EXPECT_EQ(a[3], 255);
            EXPECT_EQ(a[7], 128);
        } else { // 255 x 255 x 128 and 128 x 0 x 255
            EXPECT_EQ(a[3], 128);
            EXPECT_EQ(a[7], 0);
        }
    }
}

// ---- CMYK -----------------------------------------------------------------------------------------------

TEST(PsdCmyk, TheModelAndItsAnchors) {
    const zel::psd::Bgr paper = zel::psd::cmyk_to_rgb_func2(0, 0, 0, 0);
    EXPECT_EQ(paper, (zel::psd::Bgr{253, 255, 255}));
    const uint8_t* grid = zel::psd::cmyk_data();
    struct Anchor {
        int c, m, y, k;
        uint8_t red, green, blue;
    };
    for (const Anchor& a : {Anchor{0, 0, 0, 0, 255, 255, 255}, Anchor{16, 0, 0, 0, 0, 172, 239},
                            Anchor{0, 16, 0, 0, 231, 0, 139}, Anchor{0, 0, 16, 0, 255, 242, 0},
                            Anchor{0, 0, 0, 16, 40, 37, 38}, Anchor{16, 16, 16, 16, 0, 0, 0}}) {
        const uint8_t* e = grid + 3 * (a.c + 17 * a.m + 289 * a.y + 4913 * a.k);
        EXPECT_EQ(e[0], a.blue);
        EXPECT_EQ(e[1], a.green);
        EXPECT_EQ(e[2], a.red);
    }
    // Between the anchors the grid is smooth: neighbours along any axis differ by little.
    int worst = 0;
    for (int i = 0; i + 1 < 17; ++i)
        for (int j = 0; j < 17; ++j) {
            const uint8_t* a = grid + 3 * (i + 17 * j + 289 * 8);
            const uint8_t* b = grid + 3 * (i + 1 + 17 * j + 289 * 8);
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(int(a[ch]) - int(b[ch])));
        }
    EXPECT_LT(worst, 48);
}

TEST(PsdCmyk, ConversionAveragesBothAndCaches) {
    auto cache = std::make_unique<zel::psd::CmykCache>();
    std::memset(cache.get(), 0, sizeof *cache);
    EXPECT_EQ(zel::psd::ConvertCMYKtoRGB(*cache, 0, 0, 0, 255), (zel::psd::Bgr{0, 0, 0}));
    for (const auto& slot : cache->slots)
        ASSERT_FALSE(slot.valid); // full black does not touch the cache
    EXPECT_EQ(zel::psd::ConvertCMYKtoRGB(*cache, 0, 0, 0, 0), (zel::psd::Bgr{254, 255, 255}));
    EXPECT_TRUE(cache->slots[0].valid);
    EXPECT_EQ(cache->slots[0].blue, 254);
    // Colliding inks take the next probed slots and are found again.
    const zel::psd::Bgr first = zel::psd::ConvertCMYKtoRGB(*cache, 1, 0, 0, 64); // home 64 ^ 64 = 0
    EXPECT_TRUE(cache->slots[17].valid);
    EXPECT_EQ(zel::psd::ConvertCMYKtoRGB(*cache, 1, 0, 0, 64), first);
    EXPECT_EQ(first, (zel::psd::Bgr{static_cast<uint8_t>((zel::psd::cmyk_to_rgb_func1(1, 0, 0, 64).blue +
                                                          zel::psd::cmyk_to_rgb_func2(1, 0, 0, 64).blue) >>
                                                         1),
                                    first.green, first.red}));
}

PsdDoc cmyk_doc(int w, int h) {
    PsdDoc doc;
    doc.mode = 4;
    doc.channels = 4;
    doc.width = w;
    doc.height = h;
    doc.compression = 1;
    for (int c = 0; c < 4; ++c) {
        std::vector<uint8_t> plane(size_t(w) * h);
        for (size_t i = 0; i < plane.size(); ++i)
            plane[i] = static_cast<uint8_t>(255 - ((i * (37 + 11 * c)) % 256)); // stored: 255 = no ink
        doc.planes.push_back(plane);
    }
    return doc;
}

TEST(PsdCmyk, DocumentPixels) {
    PsdDoc doc = cmyk_doc(2, 1);
    doc.planes = {{255, 255}, {255, 255}, {255, 255}, {255, 0}}; // no ink; full black
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.layers.at(0).rgba(), (std::vector<uint8_t>{255, 255, 254, 255, 0, 0, 0, 255}));
}

// Two decoders on two threads at once give what one gives alone (each has its own cache; the grid and the
// curves are built once).
TEST(PsdCmyk, TwoThreadsAtOnce) {
    const std::vector<uint8_t> bytes = make_psd(cmyk_doc(64, 64));
    const Layers alone = decode_layers(bytes);
    ASSERT_TRUE(alone.ok());
    const std::vector<uint8_t> want = alone.layers.at(0).rgba();
    std::vector<uint8_t> got[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            for (int round = 0; round < 3; ++round)
                got[t] = decode_layers(bytes).layers.at(0).rgba();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);
}

// ---- Layers ---------------------------------------------------------------------------------------------

TEST(PsdLayers, EachLayerWithItsSizeAndTransparency) {
    for (int compression : {0, 1}) {
        PsdDoc doc = layered(
            {flat_layer(0, 0, 2, 3, 50, 255, compression), flat_layer(1, 1, 3, 1, 90, 0x80, compression)});
        doc.layers[0].channels[0].bytes = {0, 10, 20, 30, 40, 50};
        const Layers got = decode_layers(make_psd(doc));
        ASSERT_TRUE(got.ok()) << got.init << " " << got.execute;
        EXPECT_EQ(got.layer_count, 2);
        ASSERT_EQ(got.layers.size(), 2u);
        EXPECT_EQ(got.layers[0].image->bmiHeader.biWidth, 2);
        EXPECT_EQ(got.layers[0].image->bmiHeader.biHeight, 3);
        const std::vector<uint8_t> first = got.layers[0].rgba();
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8),
                  (std::vector<uint8_t>{255, 255, 255, 0, 50, 51, 52, 10})); // painted where transparent
        EXPECT_EQ(got.layers[1].rgba(),
                  (std::vector<uint8_t>{90, 91, 92, 0x80, 90, 91, 92, 0x80, 90, 91, 92, 0x80}));
    }
}

TEST(PsdLayers, HiddenLayersAreLeftOutOrMarked) {
    PsdDoc doc =
        layered({flat_layer(0, 0, 1, 1, 10), flat_layer(0, 0, 1, 1, 20), flat_layer(0, 0, 1, 1, 30)});
    doc.layers[2].flags = 0x02;
    const Layers shown = decode_layers(make_psd(doc));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown.layers.size(), 2u);
    const Layers all = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_HIDE_HIDDEN, 0, 0}});
    ASSERT_EQ(all.layers.size(), 3u);
    EXPECT_FALSE(all.layers[0].invisible);
    EXPECT_FALSE(all.layers[1].invisible);
    EXPECT_TRUE(all.layers[2].invisible);
    EXPECT_EQ(all.layers[2].rgba()[0], 30);
}

// Group dividers and empty layers have no pixels: the canvas while no earlier image had pixels, else a
// pixel, in their default colour; an inverted rectangle is skipped; a side above 30000 is refused.
TEST(PsdLayers, EmptyInvertedAndOversizedRectangles) {
    PsdDoc doc = layered({flat_layer(0, 0, 0, 0, 9), flat_layer(1, 1, 2, 2, 60), flat_layer(5, 5, 0, 0, 9),
                          flat_layer(3, 3, -2, 1, 9)});
    const Layers got = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}});
    ASSERT_TRUE(got.ok()) << got.init << " " << got.execute;
    EXPECT_EQ(got.layer_count, 4);
    ASSERT_EQ(got.layers.size(), 3u);
    EXPECT_EQ(got.layers[0].image->bmiHeader.biWidth, 4); // the canvas
    EXPECT_EQ(got.layers[0].image->bmiHeader.biHeight, 3);
    EXPECT_EQ(got.layers[0].rgba(), std::vector<uint8_t>(4 * 3 * 4, 0));
    EXPECT_EQ(got.layers[1].image->bmiHeader.biWidth, 2);
    EXPECT_EQ(got.layers[2].image->bmiHeader.biWidth, 1);
    EXPECT_EQ(got.layers[2].rgba(), (std::vector<uint8_t>{0, 0, 0, 0}));

    for (const auto& [w, h] : {std::pair{30001, 1}, std::pair{1, 30001}}) {
        PsdDoc big = layered({flat_layer(0, 0, 1, 1, 9)});
        big.layers[0].right = w, big.layers[0].bottom = h;
        big.layers[0].channels.clear(); // the records come first: the size is refused before any data
        big.layers[0].channels.push_back(Channel{0, {}, 0, {}});
        EXPECT_EQ(probe(make_psd(big)), ZELERR_INVALID) << w << " x " << h;
    }
}

// A crafted rectangle cannot make the reader allocate what the file cannot fill.
TEST(PsdLayers, APlaneLargerThanItsDataIsRefused) {
    PsdDoc doc = layered({flat_layer(0, 0, 1, 1, 9)});
    PsdLayer& l = doc.layers[0];
    l.right = l.bottom = 20000;
    for (Channel& c : l.channels)
        c.bytes.assign(10, 0), c.compression = 1;
    std::vector<uint8_t> bytes = make_psd(doc);
    const Layers got = decode_layers(bytes);
    EXPECT_EQ(got.init, 0);
    EXPECT_EQ(got.execute, ZELERR_MALFORMED);
}

// Each channel goes on at its start plus its stated length; blocks in a layer's extra data are bounded by
// it; a layer-info length of 0 means no layers.
TEST(PsdLayers, StatedLengthsDecideWhereDataContinues) {
    PsdDoc doc = layered({flat_layer(0, 0, 2, 1, 40), flat_layer(0, 0, 1, 1, 70)});
    doc.layers[0].channels[1].padding = {1, 2, 3};
    doc.layers[0].blocks = {'8', 'B', 'I', 'M', 'l',  'u',
                            'n', 'i', 0,   0,   0x7F, 0xFF}; // longer than the extra
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok()) << got.execute;
    ASSERT_EQ(got.layers.size(), 2u);
    EXPECT_EQ(got.layers[0].rgba(), (std::vector<uint8_t>{40, 41, 42, 255, 40, 41, 42, 255}));
    EXPECT_EQ(got.layers[1].rgba(), (std::vector<uint8_t>{70, 71, 72, 255}));

    PsdDoc no_info = rgb_doc(4, 3);
    no_info.layer_section = true;
    no_info.zero_info_length = true;
    const Layers composite = decode_layers(make_psd(no_info));
    ASSERT_TRUE(composite.ok());
    EXPECT_EQ(composite.layer_count, 0);
    EXPECT_EQ(composite.layers.at(0).rgba(), rgba_of(no_info));
}

TEST(PsdLayers, NegativeLayerCountAndSkippingTheSection) {
    PsdDoc doc = layered({flat_layer(0, 0, 1, 1, 10), flat_layer(0, 0, 1, 1, 20)});
    doc.negative_count = true;
    const Layers got = decode_layers(make_psd(doc));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.layer_count, 2);
    EXPECT_EQ(got.layers.size(), 2u);
    const Layers composite = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_SKIP_LAYERS, 1, 0}});
    ASSERT_TRUE(composite.ok());
    EXPECT_EQ(composite.layers.size(), 1u);
    EXPECT_EQ(composite.layers[0].rgba(), rgba_of(doc));
}

TEST(PsdLayers, OpacityScalesTheTransparencyWhenAsked) {
    PsdDoc doc = layered({flat_layer(0, 0, 1, 1, 10, 200)});
    doc.layers[0].opacity = 128;
    EXPECT_EQ(decode_layers(make_psd(doc)).layers.at(0).rgba()[3], 200);
    EXPECT_EQ(decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_OPACITY, 1, 0}}).layers.at(0).rgba()[3],
              128 * 200 / 255);
}

// A user mask multiplies into its layer's transparency on the layer's rectangle; outside the mask its
// default colour counts. Widening puts images on the canvas or on the mask's rectangle.
TEST(PsdLayers, UserMasksAndWidening) {
    PsdDoc doc = layered({flat_layer(1, 0, 2, 1, 10)});
    PsdLayer& l = doc.layers[0];
    l.mask = true;
    l.mask_left = 0, l.mask_top = 0, l.mask_right = 2, l.mask_bottom = 1; // covers x 0..1 only
    l.mask_default = 0;
    l.channels.push_back(Channel{-2, {255, 100}, 0, {}});
    const codectest::ParamList unpainted = {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}};
    const Layers masked = decode_layers(make_psd(doc), unpainted);
    ASSERT_TRUE(masked.ok()) << masked.execute;
    // Layer pixel x=1 lies under mask value 100, x=2 outside the mask (default 0).
    EXPECT_EQ(masked.layers.at(0).rgba(), (std::vector<uint8_t>{10, 11, 12, 100, 10, 11, 12, 0}));

    codectest::ParamList off = unpainted;
    off.push_back({ZELDECPARAM_PSD_APPLY_USER_MASK, 0, 0});
    EXPECT_EQ(decode_layers(make_psd(doc), off).layers.at(0).rgba(),
              (std::vector<uint8_t>{10, 11, 12, 255, 10, 11, 12, 255}));

    codectest::ParamList canvas = off;
    canvas.push_back({ZELDECPARAM_PSD_CANVAS_SIZE, 1, 0});
    const Layers wide = decode_layers(make_psd(doc), canvas);
    ASSERT_TRUE(wide.ok());
    const codectest::Layer& w = wide.layers.at(0);
    EXPECT_EQ(w.image->bmiHeader.biWidth, 4);
    EXPECT_EQ(w.image->bmiHeader.biHeight, 3);
    const std::vector<uint8_t> px = w.rgba();
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 10, 11, 12, 255, 10, 11, 12, 255, 0, 0, 0, 0}));

    // The mask encloses the layer: the layer is widened to the mask's rectangle.
    l.mask_left = 0, l.mask_right = 4, l.mask_default = 255;
    l.channels.back().bytes = {255, 255, 255, 255};
    codectest::ParamList to_mask = off;
    to_mask.push_back({ZELDECPARAM_PSD_WIDEN_TO_MASK, 1, 0});
    const Layers widened = decode_layers(make_psd(doc), to_mask);
    ASSERT_TRUE(widened.ok());
    EXPECT_EQ(widened.layers.at(0).image->bmiHeader.biWidth, 4);
    EXPECT_EQ(widened.layers[0].rgba()[4 * 3 + 3], 255); // outside the layer: the mask's default colour
}

// Index documents keep index layers unless the layer has a per-pixel transparency, which it keeps as a
// 24-bit layer.
TEST(PsdLayers, IndexDocumentWithTransparentLayers) {
    PsdDoc doc;
    doc.mode = 1; // greyscale, one channel
    doc.channels = 1;
    doc.width = 2;
    doc.height = 1;
    doc.planes = {{0, 0}};
    doc.layer_section = true;
    PsdLayer l;
    l.right = 2, l.bottom = 1;
    l.channels = {Channel{-1, {255, 0}, 0, {}}, Channel{0, {30, 60}, 0, {}}};
    doc.layers = {l};
    const Layers got = decode_layers(make_psd(doc), {{ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}});
    ASSERT_TRUE(got.ok()) << got.execute;
    ASSERT_EQ(got.layers.size(), 1u);
    EXPECT_EQ(got.layers[0].image->bmiHeader.biBitCount, 24);
    EXPECT_EQ(got.layers[0].rgba(), (std::vector<uint8_t>{30, 30, 30, 255, 60, 60, 60, 0}));
}

TEST(PsdLayers, AColourChannelBeforeChannelZeroIsRefused) {
    PsdDoc doc = layered({flat_layer(0, 0, 1, 1, 10)});
    std::swap(doc.layers[0].channels[1], doc.layers[0].channels[2]); // green before red
    const Layers got = decode_layers(make_psd(doc));
    EXPECT_EQ(got.init, 0);
    EXPECT_EQ(got.execute, ZELERR_INVALID);
}

// ---- Parameters -----------------------------------------------------------------------------------------

TEST(PsdParameters, RangesAndBinding) {
    const std::vector<uint8_t> bytes = make_psd(rgb_doc(2, 2, 1));
    auto* stream = new codectest::MemoryReader{bytes};
    ZELDECODER d = zelCreateDecoder();
    EXPECT_EQ(zelSetDecoderParam(d, 501, 0, 0), ZELERR_PARAM); // before initialisation
    ASSERT_EQ(zelDecoderInitialize(
                  d, stream, unsigned(bytes.size()), codectest::MemoryReader::read,
                  codectest::MemoryReader::setpos,
                  [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"x.psd"),
              0);
    struct Case {
        unsigned type;
        long a;
        int result;
    };
    for (const Case& c :
         {Case{501, 0, 0}, Case{501, 2, 0}, Case{501, 3, ZELERR_PARAM}, Case{501, -1, ZELERR_PARAM},
          Case{502, 2, 0}, Case{502, 3, ZELERR_PARAM}, Case{503, 5, 0}, Case{513, 1, 0},
          Case{500, 0, ZELERR_PARAM}, Case{514, 0, ZELERR_PARAM}, Case{201, 0, ZELERR_PARAM}})
        EXPECT_EQ(zelSetDecoderParam(d, c.type, c.a, 0), c.result) << c.type << " " << c.a;
    zelCloseDecoder(d);

    // The selection is accepted without effect.
    const Layers base = decode_layers(bytes);
    for (long a : {1L, 2L}) {
        const Layers got = decode_layers(bytes, {{ZELDECPARAM_PSD_SELECTION, a, 0}});
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.layers.at(0).rgba(), base.layers.at(0).rgba());
    }
}

} // namespace

// Every reader executed twice on one decoder: the interface allows it, and the second execute must deliver
// what the first did (a reader that changes its own image facts during a decode must not make the next
// execute allocate differently).
#include "animation_test_util.h"
#include "layer_codec_util.h"
#include "psd_test_util.h"

#include "imagecodec/core/zelcodec.h"
#include "imagecodec/decoder/zeldecoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using animtest::LayerImages;

// What one execute delivered, layer by layer.
struct Delivered {
    // Every field takes part in comparing the two executes: size, bit depth, delay, the invisible
    // flag, whether an alpha image came, and the pixels as RGBA.
    int width = 0, height = 0, bits = 0, delay = 0, invisible = 0;
    bool alpha = false;
    Bytes rgba;
    // The defaulted comparison checks all fields, so two Delivered lists are equal only when every
    // layer matches in each field.
    bool operator==(const Delivered&) const = default;
};
// Lets gtest print a Delivered in failure messages; the pixels and the invisible flag are left
// out.
void PrintTo(const Delivered& l, std::ostream* os) {
    *os << l.width << "x" << l.height << "x" << l.bits << (l.alpha ? " with alpha" : "") << " delay "
        << l.delay;
}

// Appends each layer to the vector given as user data. The index must equal the number already
// collected, so each list must receive layers numbered from 0 with no gaps.
int collect(ZELLAYER* layer, unsigned index) {
    auto* out = static_cast<std::vector<Delivered>*>(layer->user);
    EXPECT_EQ(index, out->size());
    const BITMAPINFOHEADER& h = layer->image->bmiHeader;
    out->push_back(Delivered{h.biWidth, h.biHeight, h.biBitCount, layer->delay, layer->invisible,
                             layer->alpha != nullptr, codectest::to_rgba(layer->image, layer->alpha)});
    return 0;
}

struct Case {
    const char* what;
    int format;
    Bytes (*file)();
    codectest::ParamList params;
    // layers is checked against the first execute only; the second execute's expected count
    // follows from kept.
    size_t layers;     // made by each execute
    bool kept = false; // the layer list keeps an earlier execute's layers, delivered before the new ones
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

auto rgb_pattern(int salt) {
    return [salt](int x, int y) {
        // salt shifts red and blue, so frames built with different salts differ. For example, salt
        // 9 at (1, 2) gives red 39, green 80 and blue 14 + 27 = 41.
        return animtest::Rgba{uint8_t(30 * x + salt), uint8_t(40 * y), uint8_t(7 * x * y + 3 * salt), 255};
    };
}
LayerImages rgb(int w, int h, int salt, bool alpha) {
    LayerImages l = animtest::rgb_layer(w, h, rgb_pattern(salt), alpha);
    // When alpha is wanted, the alpha image is overwritten with 60x + y, so alpha varies apart
    // from the colour; (2, 1) gets 121.
    for (int y = 0; alpha && y < h; ++y)
        for (int x = 0; x < w; ++x)
            zel::img_y_adr(l.alpha.get(), static_cast<unsigned>(y))[x] = uint8_t(60 * x + y);
    return l;
}
LayerImages indexed(int salt, const std::vector<uint8_t>& alpha = {}) {
    // Builds a 4x3 layer with four palette entries. salt changes only the first and last index,
    // which makes an animation's frames differ. animtest::index_layer takes alpha before the
    // indexes.
    return animtest::index_layer(4, 3, {{0, 0, 0}, {250, 10, 10}, {10, 250, 10}, {10, 10, 250}}, alpha,
                                 {uint8_t(salt % 4), 1, 2, 3, 0, 1, 2, 3, 3, 2, 1, uint8_t((salt + 1) % 4)});
}

// One layer through our own writer of `format`.
Bytes written(int format, const LayerImages& layer, const codectest::ParamList& params = {}) {
    // A writer failure is only recorded and the bytes are returned either way; an empty result is
    // caught later by the test's ASSERT_FALSE.
    const codectest::Encoded e =
        codectest::encode_layer(format, layer.image.get(), layer.alpha.get(), params);
    EXPECT_EQ(e.result, 0) << "writer " << format;
    return e.bytes;
}
template <class... Frames> Bytes animation(int format, Frames... frames) {
    std::vector<LayerImages> list;
    (list.push_back(std::move(frames)), ...);
    const animtest::Encoded e = animtest::encode(format, list);
    EXPECT_EQ(e.result, 0) << "writer " << format;
    return e.bytes;
}

// The files of the table.
Bytes png_rgba() {
    return written(ZELFMT_PNG, rgb(5, 3, 0, true));
}
Bytes png_palette() {
    return written(ZELFMT_PNG, indexed(0, {0, 128, 255, 255}));
}
Bytes bmp_24() {
    return written(ZELFMT_BMP, rgb(5, 3, 0, false));
}
// 16- and 32-bit bitmaps whose alpha bits are all 0: the first execute drops the alpha image.
Bytes bmp_16_opaque() {
    return written(ZELFMT_BMP, rgb(5, 3, 0, false), {{ZELENCPARAM_BMP_LAYOUT, 1, 0}});
}
Bytes bmp_32_opaque() {
    return written(ZELFMT_BMP, rgb(5, 3, 0, false), {{ZELENCPARAM_BMP_LAYOUT, 4, 0}});
}
Bytes bmp_32_alpha() {
    return written(ZELFMT_BMP, rgb(5, 3, 0, true));
}
Bytes bmp_palette() {
    return written(ZELFMT_BMP, indexed(0));
}
Bytes gif_still() {
    return written(ZELFMT_GIF, indexed(0), {{ZELENCPARAM_GIF_TRANSPARENT, 1, 2}});
}
Bytes gif_frames() {
    return animation(ZELFMT_ANIMATED_GIF, indexed(0, {0, 255, 255, 255}), indexed(1, {0, 255, 255, 255}),
                     indexed(2, {0, 255, 255, 255}));
}
Bytes jpeg() {
    return written(ZELFMT_JPEG, rgb(9, 7, 0, false));
}
Bytes psd_layers() {
    psdtest::PsdDoc doc;
    doc.width = 4, doc.height = 3, doc.channels = 3;
    for (int c = 0; c < 3; ++c)
        doc.planes.push_back(psdtest::flat(4, 3, uint8_t(50 * c + 5)));
    doc.layer_section = true;
    for (int k = 0; k < 2; ++k) {
        psdtest::PsdLayer l;
        l.left = k, l.top = 0, l.right = k + 2, l.bottom = 3;
        l.flags = k == 1 ? 0x02 : 0;
        l.channels.push_back(psdtest::Channel{-1, psdtest::flat(2, 3, uint8_t(100 + k)), 0, {}});
        for (int c = 0; c < 3; ++c)
            l.channels.push_back(psdtest::Channel{c, psdtest::flat(2, 3, uint8_t(20 * k + c)), 0, {}});
        doc.layers.push_back(l);
    }
    return psdtest::make_psd(doc);
}
Bytes pvr() {
    return written(ZELFMT_PVR, rgb(8, 8, 0, true));
}
Bytes pkm() {
    return written(ZELFMT_PKM, rgb(8, 8, 0, false));
}
Bytes webp() {
    return written(ZELFMT_WEBP, rgb(5, 3, 0, true));
}
Bytes apng_frames() {
    return animation(ZELFMT_APNG, rgb(4, 3, 0, true), rgb(4, 3, 9, true), rgb(4, 3, 20, true));
}

// kept is set only for the GIF cases. There the second execute delivers the first execute's layers
// again ahead of its own new ones; every other case expects only the new layers.
const Case kCases[] = {
    {"PNG RGBA", ZELFMT_PNG, png_rgba, {}, 1},
    {"PNG palette with tRNS", ZELFMT_PNG, png_palette, {}, 1},
    {"BMP 24-bit", ZELFMT_BMP, bmp_24, {}, 1},
    {"BMP 16-bit without alpha", ZELFMT_BMP, bmp_16_opaque, {}, 1},
    {"BMP 32-bit without alpha", ZELFMT_BMP, bmp_32_opaque, {}, 1},
    {"BMP 32-bit with alpha", ZELFMT_BMP, bmp_32_alpha, {}, 1},
    {"BMP palette", ZELFMT_BMP, bmp_palette, {}, 1},
    {"GIF still", ZELFMT_GIF, gif_still, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}}, 1, true},
    {"GIF still composed in colour", ZELFMT_GIF, gif_still, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}}, 1, true},
    {"GIF frames", ZELFMT_GIF, gif_frames, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}}, 3, true},
    {"GIF frames composed", ZELFMT_GIF, gif_frames, {{ZELDECPARAM_GIF_COMPOSE, 1, 0}}, 3, true},
    {"GIF frames composed in colour", ZELFMT_GIF, gif_frames, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}}, 3, true},
    {"JPEG", ZELFMT_JPEG, jpeg, {}, 1},
    {"PSD layers", ZELFMT_PSD, psd_layers, {{ZELDECPARAM_PSD_HIDE_HIDDEN, 0, 0}}, 2},
    {"PVR", ZELFMT_PVR, pvr, {}, 1},
    {"PKM", ZELFMT_PKM, pkm, {}, 1},
    {"WebP", ZELFMT_WEBP, webp, {}, 1},
    {"APNG frames", ZELFMT_APNG, apng_frames, {}, 3},
    {"APNG still", ZELFMT_APNG, png_rgba, {}, 1},
};

class ReaderExecutedTwice : public testing::TestWithParam<Case> {};

TEST_P(ReaderExecutedTwice, DeliversTheSameLayersAgain) {
    const Case& c = GetParam();
    const Bytes bytes = c.file();
    ASSERT_FALSE(bytes.empty());
    codectest::MemoryReader stream;
    stream.bytes = bytes;
    // The unique_ptr closes the decoder through zelCloseDecoder on every exit, including the early
    // return of a failed ASSERT.
    const std::unique_ptr<ZELDECODER_IMPL, int (*)(ZELDECODER)> decoder(zelCreateDecoder(), zelCloseDecoder);
    ZELDECODER d = decoder.get();
    const int formats[] = {c.format};
    // Limiting the formats to the case's own and ignoring the extension makes the reader choice
    // independent of the stream name "twice".
    zelSetDecoderParam(d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(formats), 1);
    zelSetDecoderParam(d, ZELDECPARAM_IGNORE_EXTENSION, 1, 0);
    // No close function is passed, so the local stream stays owned here. It is declared before the
    // decoder, so the decoder is destroyed first.
    ASSERT_EQ(zelDecoderInitialize(d, &stream, static_cast<unsigned>(bytes.size()),
                                   codectest::MemoryReader::read, codectest::MemoryReader::setpos, nullptr,
                                   L"twice"),
              0);
    // Parameters are applied once, after initialisation, and hold for both executes.
    for (const auto& [type, a, b] : c.params)
        ASSERT_EQ(zelSetDecoderParam(d, type, a, b), 0);
    std::vector<Delivered> first, second;
    zelSetDecoderLayerCallback(d, collect, &first);
    EXPECT_EQ(zelDecoderExecute(d), 0);
    // Only the callback's target changes between the executes, so the two deliveries land in
    // separate lists.
    zelSetDecoderLayerCallback(d, collect, &second);
    EXPECT_EQ(zelDecoderExecute(d), 0);
    EXPECT_EQ(first.size(), c.layers);
    std::vector<Delivered> expected = first;
    // For kept cases the second delivery must be the first list twice. Three GIF frames become six
    // layers, which collect sees with indexes 0 to 5.
    if (c.kept)
        expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(second, expected);
}

// gtest parameter names allow only letters, digits and underscores, so every other character
// becomes '_': "BMP 24-bit" becomes "BMP_24_bit".
INSTANTIATE_TEST_SUITE_P(EveryFormat, ReaderExecutedTwice, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace

// The WebP reader and writer: the reader's size, signature and feature rules with their codes, alpha, and
// round trips through the writer (lossless exact, lossy within a floor).
#include "layer_codec_util.h"
#include "suite_util.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

using codectest::decode_layers;
using codectest::LayerDecode;
using zel::DibHandle;

namespace {

using codectest::picture;

// Builds an alpha layer whose value at (x, y) is (x*37 + y*11) % 256, so (0, 0) is fully
// transparent and (1, 1) is 48; the zero entries exercise the transparent-pixel masking in the
// lossless round trip.
DibHandle ramp_alpha(int w, int h) {
    DibHandle alpha(zelDIBAllocAlpha(w, h, 24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            zel::img_y_adr(alpha.get(), static_cast<unsigned>(y))[x] =
                static_cast<uint8_t>((x * 37 + y * 11) % 256);
    return alpha;
}

// Every writer test encodes through here, so they all use the WebP format and differ only in the
// layers and the parameter list, which defaults to none.
codectest::Encoded encode(BITMAPINFO* image, BITMAPINFO* alpha, const codectest::ParamList& params = {}) {
    return codectest::encode_layer(ZELFMT_WEBP, image, alpha, params);
}

// Makes a real lossless file with libwebp itself: colour bytes are i*13 cut to eight bits, and the
// fourth byte of each pixel is i*7 when alpha is asked for, else 255, so the opaque file has no
// varying transparency. The buffer libwebp allocates is copied out and released with WebPFree.
std::vector<uint8_t> libwebp_lossless(int w, int h, bool alpha) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? (alpha ? i * 7 : 255) : i * 13);
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    std::vector<uint8_t> bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

// A RIFF container around a VP8L header declaring the size (no image data follows).
std::vector<uint8_t> vp8l_header(int w, int h) {
    // Each side is stored minus one in 14 bits, width low and height above; for 13000 x 10 that is
    // 12999 | 9 << 14 = 160455, pushed below least significant byte first.
    const uint32_t bits = uint32_t(w - 1) | uint32_t(h - 1) << 14;
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 17,  0, 0, 0, 'W', 'E', 'B',
                              'P', 'V', 'P', '8', 'L', 5, 0, 0, 0,   0x2f};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    b.push_back(0);
    return b;
}

// ---- Reader ---------------------------------------------------------------------------------------------

TEST(WebPReader, SizeAndSignatureRules) {
    // Each case pairs the bytes with the code the probe is expected to raise, 0 meaning the probe
    // accepts the file.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int init;
    };
    std::vector<uint8_t> riff_only = libwebp_lossless(4, 4, false);
    // Cutting a valid file to 16 bytes keeps the RIFF header and the chunk tag but nothing after
    // them.
    riff_only.resize(16);
    std::vector<uint8_t> not_vp8 = libwebp_lossless(4, 4, false);
    // Offset 12 is the first letter of the chunk tag after "RIFF", the size and "WEBP", so the
    // file is no longer tagged as a VP8 chunk.
    not_vp8[12] = 'X';
    std::vector<uint8_t> garbage = {'R', 'I', 'F', 'F', 20, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
    // The 0xEE filler after a "VP8 " tag is no readable bitstream, which the reader reports as
    // truncated rather than invalid.
    garbage.resize(40, 0xEE);
    const std::vector<Case> cases = {
        {"16 bytes", riff_only, ZELERR_INVALID},
        {"not VP8", not_vp8, ZELERR_INVALID},
        {"unreadable bitstream", garbage, ZELERR_TRUNCATED},
        {"13000 x 10", vp8l_header(13000, 10), ZELERR_UNSUPPORTED},
        {"10 x 12801", vp8l_header(10, 12801), ZELERR_UNSUPPORTED},
        {"12800 x 1 header only", vp8l_header(12800, 1), 0}, // the bitstream is checked by the decode
    };
    // The size rows mark the limit: a width of 13000 or a height of 12801 is unsupported, while
    // 12800 wide passes the probe although no image data follows.
    for (const Case& c : cases)
        EXPECT_EQ(codectest::probe_raised(zel::zel_decode_webp, c.bytes), c.init) << c.what;
}

TEST(WebPReader, LosslessExtendedAndAlpha) {
    // A lossless file without varying alpha decodes to a single 24-bit layer and no alpha layer.
    const LayerDecode opaque = decode_layers(libwebp_lossless(7, 5, false), {}, L"a.webp");
    ASSERT_TRUE(opaque.ok());
    EXPECT_EQ(opaque.layers.at(0).image->bmiHeader.biBitCount, 24);
    EXPECT_EQ(opaque.layers.at(0).alpha, nullptr);
    EXPECT_EQ(opaque.bits, 24);

    const std::vector<uint8_t> bytes = libwebp_lossless(7, 5, true);
    const LayerDecode with_alpha = decode_layers(bytes, {}, L"a.webp");
    ASSERT_TRUE(with_alpha.ok());
    ASSERT_NE(with_alpha.layers.at(0).alpha, nullptr);
    EXPECT_EQ(with_alpha.layers.at(0).alpha->bmiHeader.biWidth, 7);
    int w = 0, h = 0;
    // libwebp's own RGBA decode is the reference, so the reader must reproduce colour and alpha
    // byte for byte.
    uint8_t* plain = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    EXPECT_TRUE(with_alpha.layers.at(0).rgba() == std::vector<uint8_t>(plain, plain + w * h * 4));
    WebPFree(plain);
}

TEST(WebPReader, EveryParameterIsAcceptedOnceBound) {
    const std::vector<uint8_t> bytes = libwebp_lossless(4, 4, false);
    // The reader lives on the heap because the lambda given as the last callback deletes it; the
    // test never frees it itself.
    auto* stream = new codectest::MemoryReader{bytes};
    ZELDECODER d = zelCreateDecoder();
    EXPECT_EQ(zelSetDecoderParam(d, 701, 0, 0), ZELERR_PARAM); // not bound yet
    ASSERT_EQ(zelDecoderInitialize(
                  d, stream, unsigned(bytes.size()), codectest::MemoryReader::read,
                  codectest::MemoryReader::setpos,
                  [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"a.webp"),
              0);
    // Once a WebP file is bound every type is accepted, even 99999, which matches no parameter.
    for (unsigned type : {3u, 201u, 701u, 99999u})
        EXPECT_EQ(zelSetDecoderParam(d, type, 5, 5), 0) << type;
    zelCloseDecoder(d);
}

TEST(WebPReader, AnimatedFilesPassTheProbeAndAreRefusedByTheDecode) {
    // Assembles a two-frame 8 x 8 animation, frames at 0 ms and 100 ms, with libwebp's default
    // config.
    WebPAnimEncoderOptions options;
    ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
    WebPAnimEncoder* anim = WebPAnimEncoderNew(8, 8, &options);
    WebPPicture frame;
    ASSERT_TRUE(WebPPictureInit(&frame));
    frame.width = frame.height = 8;
    frame.use_argb = 1;
    ASSERT_TRUE(WebPPictureAlloc(&frame));
    WebPConfig config;
    WebPConfigInit(&config);
    for (int i = 0; i < 2; ++i) {
        for (int p = 0; p < 64; ++p)
            frame.argb[p] = 0xFF000000u | uint32_t(i * 200 + p);
        ASSERT_TRUE(WebPAnimEncoderAdd(anim, &frame, i * 100, &config));
    }
    // A null frame closes the animation and sets its end timestamp to 200, giving the last frame
    // its duration.
    WebPAnimEncoderAdd(anim, nullptr, 200, nullptr);
    WebPData data;
    WebPDataInit(&data);
    ASSERT_TRUE(WebPAnimEncoderAssemble(anim, &data));
    const std::vector<uint8_t> bytes(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPPictureFree(&frame);
    WebPAnimEncoderDelete(anim);

    // The probe takes the animation's size, 8 wide, and only the decode step refuses it.
    const LayerDecode d = decode_layers(bytes, {}, L"a.webp");
    EXPECT_EQ(d.init, 0);
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.execute, ZELERR_INVALID);
}

// ---- Writer ---------------------------------------------------------------------------------------------

TEST(WebPWriter, LosslessRoundTripsAreExact) {
    const DibHandle image = picture(37, 23);
    const DibHandle alpha = ramp_alpha(37, 23);
    const codectest::Encoded out = encode(image.get(), alpha.get(), {{ZELENCPARAM_WEBP_LOSSLESS, 1, 0}});
    ASSERT_EQ(out.result, 0);
    const LayerDecode back = decode_layers(out.bytes, {}, L"a.webp");
    ASSERT_TRUE(back.ok());
    std::vector<uint8_t> got = back.layers.at(0).rgba(), want = codectest::to_rgba(image.get(), alpha.get());
    // Under fully transparent pixels the colour is the coder's to choose.
    for (size_t i = 0; i < want.size(); i += 4)
        if (want[i + 3] == 0)
            std::fill(got.begin() + long(i), got.begin() + long(i) + 3, 0),
                std::fill(want.begin() + long(i), want.begin() + long(i) + 3, 0);
    EXPECT_TRUE(got == want);

    // An 8-bit palette layer with a per-index alpha table.
    DibHandle index(zelDIBAlloc(9, 6, 8, 4));
    // Four palette entries; pixel (x, y) takes index (x + y) % 4, so every entry is used.
    RGBQUAD* pal = zelDIBPalette(index.get());
    pal[0] = {10, 20, 30, 0}, pal[1] = {40, 50, 60, 0}, pal[2] = {70, 80, 90, 0}, pal[3] = {1, 2, 3, 0};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x)
            zel::img_y_adr(index.get(), unsigned(y))[x] = static_cast<uint8_t>((x + y) % 4);
    // The alpha of an indexed image is an 8-bit alpha layer whose palette holds each index's alpha
    // in all three colour bytes; index 2 gets 1, the smallest non-zero value.
    DibHandle table(zelDIBAllocAlpha(9, 6, 8));
    const uint8_t alphas[4] = {255, 128, 1, 255};
    for (int i = 0; i < 4; ++i)
        zelDIBPalette(table.get())[i] = {alphas[i], alphas[i], alphas[i], 0};
    const codectest::Encoded indexed = encode(index.get(), table.get(), {{ZELENCPARAM_WEBP_LOSSLESS, 1, 0}});
    ASSERT_EQ(indexed.result, 0);
    const LayerDecode index_back = decode_layers(indexed.bytes, {}, L"a.webp");
    ASSERT_TRUE(index_back.ok());
    EXPECT_EQ(index_back.layers.at(0).rgba(), codectest::to_rgba(index.get(), table.get()));
}

TEST(WebPWriter, LossyRoundTripWithinAFloorAndQualityMatters) {
    const DibHandle image = picture(96, 64);
    const auto lossy = [&](long quality) {
        const codectest::Encoded out = encode(image.get(), nullptr, {{ZELENCPARAM_WEBP_QUALITY, quality, 0}});
        EXPECT_EQ(out.result, 0);
        return out.bytes;
    };
    const std::vector<uint8_t> q80 = lossy(80);
    const LayerDecode back = decode_layers(q80, {}, L"a.webp");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.layers.at(0).alpha, nullptr);
    // A PSNR of 28 against the source is the floor at quality 80.
    EXPECT_GE(suitetest::difference(back.layers.at(0).rgba(), codectest::to_rgba(image.get(), nullptr)).psnr,
              28);
    // A lower quality must give a smaller file, showing the parameter reaches the encoder.
    EXPECT_LT(lossy(10).size(), q80.size());
    // The default quality is 80.
    EXPECT_EQ(encode(image.get(), nullptr).bytes, q80);
}

TEST(WebPWriter, LosslessIgnoresTheQuality) {
    const DibHandle image = picture(30, 20);
    const auto bytes = [&](long quality) {
        return encode(image.get(), nullptr,
                      {{ZELENCPARAM_WEBP_LOSSLESS, 1, 0}, {ZELENCPARAM_WEBP_QUALITY, quality, 0}})
            .bytes;
    };
    EXPECT_EQ(bytes(0), bytes(100));
}

TEST(WebPWriter, ParametersAndARefusedEncode) {
    const DibHandle image = picture(8, 8);
    ZELENCODER e = zelCreateEncoder(ZELFMT_WEBP);
    codectest::MemoryWriter stream;
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"x"),
              0);
    // Quality is accepted only in 0..100 and lossless only as 0 or 1; out-of-range values give
    // ZELERR_BADARG, unknown types ZELERR_PARAM.
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_WEBP_QUALITY, 101, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_WEBP_QUALITY, -1, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_WEBP_LOSSLESS, 2, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderParam(e, 703, 0, 0), ZELERR_PARAM);
    EXPECT_EQ(zelSetEncoderParam(e, 401, 50, 0), ZELERR_PARAM);
    zelCloseEncoder(e);
    // A refused quality leaves the default.
    const codectest::Encoded refused =
        codectest::encode_layer(ZELFMT_WEBP, image.get(), nullptr, {{ZELENCPARAM_WEBP_QUALITY, 101, 0}});
    // encode_layer reports one result per parameter; the refused one must neither stop the encode
    // nor change its bytes.
    EXPECT_EQ(refused.param_results, std::vector<int>{ZELERR_BADARG});
    EXPECT_EQ(refused.bytes, encode(image.get(), nullptr).bytes);
    // libwebp refuses sides above 16383: the writer answers 102.
    const DibHandle wide(zelDIBAlloc(16384, 1, 24, 0));
    EXPECT_EQ(encode(wide.get(), nullptr).result, ZELERR_INVALID);
}

} // namespace

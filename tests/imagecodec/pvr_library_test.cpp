// The PVR and PKM readers and writers through the real texture library: round trips layer -> file ->
// layer, header kinds, flipping, MIP levels, cancels and failures that leave nothing behind, PKM files of
// the shared conformance material and hand-built PKM headers.
#include "pvr_test_util.h"
#include "test_support.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/decoder/zeldecoder.h"
#include "pvrtexture/zelpvr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

using pvrtest::decode;
using pvrtest::encode;
using pvrtest::Layer;

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A version 3 header of w x h with `levels` in the texture library's pixel format `format` (3: PVRTC 4 bpp,
// 6: ETC1), followed by `data` zero bytes.
Bytes pvr3(uint32_t w, uint32_t h, uint32_t levels, size_t data, uint32_t format = 3) {
    // 13 little-endian 32-bit words make the 52-byte header, and the zeroed data bytes follow it.
    Bytes out(52 + data, 0);
    // Height comes before width in these words: pvr3(8, 4, ...) puts 4 in word 6 (bytes 24..27)
    // and 8 in word 7 (bytes 28..31).
    const uint32_t words[13] = {0x03525650, 0, format, 0, 0, 0, h, w, 1, 1, 1, levels, 0};
    for (size_t i = 0; i < 13; ++i)
        for (size_t k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    return out;
}

// What the converter passes to the PVR writer.
const pvrtest::EncoderParams kConverterParams = {{501, 1, 1}, {503, 0, 0}, {505, 1, 3}, {506, 0, 0}};

// PSNR of the colour weighted by alpha (the colour of a transparent pixel is free to change: the
// pre-filter rewrites it), over the source's area of the decoded texture.
double colour_psnr(const Layer& source, const pvrtest::Decoded& d) {
    // The loops use the source's size but step rows of the decoded image by its own width dw, so
    // the padding of a larger texture is left out.
    const int w = source.image->bmiHeader.biWidth, h = source.image->bmiHeader.biHeight;
    const int dw = d.image->bmiHeader.biWidth;
    const Bytes a = pvrtest::rgba(source.image.get(), source.alpha.get()), b = d.rgba();
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &a[static_cast<size_t>((y * w + x) * 4)];
            const uint8_t* q = &b[static_cast<size_t>((y * dw + x) * 4)];
            for (int c = 0; c < 3; ++c) {
                // Each channel is scaled by its pixel's alpha before the difference. A colour
                // change under alpha 0 therefore counts nothing, while a 10-level change under
                // alpha 255 counts 10.
                const double diff = (double(p[c]) * p[3] - double(q[c]) * q[3]) / 255.0;
                sum += diff * diff;
            }
        }
    // 99 means an exact match. If every channel is off by 1 under full alpha, sum is 3wh and this
    // gives 10·log10(65025) ≈ 48.1.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3 * w * h / sum);
}

double alpha_psnr(const Layer& source, const pvrtest::Decoded& d) {
    const int w = source.image->bmiHeader.biWidth, h = source.image->bmiHeader.biHeight;
    const Bytes a = pvrtest::rgba(source.image.get(), source.alpha.get()), b = d.rgba();
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Alpha is compared unweighted, and as in colour_psnr the decoded row stride is the
            // decoded width.
            const double diff = double(a[static_cast<size_t>((y * w + x) * 4 + 3)]) -
                                b[static_cast<size_t>((y * d.image->bmiHeader.biWidth + x) * 4 + 3)];
            sum += diff * diff;
        }
    // The finite maximum is 10·log10(65025·w·h) with sum 1, about 84.3 for 64 x 64, so a bound of
    // 99 passes only on identical alpha.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * w * h / sum);
}

// ---- The converter's road -------------------------------------------------------------------------------

TEST(PvrRoundTrip, SamplePngThroughTheConverterParametersToAFileAndBack) {
    const fs::path sample = testsupport::source_dir() / "samples" / "sample_256.png";
    // The real sample decoder supplies the source, so this test also depends on the PNG reader.
    auto source = pvrtest::decode_file(sample);
    ASSERT_EQ(source.execute, 0);
    const Layer layer{std::move(source.image), std::move(source.alpha)};

    testsupport::TempDir dir;
    const fs::path out = dir / "out.pvr";
    struct Source {
        // Only index 0 yields a layer; any later index answers ZELERR_NOLAYER, which ends the list
        // after one layer.
        static int callback(ZELLAYER* record, unsigned index) {
            if (index != 0)
                return ZELERR_NOLAYER;
            // The layer comes back through the user pointer set below; the callback only reads it,
            // which is why the const_cast there is harmless.
            const auto* l = static_cast<const Layer*>(record->user);
            record->image = l->image.get();
            record->alpha = l->alpha.get();
            return 0;
        }
    };
    ZELENCODER e = zelCreateEncoder(ZELFMT_PVR);
    ASSERT_EQ(zelEncoderInitializeFromFile(e, out.wstring().c_str()), 0);
    for (const auto& [type, a, b] : kConverterParams)
        ASSERT_EQ(zelSetEncoderParam(e, type, a, b), 0);
    // `layer` must outlive zelEncoderExecute, since the callback hands out its DIB pointers.
    zelSetEncoderLayerCallback(e, Source::callback, const_cast<Layer*>(&layer));
    ASSERT_EQ(zelEncoderExecute(e), 0);
    zelCloseEncoder(e);

    const Bytes file = testsupport::read_file(out);
    ASSERT_GT(file.size(), 52u);
    // The file must start with the same first word that pvr3 writes.
    EXPECT_EQ(pvrtest::le32(file, 0), 0x03525650u);
    const auto d = pvrtest::decode_file(out);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 256);
    ASSERT_NE(d.alpha, nullptr);
    // Only colour is bounded here; alpha is only required to exist.
    EXPECT_GT(colour_psnr(layer, d), 25.0);
}

struct LayerCase {
    const char* what;
    Layer (*make)();
    // These may be larger than the source: 100 x 60 is expected back as 128 x 64.
    int width, height; // of the decoded (padded) texture
    double min_colour_psnr, min_alpha_psnr;
};

void PrintTo(const LayerCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrRoundTripLayers : public testing::TestWithParam<LayerCase> {};

// Each case is written with the converter's parameters, read back from memory, and bounded by its
// own colour and alpha PSNR.
TEST_P(PvrRoundTripLayers, DecodesCloseToTheSource) {
    const LayerCase& c = GetParam();
    const Layer layer = c.make();
    const auto run = encode(ZELFMT_PVR, layer, kConverterParams);
    ASSERT_EQ(run.result, 0);
    const auto d = decode(run.bytes, L"x.pvr");
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.image->bmiHeader.biWidth, c.width);
    EXPECT_EQ(d.image->bmiHeader.biHeight, c.height);
    ASSERT_NE(d.alpha, nullptr);
    EXPECT_GT(colour_psnr(layer, d), c.min_colour_psnr);
    // A bound of 99 demands identical alpha (see alpha_psnr), which the opaque case uses.
    EXPECT_GE(alpha_psnr(layer, d), c.min_alpha_psnr);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, PvrRoundTripLayers,
    testing::Values(LayerCase{"24-bit with alpha", [] { return pvrtest::picture(64, 64, true); }, 64, 64, 28,
                              25},
                    LayerCase{"24-bit without alpha: opaque", [] { return pvrtest::picture(64, 64, false); },
                              64, 64, 26, 99},
                    LayerCase{"100 x 60 padded to 128 x 64", [] { return pvrtest::picture(100, 60, true); },
                              128, 64, 28, 25},
                    LayerCase{"8-bit with an alpha table",
                              [] {
                                  // Columns fall in four bands of 8 and rows in two bands of 16. i
                                  // = 40 (row 1, column 8) picks entry 1, and i = 512 (row 16,
                                  // column 0) picks entry 4, whose alpha is 0.
                                  std::vector<uint8_t> indexes;
                                  for (int i = 0; i < 32 * 32; ++i)
                                      indexes.push_back(
                                          static_cast<uint8_t>((i % 32) / 8 + 4 * ((i / 32) / 16)));
                                  // Entries 0..3 of the alpha table are 255 and entries 4..7 are
                                  // 0, so half of the picture is fully transparent.
                                  return pvrtest::index_layer(32, 32,
                                                              {{200, 30, 30},
                                                               {30, 200, 30},
                                                               {30, 30, 200},
                                                               {220, 220, 40},
                                                               {40, 220, 220},
                                                               {220, 40, 220},
                                                               {250, 250, 250},
                                                               {5, 5, 5}},
                                                              indexes, {255, 255, 255, 255, 0, 0, 0, 0});
                              },
                              32, 32, 20, 20}));

// ---- Header kinds, texture formats, flipping, MIP levels -------------------------------------------------

struct KindCase {
    long format;
    long v3;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "format " << c.format << (c.v3 ? " version 3" : " legacy");
}

class PvrHeaderKinds : public testing::TestWithParam<KindCase> {};

// The layer upside down.
Layer upside_down(const Layer& layer) {
    // Only the colour DIB is copied and flipped; alpha is left null, so an alpha_psnr against this
    // layer would not work.
    Layer out{zel::DibHandle(zelDIBDuplicate(layer.image.get())), nullptr};
    const int h = layer.image->bmiHeader.biHeight;
    const auto stride = static_cast<size_t>(zelDIBWidthBytes(layer.image.get()));
    for (int y = 0; y < h; ++y)
        std::memcpy(zel::img_y_adr(out.image.get(), static_cast<unsigned>(y)),
                    zel::img_y_adr(layer.image.get(), static_cast<unsigned>(h - 1 - y)), stride);
    return out;
}

// Every format decodes upright whether flipped or not, except one quirk kept on purpose: the ETC writers
// record a flip in the version 3 orientation block but keep the source's row order in the data (no
// product path asks ETC for a flip), so such a file decodes upside down.
TEST_P(PvrHeaderKinds, EachFlipStateDecodesUpright) {
    const KindCase& c = GetParam();
    // The ETC group is format ZELPVR_FORMAT_ETC1 plus every format from ZELPVR_FORMAT_ETC2_RGB
    // upward, and only this group has the quirk.
    const bool etc = c.format == ZELPVR_FORMAT_ETC1 || c.format >= ZELPVR_FORMAT_ETC2_RGB;
    const Layer layer = pvrtest::picture(32, 32, false);
    for (const long flip : {0L, 1L}) {
        // Parameter 501 carries the format and the header flag; 503 carries the flip.
        const auto run = encode(ZELFMT_PVR, layer, {{501, c.format, c.v3}, {503, flip, 0}});
        ASSERT_EQ(run.result, 0) << "flip " << flip;
        if (c.v3)
            EXPECT_EQ(pvrtest::le32(run.bytes, 0), 0x03525650u);
        else
            EXPECT_EQ(pvrtest::le32(run.bytes, 44), 0x21525650u); // "PVR!"
        const auto d = decode(run.bytes, L"x.pvr");
        ASSERT_EQ(d.execute, 0) << "flip " << flip;
        ASSERT_NE(d.alpha, nullptr);
        // Close to the source, and much closer to it than to the source upside down.
        const bool upside_down_quirk = etc && c.v3 && flip;
        const Layer turned = upside_down(layer);
        const Layer& expected = upside_down_quirk ? turned : layer;
        const Layer& other = upside_down_quirk ? layer : turned;
        EXPECT_GT(colour_psnr(expected, d), 20.0) << "flip " << flip;
        // The 6 dB margin over the other orientation guards against a picture that scores well
        // both ways.
        EXPECT_GT(colour_psnr(expected, d), colour_psnr(other, d) + 6) << "flip " << flip;
        EXPECT_GE(alpha_psnr(layer, d), 99.0) << "flip " << flip; // opaque stays opaque
    }
}

// Formats 6, 7 and 8 appear only with a version 3 header; formats 0 to 5 are tried both ways.
INSTANTIATE_TEST_SUITE_P(Kinds, PvrHeaderKinds,
                         testing::Values(KindCase{0, 0}, KindCase{0, 1}, KindCase{1, 0}, KindCase{1, 1},
                                         KindCase{2, 0}, KindCase{2, 1}, KindCase{3, 0}, KindCase{3, 1},
                                         KindCase{4, 0}, KindCase{4, 1}, KindCase{5, 0}, KindCase{5, 1},
                                         KindCase{6, 1}, KindCase{7, 1}, KindCase{8, 1}));

TEST(PvrReaderLibrary, AFileWithSeveralLevelsGivesOneLayerOfTheTopLevel) {
    const Layer layer = pvrtest::picture(64, 32, true);
    for (const long v3 : {0L, 1L}) {
        // The library generates the MIP chain when asked.
        const auto run = encode(ZELFMT_PVR, layer, {{501, 1, v3}, {502, 0, 1}});
        ASSERT_EQ(run.result, 0);
        uint32_t w = 0, h = 0, levels = 0;
        ASSERT_EQ(zelpvr03(run.bytes.data(), run.bytes.size(), &w, &h, &levels), ZELPVR_OK);
        EXPECT_GE(levels, 3u) << "v3 " << v3;
        const auto d = decode(run.bytes, L"x.pvr");
        ASSERT_EQ(d.execute, 0);
        // Whatever the level count, the decoder gives one layer at the full 64 x 32 size.
        EXPECT_EQ(d.layers, 1);
        EXPECT_EQ(d.image->bmiHeader.biWidth, 64);
        EXPECT_EQ(d.image->bmiHeader.biHeight, 32);
        EXPECT_GT(colour_psnr(layer, d), 25.0);
    }
}

// ---- Failures leave the output empty ---------------------------------------------------------------------

TEST(PvrWriterLibrary, ACancelDuringCompressionEndsTheExecuteAndWritesNothing) {
    const Layer layer = pvrtest::picture(64, 64, true);
    // Call 1 is the encoder's own 0 %; from call 2 on the library reports (0, 10, 20, 30 ... with the
    // optimiser), and each of them must stop it.
    for (const int call : {2, 3, 4, 5}) {
        for (const bool raise : {false, true}) {
            const auto run = encode(ZELFMT_PVR, layer, kConverterParams, {call, raise});
            EXPECT_NE(run.result, 0) << "call " << call << " raise " << raise;
            EXPECT_TRUE(run.bytes.empty()) << "call " << call << " raise " << raise;
        }
    }
}

// A failed encode leaves no file where there was none, and an existing one as it was.
TEST(PvrWriterLibrary, AFailedEncodeLeavesTheOutputAsItWas) {
    testsupport::TempDir dir;
    const fs::path out = dir / "big.pvr";
    for (const bool existing : {false, true}) {
        if (existing)
            testsupport::write_text(out, "the old texture");
        // Wider than the library takes.
        const Layer layer = pvrtest::picture(4097, 8, false);
        struct Source {
            static int callback(ZELLAYER* record, unsigned index) {
                // The image is written before the index is checked, so a later index also sets it
                // but then ends the list.
                record->image = static_cast<const Layer*>(record->user)->image.get();
                return index == 0 ? 0 : ZELERR_NOLAYER;
            }
        };
        ZELENCODER e = zelCreateEncoder(ZELFMT_PVR);
        ASSERT_EQ(zelEncoderInitializeFromFile(e, out.wstring().c_str()), 0);
        for (const auto& [type, a, b] : kConverterParams)
            ASSERT_EQ(zelSetEncoderParam(e, type, a, b), 0);
        zelSetEncoderLayerCallback(e, Source::callback, const_cast<Layer*>(&layer));
        // 104 is the exact code expected for this too-wide layer.
        EXPECT_EQ(zelEncoderExecute(e), 104);
        zelCloseEncoder(e);
        if (existing)
            EXPECT_EQ(testsupport::read_text(out), "the old texture");
        else
            EXPECT_FALSE(fs::exists(out));
        // Counting the directory entries also catches a leftover temporary file next to the
        // output.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                  existing ? 1 : 0);
    }
}

// Every PKM format round-trips through the texture library: ETC1 and the three ETC2 formats, the image
// taking the extended size, alpha where the format has it.
TEST(PkmWriterLibrary, EveryFormatRoundTrips) {
    const Layer opaque = pvrtest::picture(30, 18, false), with_alpha = pvrtest::picture(30, 18, true);
    // Formats 0..3 are each tried at quality 0 and 2 through parameters 601 and 602.
    for (const long format : {0L, 1L, 2L, 3L}) {
        // RGBA (2) is checked on a picture with alpha; the others code colour (punch-through alpha of an
        // opaque picture stays opaque).
        const Layer& layer = format == 2 ? with_alpha : opaque;
        for (const long quality : {0L, 2L}) {
            const auto run = encode(ZELFMT_PKM, layer, {{601, format, 0}, {602, quality, 0}});
            ASSERT_EQ(run.result, 0) << format;
            const auto d = decode(run.bytes, L"x.pkm");
            ASSERT_EQ(d.execute, 0) << format;
            EXPECT_EQ(d.image->bmiHeader.biWidth, 32);
            // 30 x 18 comes back as 32 x 20, each side rounded up to a multiple of 4.
            EXPECT_EQ(d.image->bmiHeader.biHeight, 20);
            EXPECT_EQ(d.alpha != nullptr, format >= 2) << format;
            // (The colour measure weighs by alpha, so alpha errors count twice for RGBA; ETC1's search
            // weighs luma, the picture's fast changes are in blue.)
            EXPECT_GT(colour_psnr(layer, d), format == 0 || format == 2 ? 25.0 : 30.0)
                << format << " quality " << quality;
            if (format >= 2) {
                // For format 3 the bound of 99 requires the opaque picture's alpha to stay exact.
                EXPECT_GE(alpha_psnr(layer, d), format == 2 ? 35.0 : 99.0) << format << " quality " << quality;
            }
        }
    }
}

// ---- PVR reader on crafted headers ----------------------------------------------------------------------

TEST(PvrReaderLibrary, CraftedHeaders) {
    struct Case {
        const char* what;
        Bytes file;
        int probe;   // the reader's own code
        int init;    // what the decoder interface answers
        // Expecting -1 means the decode must not reach the execute step at all.
        int execute; // -1: not run
    };
    // The 53-byte file passes the header checks but fails at execute with 103. The 13-level file
    // is refused by the probe with 103, yet the decoder interface answers 102.
    const Case cases[] = {
        {"52 bytes", pvr3(8, 8, 1, 0), 102, 102, -1},
        {"53 bytes: header accepted, data missing", pvr3(8, 8, 1, 1), 0, 0, 103},
        {"complete 8 x 8", pvr3(8, 8, 1, 32), 0, 0, 0},
        {"13 levels", pvr3(8, 8, 13, 32), 103, 102, -1},
        {"width 4097", pvr3(4097, 8, 1, 32), 102, 102, -1},
        {"not a PVR header", Bytes(100, 'x'), 102, 102, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codectest::probe_raised(zel::zel_decode_pvr, c.file), c.probe) << c.what;
        const auto d = decode(c.file, L"x.pvr");
        EXPECT_EQ(d.init, c.init) << c.what;
        EXPECT_EQ(d.execute, c.execute) << c.what;
        // Only the complete 8 x 8 file reaches this, and it must decode at width 8 with an alpha
        // plane.
        if (d.execute == 0) {
            EXPECT_EQ(d.image->bmiHeader.biWidth, 8);
            EXPECT_NE(d.alpha, nullptr);
        }
    }
}

// ---- PKM reader -----------------------------------------------------------------------------------------

TEST(PkmReaderLibrary, HeaderRefusals) {
    struct Case {
        const char* what;
        Bytes file;
        int code;
    };
    using pvrtest::pkm_file;
    // The 16 data bytes set for data type 3 show that it needs twice the data of type 0 for one 4
    // x 4 block.
    const Case cases[] = {
        {"magic PKM!", pkm_file("PKM!", "10", 0, 4, 4, 4, 4, 8), 102},
        {"magic pkm ", pkm_file("pkm ", "10", 0, 4, 4, 4, 4, 8), 102},
        {"version 10, ETC1", pkm_file("PKM ", "10", 0, 4, 4, 4, 4, 8), 0},
        {"version 10, data type 1", pkm_file("PKM ", "10", 1, 4, 4, 4, 4, 8), 102},
        {"version 10, data type 3", pkm_file("PKM ", "10", 3, 4, 4, 4, 4, 16), 102},
        {"version 20, data type 0", pkm_file("PKM ", "20", 0, 4, 4, 4, 4, 8), 0},
        {"version 20, data type 1", pkm_file("PKM ", "20", 1, 4, 4, 4, 4, 8), 0},
        {"version 20, data type 2", pkm_file("PKM ", "20", 2, 4, 4, 4, 4, 8), 102},
        {"version 20, data type 3", pkm_file("PKM ", "20", 3, 4, 4, 4, 4, 16), 0},
        {"version 20, data type 4", pkm_file("PKM ", "20", 4, 4, 4, 4, 4, 8), 0},
        {"version 20, data type 5", pkm_file("PKM ", "20", 5, 4, 4, 4, 4, 8), 102},
        {"version 11", pkm_file("PKM ", "11", 0, 4, 4, 4, 4, 8), 102},
        {"extended width 0", pkm_file("PKM ", "10", 0, 0, 4, 0, 4, 8), 104},
        {"extended height 0", pkm_file("PKM ", "10", 0, 4, 0, 4, 0, 8), 104},
        {"extended width 4097", pkm_file("PKM ", "10", 0, 4097, 4, 4097, 4, 8), 104},
        {"extended height 4097", pkm_file("PKM ", "10", 0, 4, 4097, 4, 4097, 8), 104},
        {"4096 x 4096 (the data is checked by the decode)", pkm_file("PKM ", "10", 0, 4096, 4096, 1, 1, 8),
         0},
        {"16 bytes: the header alone", pkm_file("PKM ", "10", 0, 4, 4, 4, 4, 0), 102},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codectest::probe_raised(zel::zel_decode_pkm, c.file), c.code) << c.what;
        // The probe codes differ, but the decoder interface answers 102 for every refusal.
        EXPECT_EQ(decode(c.file, L"x.pkm").init, c.code == 0 ? 0 : 102) << c.what;
    }
    // The same valid ETC1 file, probed with this extra argument, is refused with 102.
    EXPECT_EQ(codectest::probe_raised(zel::zel_decode_pkm, pkm_file("PKM ", "10", 0, 4, 4, 4, 4, 8), 104857601), 102);
}

TEST(PkmReaderLibrary, BlockDataShorterThanTheHeaderImpliesIsRefused) {
    using pvrtest::pkm_data_size;
    using pvrtest::pkm_file;
    struct Case {
        unsigned type;
        unsigned w, h;
        size_t data;
        int execute;
    };
    // Data-type 0 data under a type 3 header is too short because type 3 needs 16 bytes per block.
    // The 10 x 6 case is one 8-byte block short.
    const Case cases[] = {
        {0, 4, 4, 1, 105},
        {0, 8, 8, pkm_data_size(0, 8, 8) - 1, 105},
        {3, 8, 8, pkm_data_size(0, 8, 8), 105}, // data type 3 takes 16 bytes per block
        {0, 10, 6, pkm_data_size(0, 10, 6) - 8, 105},
        {0, 8, 8, pkm_data_size(0, 8, 8), 0},
        {3, 8, 8, pkm_data_size(3, 8, 8), 0},
    };
    for (const Case& c : cases) {
        // Extended and inner sizes are equal in every case, so only the data length and the data
        // type change the outcome.
        const auto d = decode(pkm_file("PKM ", "20", c.type, c.w, c.h, c.w, c.h, c.data), L"x.pkm");
        // Short data never fails the init; the refusal comes only at execute, with 105.
        ASSERT_EQ(d.init, 0);
        EXPECT_EQ(d.execute, c.execute) << c.type << " " << c.data;
    }
}

TEST(PkmReaderLibrary, TheImageTakesTheExtendedSize) {
    // The inner size 30 x 30 is ignored for the image, which takes the full extended 32 x 32.
    const auto d = decode(
        pvrtest::pkm_file("PKM ", "10", 0, 32, 32, 30, 30, pvrtest::pkm_data_size(0, 32, 32)), L"x.pkm");
    ASSERT_EQ(d.init, 0);
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 32);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.image->bmiHeader.biWidth, 32);
    EXPECT_EQ(d.image->bmiHeader.biHeight, 32);
    // An ETC1 file gives no alpha plane.
    EXPECT_EQ(d.alpha, nullptr);
}

TEST(PkmReaderLibrary, ConformanceFilesDecode) {
    // `dir` is set by the macro to the shared conformance directory for this suite.
    BREVOK_REQUIRE_SHARED(dir, "testsuites/pkm");
    struct Case {
        const char* file;
        // The expected sizes are the files' extended sizes, rounded up to multiples of 4; the 21 x
        // 32 file is expected as 24 x 32.
        int width, height; // extended
        bool alpha;
    };
    const Case cases[] = {
        {"bricks-color.etc1.pkm", 160, 120, false},
        {"bricks-color.etc1s.pkm", 160, 120, false},
        {"bricks-color.etc2.pkm", 160, 120, false},
        {"mona-lisa.21x32.etc2.pkm", 24, 32, false},
        {"hippopotamus.masked-with-muybridge.etc2.bgra-nonpremul.pkm", 36, 28, true},
        {"hippopotamus.masked-with-muybridge.etc2.bgra-binary.pkm", 36, 28, true},
    };
    for (const Case& c : cases) {
        const auto d = pvrtest::decode_file(dir / c.file);
        ASSERT_EQ(d.init, 0) << c.file;
        EXPECT_EQ(d.width, c.width) << c.file;
        EXPECT_EQ(d.height, c.height) << c.file;
        ASSERT_EQ(d.execute, 0) << c.file;
        // Only the two files with bgra in their names are expected to give an alpha plane.
        EXPECT_EQ(d.alpha != nullptr, c.alpha) << c.file;
    }
}

} // namespace

// The JPEG reader and writer. Fixtures are made and inspected with plain libjpeg, so the reader is checked
// against files it did not write and the writer against what libjpeg reads back.
#include "layer_codec_util.h"
#include "suite_util.h"

#include "imagecodec/encoder/encoder_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <jpeglib.h>

using codectest::decode_layers;
using codectest::LayerDecode;
using zel::DibHandle;

namespace {

// ---- Fixtures -------------------------------------------------------------------------------------------

using codectest::picture;

// Allocates a 24-bit image with no palette entries and fills it with one colour (r, g, b). The
// grey test relies on every pixel being that colour.
DibHandle flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    DibHandle image(zelDIBAlloc(w, h, 24, 0));
    zelDIBFillRectRGBA(image.get(), nullptr, r, g, b, nullptr);
    return image;
}

// A JPEG made by plain libjpeg: `components` 1 (grey), 3 (RGB) or 4 (CMYK), samples from `sample`.
std::vector<uint8_t> libjpeg_file(int w, int h, int components,
                                  const std::function<uint8_t(int x, int y, int c)>& sample,
                                  bool progressive = false) {
    // The standard libjpeg error manager exits the process on a fatal error, so a bad fixture ends
    // the run rather than returning.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // jpeg_mem_dest allocates the output buffer itself and fills in `out` and `size` at finish.
    // The buffer is released with free() once it has been copied.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    // Any component count other than 1 or 3 is taken as CMYK.
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set first. The quality
    // of 90 is forced to baseline-compatible table values.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // jpeg_simple_progression has to follow jpeg_set_defaults, which would otherwise replace the
    // scan script.
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // One interleaved scanline holds `components` bytes per pixel. For example, a 19-pixel grey
    // row is 19 bytes and a 16-pixel RGB row is 48.
    std::vector<uint8_t> row(size_t(w) * size_t(components));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < components; ++k)
                row[size_t(x) * components + k] = sample(x, y, k);
        JSAMPROW p = row.data();
        // Rows are handed to libjpeg one at a time, top row first.
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The bytes are copied into the vector before the libjpeg buffer is freed.
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A smooth pattern in the range 128 ± 90 (38 to 218), so it never needs clamping. Shifting x by 7
// per channel makes the channels differ. For example, x=0, y=0, c=0 gives sin 0 = 0, which is 128.
uint8_t wave(int x, int y, int c) {
    return static_cast<uint8_t>(128 + 90 * std::sin((x + 7 * c) * 0.2) * std::cos(y * 0.15));
}

// What libjpeg reads from a file: header facts, the comment markers and the pixels.
struct JpegFacts {
    int components = 0;
    bool progressive = false;
    bool jfif = false;
    int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
    bool adobe = false;
    int h_samp[3] = {0, 0, 0}, v_samp[3] = {0, 0, 0};
    // Stays -1 for components the file does not have. For example, a grey file leaves entries 1
    // and 2 unset.
    int quant_no[3] = {-1, -1, -1};
    int component_id[3] = {0, 0, 0};
    std::vector<uint16_t> luma_quant; // natural order
    // Holds the 16 code-length counts, without libjpeg's unused slot 0.
    std::vector<uint8_t> dc_bits;     // counts of the first DC Huffman table
    std::vector<std::string> comments;
    int width = 0, height = 0;
    // One byte per pixel for grey files and three (RGB) for all others, matching the output colour
    // space chosen in inspect.
    std::vector<uint8_t> rgb; // decoded with libjpeg's defaults
};

// Reads the header, copies the facts out of libjpeg's structures, then fully decodes the pixels.
// The file must be one libjpeg can read, since errors exit.
JpegFacts inspect(const std::vector<uint8_t>& bytes) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    // Marker saving must be requested before jpeg_read_header. The limit of 0xFFFF keeps each COM
    // marker whole, and only COM markers are kept, so marker_list holds just the comments.
    jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    JpegFacts f;
    f.components = d.num_components;
    f.progressive = d.progressive_mode;
    f.jfif = d.saw_JFIF_marker;
    f.jfif_major = d.JFIF_major_version;
    f.jfif_minor = d.JFIF_minor_version;
    f.density_unit = d.density_unit;
    f.x_density = d.X_density;
    f.y_density = d.Y_density;
    f.adobe = d.saw_Adobe_marker;
    // The fact arrays have three slots, so a four-component file records only its first three
    // components.
    for (int i = 0; i < std::min(3, d.num_components); ++i) {
        f.h_samp[i] = d.comp_info[i].h_samp_factor;
        f.v_samp[i] = d.comp_info[i].v_samp_factor;
        f.quant_no[i] = d.comp_info[i].quant_tbl_no;
        f.component_id[i] = d.comp_info[i].component_id;
    }
    // libjpeg keeps quantval in natural (row-major) order, so the copy can be compared directly
    // with quant_table_for.
    if (d.quant_tbl_ptrs[0])
        f.luma_quant.assign(d.quant_tbl_ptrs[0]->quantval, d.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    if (d.dc_huff_tbl_ptrs[0])
        f.dc_bits.assign(d.dc_huff_tbl_ptrs[0]->bits + 1, d.dc_huff_tbl_ptrs[0]->bits + 17);
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        f.comments.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
    // The output colour space must be chosen between reading the header and starting the
    // decompression. Grey stays single-channel and everything else is asked for as RGB.
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    f.width = static_cast<int>(d.output_width);
    f.height = static_cast<int>(d.output_height);
    f.rgb.resize(size_t(f.width) * f.height * d.output_components);
    while (d.output_scanline < d.output_height) {
        // output_scanline is advanced by each jpeg_read_scanlines call, so it gives the offset of
        // the next row to fill.
        JSAMPROW p = f.rgb.data() + size_t(d.output_scanline) * f.width * d.output_components;
        jpeg_read_scanlines(&d, &p, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return f;
}

// The luminance quantisation table libjpeg makes for a quality, in natural order.
std::vector<uint16_t> quant_table_for(int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    std::vector<uint16_t> table(c.quant_tbl_ptrs[0]->quantval, c.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    jpeg_destroy_compress(&c);
    return table;
}

using codectest::Encoded;
// Encodes `image` as JPEG with no alpha image.
Encoded encode(BITMAPINFO* image, const codectest::ParamList& params = {}) {
    return codectest::encode_layer(ZELFMT_JPEG, image, nullptr, params);
}

// ---- Reader ---------------------------------------------------------------------------------------------

TEST(JpegReader, GreyFilesGiveIndexImagesWithTheGreyRamp) {
    // 19 x 7 is not a multiple of 8, so partial blocks are exercised on both axes.
    const LayerDecode d = decode_layers(libjpeg_file(19, 7, 1, wave), {}, L"a.jpg");
    ASSERT_TRUE(d.ok()) << d.init << " " << d.execute;
    EXPECT_EQ(d.layers.at(0).image->bmiHeader.biBitCount, 8);
    EXPECT_EQ(d.bits, 8);
    EXPECT_EQ(d.layers.at(0).alpha, nullptr);
    // Grey files come back as indexes into a 256-entry identity ramp, so each index is the grey
    // level itself.
    ASSERT_EQ(zelDIBPaletteCount(d.layers.at(0).image.get()), 256);
    const RGBQUAD* pal = zelDIBPalette(d.layers.at(0).image.get());
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(pal[i].rgbRed == i && pal[i].rgbGreen == i && pal[i].rgbBlue == i) << i;
    // The pixels are libjpeg's own decode of the file (same settings as ours but the DCT: within a level).
    const JpegFacts plain = inspect(libjpeg_file(19, 7, 1, wave));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 19; ++x)
            ASSERT_NEAR(zel::img_y_adr(d.layers.at(0).image.get(), unsigned(y))[x],
                        plain.rgb[size_t(y) * 19 + x], 2);
}

TEST(JpegReader, ColourFilesGive24BitImagesInBlueGreenRedOrder) {
    // The left eight columns are red at 250 and the rest blue at 250.
    const auto red_left = [](int x, int, int c) -> uint8_t {
        return x < 8 ? (c == 0 ? 250 : 0) : (c == 2 ? 250 : 0);
    };
    const LayerDecode d = decode_layers(libjpeg_file(16, 8, 3, red_left), {}, L"a.jpeg");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.layers.at(0).image->bmiHeader.biBitCount, 24);
    EXPECT_EQ(d.bits, 24);
    const std::vector<uint8_t> rgba = d.layers.at(0).rgba();
    // The RGBA layout puts pixel 0's red at byte 0 and its blue at byte 2. Pixel 15, the last of
    // the top row, starts at byte 60.
    EXPECT_GT(rgba[0], 200); // red on the left
    EXPECT_LT(rgba[2], 50);
    EXPECT_GT(rgba[15 * 4 + 2], 200); // blue on the right
    EXPECT_LT(rgba[15 * 4], 50);
}

TEST(JpegReader, CmykFilesProbeAs24BitAndAreRefusedByTheDecode) {
    // The file is a four-component one. Initialisation succeeds and reports 24 bits, so the
    // refusal shows only in the execute result.
    const LayerDecode d = decode_layers(libjpeg_file(8, 8, 4, wave), {}, L"a.jpg");
    EXPECT_EQ(d.init, 0);
    EXPECT_EQ(d.bits, 24);
    EXPECT_EQ(d.execute, ZELERR_INVALID);
}

TEST(JpegReader, AFileCutInItsScanDecodesToTheFullSize) {
    const std::vector<uint8_t> whole = libjpeg_file(64, 64, 3, wave);
    const LayerDecode full = decode_layers(whole, {}, L"a.jpg");
    ASSERT_TRUE(full.ok());
    for (const bool progressive : {false, true}) {
        std::vector<uint8_t> bytes = progressive ? libjpeg_file(64, 64, 3, wave, true) : whole;
        // Keeps the first 60% of the bytes. For example, a 10000-byte file keeps 6000.
        bytes.resize(bytes.size() * 6 / 10);
        const LayerDecode cut = decode_layers(bytes, {}, L"a.jpg");
        ASSERT_TRUE(cut.ok()) << progressive << ": " << cut.init << " " << cut.execute;
        EXPECT_EQ(cut.layers.at(0).image->bmiHeader.biWidth, 64);
        EXPECT_EQ(cut.layers.at(0).image->bmiHeader.biHeight, 64);
        // The progressive case checks only the size, because a cut progressive file is missing
        // later scans that refine every row. The baseline case needs the first 8 rows (64 pixels x
        // 4 bytes x 8 = 2048 bytes) to equal the full decode, and dividing the offset by 256 bytes
        // per row names the first differing row.
        if (!progressive) { // the first rows, well before the cut, are all there
            const std::vector<uint8_t> a = cut.layers.at(0).rgba(), b = full.layers.at(0).rgba();
            const auto m = std::mismatch(a.begin(), a.end(), b.begin());
            EXPECT_GE(m.first - a.begin(), 64 * 4 * 8)
                << "first difference in row " << (m.first - a.begin()) / 256;
        }
    }
}

TEST(JpegReader, ChoosesItselfByContentAndHasNoParameters) {
    const std::vector<uint8_t> jpeg = libjpeg_file(8, 8, 3, wave);
    // The stream is owned by the release callback passed to zelDecoderInitialize, which deletes it
    // when the decoder is done.
    auto* stream = new codectest::MemoryReader{jpeg};
    ZELDECODER d = zelCreateDecoder();
    // Named .png: the PNG probe fails and probing binds the JPEG row.
    ASSERT_EQ(zelDecoderInitialize(
                  d, stream, unsigned(jpeg.size()), codectest::MemoryReader::read,
                  codectest::MemoryReader::setpos,
                  [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"x.png"),
              0);
    int format = 0;
    zelDecoderGetDocInfo(d, ZELDOCINFO_FORMAT, &format, 0);
    EXPECT_EQ(format, ZELFMT_JPEG);
    // Every type is refused, including 401, which the JPEG writer accepts in ParameterRanges.
    for (unsigned type : {201u, 401u, 501u, 12345u})
        EXPECT_EQ(zelSetDecoderParam(d, type, 1, 0), ZELERR_PARAM) << type;
    zelCloseDecoder(d);

    // Data that is no JPEG is refused by the probe like by any other, so selection goes on.
    EXPECT_EQ(decode_layers(std::vector<uint8_t>(100, 0x55), {}, L"a.jpg").init, ZELERR_INVALID);
}

// Half-way through the rows the stream starts failing, or the progress callback cancels.
TEST(JpegReader, AFailingStreamAndACancelEndTheDecodeCleanly) {
    // Pixel values that barely repeat compress poorly. This keeps the 512 x 512 file larger than
    // three reader buffers, so reads are still pending when they start failing.
    const auto noise = [](int x, int y, int c) {
        return static_cast<uint8_t>((x * 7919 + y * 104729 + c * 31) % 251);
    };
    const std::vector<uint8_t> jpeg = libjpeg_file(512, 512, 3, noise); // several buffers of the reader
    ASSERT_GT(jpeg.size(), 3u * 32768);
    for (const bool cancel : {false, true}) {
        codectest::MemoryReader stream{jpeg};
        ZELDECODER d = zelCreateDecoder();
        ASSERT_EQ(zelDecoderInitialize(d, &stream, unsigned(jpeg.size()), codectest::MemoryReader::read,
                                       codectest::MemoryReader::setpos, nullptr, L"a.jpg"),
                  0);
        // Layers are accepted and discarded; only the execute result matters here.
        zelSetDecoderLayerCallback(
            d, [](ZELLAYER*, unsigned) { return 0; }, nullptr);
        // A lambda that captures nothing can become a plain function pointer, so the cancel flag
        // reaches the callback through a static rather than a capture.
        static bool cancel_at_half;
        cancel_at_half = cancel;
        zelSetDecoderProgressCallback(
            d,
            [](long user, unsigned percent) {
                if (percent < 50)
                    return false;
                // The stream address travels as the callback's long user value. From 50% on, every
                // further read fails, and returning true asks the decoder to cancel.
                reinterpret_cast<codectest::MemoryReader*>(user)->fail_reads = true;
                return cancel_at_half;
            },
            long(&stream));
        // A cancel must win over the failing reads; with no cancel, the failed reads surface as
        // ZELERR_TRUNCATED.
        EXPECT_EQ(zelDecoderExecute(d), cancel ? ZELERR_CANCELLED : ZELERR_TRUNCATED);
        zelCloseDecoder(d);
    }
}

// ---- Writer ---------------------------------------------------------------------------------------------

TEST(JpegWriter, DefaultsAreAJfifFileOfQuality94WithTheComment) {
    const DibHandle image = picture(40, 24);
    const Encoded out = encode(image.get());
    ASSERT_EQ(out.result, 0);
    const JpegFacts f = inspect(out.bytes);
    EXPECT_EQ(f.components, 3);
    EXPECT_FALSE(f.progressive);
    EXPECT_TRUE(f.jfif);
    EXPECT_EQ(f.jfif_major, 1);
    EXPECT_EQ(f.jfif_minor, 0);
    // Density unit 0 with 1:1 density records only an aspect ratio and no physical resolution.
    EXPECT_EQ(f.density_unit, 0);
    EXPECT_EQ(f.x_density, 1);
    EXPECT_EQ(f.y_density, 1);
    EXPECT_FALSE(f.adobe);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.h_samp[i], 1);
        EXPECT_EQ(f.v_samp[i], 1);
        EXPECT_EQ(f.component_id[i], i + 1);
        // Luminance uses quantisation table 0 and both chroma components share table 1.
        EXPECT_EQ(f.quant_no[i], i == 0 ? 0 : 1);
    }
    EXPECT_EQ(f.luma_quant, quant_table_for(94));
    // Optimised Huffman coding: not the standard luminance DC table.
    const std::vector<uint8_t> standard_dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(f.dc_bits, standard_dc);
    ASSERT_EQ(f.comments.size(), 1u);
    EXPECT_EQ(f.comments[0], zel::kDefaultComment);
}

// `choice` is the value passed to the sampling parameter; `h` and `v` are the luminance factors
// the file must then carry.
struct SamplingCase {
    int choice;
    int h, v;
};

class JpegSampling : public testing::TestWithParam<SamplingCase> {};

// Each luminance sampling survives a round trip through our reader at quality 94 with a PSNR floor.
TEST_P(JpegSampling, FactorsAndRoundTrip) {
    const SamplingCase c = GetParam();
    const DibHandle image = picture(96, 64);
    const Encoded out = encode(image.get(), {{ZELENCPARAM_JPEG_SAMPLING, c.choice, 0}});
    ASSERT_EQ(out.result, 0);
    const JpegFacts f = inspect(out.bytes);
    EXPECT_EQ(f.h_samp[0], c.h);
    EXPECT_EQ(f.v_samp[0], c.v);
    // Only the horizontal factor of the second component and the vertical factor of the third are
    // checked against 1.
    EXPECT_EQ(f.h_samp[1], 1);
    EXPECT_EQ(f.v_samp[2], 1);
    const LayerDecode back = decode_layers(out.bytes, {}, L"a.jpg");
    ASSERT_TRUE(back.ok());
    // Choice 0 keeps full chroma resolution and must reach 40 dB. The subsampled choices lose
    // chroma detail, so they only need 32 dB.
    const double floor = c.choice == 0 ? 40 : 32;
    EXPECT_GE(suitetest::difference(back.layers.at(0).rgba(), codectest::to_rgba(image.get(), nullptr)).psnr,
              floor);
}

// Choices 0 to 3 give luminance factors 1x1, 2x1, 2x2 and 4x1.
INSTANTIATE_TEST_SUITE_P(Choices, JpegSampling,
                         testing::Values(SamplingCase{0, 1, 1}, SamplingCase{1, 2, 1}, SamplingCase{2, 2, 2},
                                         SamplingCase{3, 4, 1}));

TEST(JpegWriter, SmoothingActsOnlyWhenSubsampling) {
    const DibHandle image = picture(64, 48);
    const auto bytes = [&](int sampling, int smoothing) {
        const Encoded out = encode(image.get(), {{ZELENCPARAM_JPEG_QUALITY, 80, 0},
                                                 {ZELENCPARAM_JPEG_SAMPLING, sampling, 0},
                                                 {ZELENCPARAM_JPEG_SMOOTHING, smoothing, 0}});
        EXPECT_EQ(out.result, 0);
        return out.bytes;
    };
    // With choice 2 (2x2) smoothing changes the output bytes. With choice 0 (1x1) the bytes are
    // identical, whichever smoothing is set.
    EXPECT_NE(bytes(2, 1), bytes(2, 0));
    EXPECT_EQ(bytes(0, 1), bytes(0, 0));
}

TEST(JpegWriter, ProgressiveOutput) {
    const DibHandle image = picture(33, 17);
    // 33 x 17 leaves partial blocks on both axes, and inspect must still decode the full size.
    const Encoded out = encode(image.get(), {{ZELENCPARAM_JPEG_PROGRESSIVE, 1, 0}});
    ASSERT_EQ(out.result, 0);
    const JpegFacts f = inspect(out.bytes);
    EXPECT_TRUE(f.progressive);
    EXPECT_EQ(f.width, 33);
    EXPECT_EQ(f.height, 17);
}

TEST(JpegWriter, GreyOutputReadsBackAsAGreyRampImage) {
    // A pure red image is used so the expected grey level follows from the red weight alone.
    const DibHandle red = flat(16, 16, 255, 0, 0);
    const Encoded out = encode(red.get(), {{ZELENCPARAM_JPEG_GREYSCALE, 1, 0}});
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(inspect(out.bytes).components, 1);
    const LayerDecode back = decode_layers(out.bytes, {}, L"a.jpg");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.layers.at(0).image->bmiHeader.biBitCount, 8);
    const uint8_t index = zel::img_y_adr(back.layers.at(0).image.get(), 5)[5];
    EXPECT_NEAR(index, 76, 1); // 0.299 x 255, truncated
    // The palette is a ramp, so the entry at the index holds that index as its level.
    EXPECT_EQ(zelDIBPalette(back.layers.at(0).image.get())[index].rgbGreen, index);
}

TEST(JpegWriter, IndexLayersAreWrittenThroughTheirPalette) {
    // An 8-bit image with two palette entries, every pixel set to index 1.
    DibHandle image(zelDIBAlloc(16, 16, 8, 2));
    zelDIBPalette(image.get())[1] = RGBQUAD{200, 100, 20, 0}; // blue 200, green 100, red 20
    std::memset(zelDIBBits(image.get()), 1, 16 * 16);
    const Encoded out = encode(image.get());
    ASSERT_EQ(out.result, 0);
    const JpegFacts f = inspect(out.bytes);
    // inspect decodes to RGB, so bytes 0 to 2 are the first pixel's red, green and blue taken
    // through the palette.
    EXPECT_NEAR(f.rgb[0], 20, 2);
    EXPECT_NEAR(f.rgb[1], 100, 2);
    EXPECT_NEAR(f.rgb[2], 200, 2);
}

TEST(JpegWriter, CommentParameter) {
    const DibHandle image = flat(8, 8, 1, 2, 3);
    // The comment text is passed as a pointer in the `a` value of the parameter.
    const char* text = "made by a test";
    EXPECT_EQ(inspect(encode(image.get(), {{ZELENCPARAM_JPEG_COMMENT, long(text), 0}}).bytes).comments,
              std::vector<std::string>{text});
    // An empty string and a null pointer both leave the file with no comment marker.
    EXPECT_TRUE(
        inspect(encode(image.get(), {{ZELENCPARAM_JPEG_COMMENT, long(""), 0}}).bytes).comments.empty());
    EXPECT_TRUE(inspect(encode(image.get(), {{ZELENCPARAM_JPEG_COMMENT, 0, 0}}).bytes).comments.empty());
    const std::string long_text(300, 'x');
    // A 300-character comment is cut to 255 characters in a single marker.
    const auto comments =
        inspect(encode(image.get(), {{ZELENCPARAM_JPEG_COMMENT, long(long_text.c_str()), 0}}).bytes).comments;
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0].size(), 255u);
}

// Only the parameter calls are made; the encoder is closed without executing.
TEST(JpegWriter, ParameterRanges) {
    ZELENCODER e = zelCreateEncoder(ZELFMT_JPEG);
    codectest::MemoryWriter stream;
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"x"),
              0);
    struct Case {
        unsigned type;
        long a;
        int result;
    };
    // Type 401 accepts 1 and 100 but rejects 0 and 101. Type 402 accepts 3 but rejects -1 and 4.
    // Types 403, 404 and 406 accept the values shown, while 400, 407 and 201 are not parameters of
    // this writer.
    for (const Case& c : {Case{401, 0, ZELERR_BADARG}, Case{401, 101, ZELERR_BADARG}, Case{401, 1, 0},
                          Case{401, 100, 0}, Case{402, -1, ZELERR_BADARG}, Case{402, 4, ZELERR_BADARG},
                          Case{402, 3, 0}, Case{403, 7, 0}, Case{404, 0, 0}, Case{406, 0, 0},
                          Case{400, 0, ZELERR_PARAM}, Case{407, 0, ZELERR_PARAM}, Case{201, 0, ZELERR_PARAM}})
        EXPECT_EQ(zelSetEncoderParam(e, c.type, c.a, 0), c.result) << c.type << " " << c.a;
    zelCloseEncoder(e);
}

TEST(JpegWriter, AFailedWriteIs106) {
    // A 512 x 512 image makes output large enough that the encoder has to write.
    const DibHandle image = picture(512, 512);
    struct Source {
        BITMAPINFO* image;
        static int callback(ZELLAYER* layer, unsigned index) {
            // The image is set for any index, but only index 0 reports a layer; later indexes
            // return ZELERR_NOLAYER.
            layer->image = static_cast<Source*>(layer->user)->image;
            return index == 0 ? 0 : ZELERR_NOLAYER;
        }
    } source{image.get()};
    codectest::MemoryWriter stream;
    // The writer is set to fail from write 0 onward, and the encode is expected to end with
    // ZELERR_WRITE.
    stream.fail_from_write = 0;
    ZELENCODER e = zelCreateEncoder(ZELFMT_JPEG);
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"x"),
              0);
    zelSetEncoderLayerCallback(e, Source::callback, &source);
    EXPECT_EQ(zelEncoderExecute(e), ZELERR_WRITE);
    zelCloseEncoder(e);
}

} // namespace

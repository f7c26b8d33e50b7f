// The PVR and PKM readers and writers against a recording stand-in for the texture library: what they
// hand to it, how they treat its answers, their parameters, and what reaches the output.
#include "pvr_fake.h"
#include "pvr_test_util.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/encoder_formats.h"
#include "texkit/pvr_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using pvrtest::decode;
using pvrtest::encode;
using pvrtest::EncoderParams;
using pvrtest::Layer;

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// A 3 x 2 24-bit layer (rows of 9 bytes, so the stored rows carry padding) and, with alpha, 6 alphas.
Layer small_rgb(bool with_alpha) {
    // Pixels run row by row; the writer hands each colour reversed plus alpha, so {10, 20, 30}
    // becomes 30 20 10 255.
    return pvrtest::rgb_layer(3, 2,
                              {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
                              with_alpha ? Bytes{0, 64, 128, 192, 254, 255} : Bytes{});
}

// A 3 x 2 8-bit layer over four colours; with alpha, one alpha per index.
Layer small_index(bool with_alpha) {
    // Indices 2 0 3 1 1 0 pick a colour per pixel; with alpha the first pixel, index 2, gets 200,
    // as the last BGRA case expects.
    return pvrtest::index_layer(3, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}, {2, 0, 3, 1, 1, 0},
                                with_alpha ? Bytes{0, 100, 200, 255} : Bytes{});
}

// The option record's fields by name, for the expectation tables.
enum Field {
    // Used as indexes into the vectors returned by pvrfake::fields and default_fields.
    kFormat,
    kUseMipmaps,
    kGenMipmap,
    kFlip,
    kEtc2Quality,
    kV3Header,
    kOptimize,
    kFilter,
    kEdge,
    kSelect
};

// Fills an option record with zelpvr06, the first call the writer makes, and flattens it, so each
// case states only the fields it changes.
std::vector<int32_t> default_fields() {
    ZELPVR_ENCODE_OPTION o;
    zelpvr06(&o);
    return pvrfake::fields(o);
}

// ---- PVR writer -----------------------------------------------------------------------------------------

struct BgraCase {
    const char* what;
    Layer (*layer)(bool);
    bool alpha;
    // Expected bytes handed to the library, four per pixel in row order, without the stored rows'
    // padding: 24 for a 3 x 2 layer.
    Bytes bgra;
};

// gtest calls PrintTo to name a parameter in its output, so a failing case shows its description.
void PrintTo(const BgraCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrWriterBgra : public testing::TestWithParam<BgraCase> {};

TEST_P(PvrWriterBgra, HandsTheLayerAsBgraWithOneLevelAndWritesTheFileImage) {
    const BgraCase& c = GetParam();
    // The checks below read the calls and arguments recorded through fake.
    pvrfake::Scope fake;
    const Layer layer = c.layer(c.alpha);
    const auto run = encode(ZELFMT_PVR, layer);
    ASSERT_EQ(run.result, 0);
    // Exactly zelpvr06, zelpvr07 and zelpvr08, in that order and each once.
    EXPECT_EQ(fake->calls, (Strings{"06", "07", "08"}));
    ASSERT_EQ(fake->encodes.size(), 1u);
    const pvrfake::Encode& call = fake->encodes[0];
    EXPECT_EQ(call.bgra, c.bgra);
    EXPECT_EQ(call.width, 3u);
    EXPECT_EQ(call.height, 2u);
    EXPECT_EQ(call.levels, 1u);
    EXPECT_EQ(fake->encoded_sizes[0].levels, 1u);
    EXPECT_EQ(fake->encoded_sizes[0].width, 3u);
    // The output is exactly the file image, as long as the library announced.
    const size_t size = zelpvr07(3, 2, 1, &call.option);
    EXPECT_EQ(call.out_size, size);
    Bytes expected(size);
    // The output must be the library's file image, byte i equal to i % 253, at the announced
    // length and without additions.
    for (size_t i = 0; i < size; ++i)
        expected[i] = static_cast<uint8_t>(i % 253);
    EXPECT_EQ(run.bytes, expected);
}

// Without alpha every fourth byte is 255; with alpha it comes from the alpha image or, for indexed
// layers, from the pixel's index.
INSTANTIATE_TEST_SUITE_P(
    Layers, PvrWriterBgra,
    testing::Values(
        BgraCase{"24-bit without alpha: alpha 255", small_rgb, false, {30, 20, 10, 255, 60, 50, 40, 255,
                                                                       90, 80, 70, 255, 3,  2,  1,  255,
                                                                       6,  5,  4,  255, 9,  8,  7,  255}},
        BgraCase{"24-bit with alpha: from the alpha image",
                 small_rgb,
                 true,
                 {30, 20, 10, 0, 60, 50, 40, 64, 90, 80, 70, 128, 3, 2, 1, 192, 6, 5, 4, 254, 9, 8, 7, 255}},
        BgraCase{"8-bit without alpha: palette colours, alpha 255",
                 small_index,
                 false,
                 {9, 8, 7, 255, 3, 2, 1, 255, 12, 11, 10, 255, 6, 5, 4, 255, 6, 5, 4, 255, 3, 2, 1, 255}},
        BgraCase{"8-bit with alpha: each pixel's alpha from its index",
                 small_index,
                 true,
                 {9, 8, 7, 200, 3, 2, 1, 0, 12, 11, 10, 255, 6, 5, 4, 100, 6, 5, 4, 100, 3, 2, 1, 0}}));

TEST(PvrWriter, ConverterParametersReachTheOptionRecord) {
    pvrfake::Scope fake;
    const Layer layer = small_rgb(true);
    // What the converter passes: PVRTC 4 bpp in a version 3 header, flipped, optimiser at level 4, edge
    // mode 2 with pre-filter 3.
    const auto run = encode(ZELFMT_PVR, layer, {{501, 1, 1}, {503, 1, 0}, {505, 1, 4}, {506, 2, 3}});
    ASSERT_EQ(run.result, 0);
    // 501 (1, 1) sets format 1 with a version 3 header, 503 flips, 505 (1, 4) sets optimise and
    // filter, 506 (2, 3) edge and select; every other field keeps its default.
    auto expected = default_fields();
    expected[kFormat] = 1, expected[kV3Header] = 1, expected[kFlip] = 1, expected[kOptimize] = 1,
    expected[kFilter] = 4, expected[kEdge] = 2, expected[kSelect] = 3;
    ASSERT_EQ(fake->encodes.size(), 1u);
    EXPECT_EQ(pvrfake::fields(fake->encodes[0].option), expected);
    EXPECT_EQ(pvrfake::fields(fake->encoded_sizes[0].option), expected);
    // The writer sets callback and user_data in the record itself, even without a caller progress
    // plan.
    EXPECT_NE(fake->encodes[0].option.callback, nullptr);
    EXPECT_NE(fake->encodes[0].option.user_data, nullptr);
}

struct ParamCase {
    const char* what;
    unsigned type;
    long a, b;
    int result;
    std::vector<std::pair<Field, int32_t>> stored; // fields that differ from the defaults afterwards
};

void PrintTo(const ParamCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrWriterParams : public testing::TestWithParam<ParamCase> {};

TEST_P(PvrWriterParams, ValidatedAndStoredFieldByField) {
    const ParamCase& c = GetParam();
    pvrfake::Scope fake;
    const Layer layer = small_rgb(false);
    codectest::MemoryWriter stream;
    ZELENCODER e = zelCreateEncoder(ZELFMT_PVR);
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"out"),
              0);
    // The setter's answer is checked here; the execute below shows what the call stored, even when
    // it failed.
    EXPECT_EQ(zelSetEncoderParam(e, c.type, c.a, c.b), c.result);
    // The option record as execute hands it to the library shows what was stored.
    struct Source {
        static int callback(ZELLAYER* record, unsigned index) {
            // Only index 0 yields a layer; any later index ends the sequence with ZELERR_NOLAYER.
            if (index != 0)
                return ZELERR_NOLAYER;
            // user is the Layer given to zelSetEncoderLayerCallback; the record borrows its image,
            // which outlives execute.
            record->image = static_cast<const Layer*>(record->user)->image.get();
            return 0;
        }
    };
    // The callback API takes a non-const pointer, but Source only reads the layer.
    zelSetEncoderLayerCallback(e, Source::callback, const_cast<Layer*>(&layer));
    zelEncoderExecute(e);
    zelCloseEncoder(e);
    auto expected = default_fields();
    for (const auto& [field, value] : c.stored)
        expected[field] = value;
    ASSERT_EQ(fake->encoded_sizes.size(), 1u);
    // Exactly one size query happens in every case, failed setters included, and its option shows
    // the stored fields.
    EXPECT_EQ(pvrfake::fields(fake->encoded_sizes[0].option), expected);
}

// A partly valid pair stores a before b is checked; ETC2 formats 6 and 8 in a legacy header store
// both values and still fail with 107; types outside 501..506, including the PKM type 601, give
// 108.
INSTANTIATE_TEST_SUITE_P(
    Cases, PvrWriterParams,
    testing::Values(
        ParamCase{"501 (1, 1)", 501, 1, 1, 0, {{kV3Header, 1}}},
        ParamCase{"501 (8, 1)", 501, 8, 1, 0, {{kFormat, 8}, {kV3Header, 1}}},
        ParamCase{"501 (0, 0)", 501, 0, 0, 0, {{kFormat, 0}}},
        ParamCase{"501 (9, 1): a out of range, nothing stored", 501, 9, 1, 107, {}},
        ParamCase{"501 (-1, 1): a out of range, nothing stored", 501, -1, 1, 107, {}},
        ParamCase{"501 (2, 2): b out of range, a kept", 501, 2, 2, 107, {{kFormat, 2}}},
        ParamCase{"501 (6, 0): ETC2 in a legacy header, both kept", 501, 6, 0, 107, {{kFormat, 6}}},
        ParamCase{"501 (8, 0): ETC2 in a legacy header, both kept", 501, 8, 0, 107, {{kFormat, 8}}},
        ParamCase{"502 (1, 1)", 502, 1, 1, 0, {{kUseMipmaps, 1}, {kGenMipmap, 1}}},
        ParamCase{"502 (1, 2): b out of range, a kept", 502, 1, 2, 107, {{kUseMipmaps, 1}}},
        ParamCase{"502 (2, 0)", 502, 2, 0, 107, {}},
        ParamCase{"503 (1, 7): b is not read", 503, 1, 7, 0, {{kFlip, 1}}},
        ParamCase{"503 (2, 0)", 503, 2, 0, 107, {}}, ParamCase{"504 (3)", 504, 3, 0, 0, {{kEtc2Quality, 3}}},
        ParamCase{"504 (4)", 504, 4, 0, 107, {}}, ParamCase{"504 (-1)", 504, -1, 0, 107, {}},
        ParamCase{"505 (1, 5)", 505, 1, 5, 0, {{kOptimize, 1}, {kFilter, 5}}},
        ParamCase{"505 (1, 6): b out of range, a kept", 505, 1, 6, 107, {{kOptimize, 1}}},
        ParamCase{"505 (2, 0)", 505, 2, 0, 107, {}},
        ParamCase{"506 (2, 4)", 506, 2, 4, 0, {{kEdge, 2}, {kSelect, 4}}},
        ParamCase{"506 (1, 5): b out of range, a kept", 506, 1, 5, 107, {{kEdge, 1}}},
        ParamCase{"506 (3, 0)", 506, 3, 0, 107, {}},
        ParamCase{"500: not a PVR parameter", 500, 0, 0, 108, {}},
        ParamCase{"507: not a PVR parameter", 507, 0, 0, 108, {}},
        ParamCase{"601: a PKM parameter", 601, 0, 0, 108, {}}));

struct FailureCase {
    const char* what;
    void (*set)(pvrfake::Library&);
    int result;
    Strings calls; // after initialisation
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrWriterFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(PvrWriterFailures, ReportedAndNothingWritten) {
    const FailureCase& c = GetParam();
    pvrfake::Scope fake;
    c.set(*fake);
    const Layer layer = small_rgb(true);
    const auto run = encode(ZELFMT_PVR, layer, {{501, 1, 1}});
    // When initialisation already fails, its code is compared instead of the execute result.
    EXPECT_EQ(run.init == 0 ? run.result : run.init, c.result);
    EXPECT_TRUE(run.bytes.empty());
    if (run.init == 0) {
        // The first recorded call, made at initialisation, is skipped, so c.calls lists only the
        // later ones.
        EXPECT_EQ(Strings(fake->calls.begin() + 1, fake->calls.end()), c.calls);
    }
}

// A size of 0 or of 1 << 31 stops before encode; encode answers give 101 for no memory and 104
// otherwise; failed option defaults pass the library's own reason on.
INSTANTIATE_TEST_SUITE_P(
    Cases, PvrWriterFailures,
    testing::Values(
        FailureCase{"size 0: not supported", [](pvrfake::Library& l) { l.encoded_size = 0; }, 104, {"07"}},
        FailureCase{"size beyond what the writer takes at once",
                    [](pvrfake::Library& l) { l.encoded_size = size_t{1} << 31; },
                    104,
                    {"07"}},
        FailureCase{
            "encode fails", [](pvrfake::Library& l) { l.encode_result = ZELPVR_FAILED; }, 104, {"07", "08"}},
        FailureCase{"encode without memory",
                    [](pvrfake::Library& l) { l.encode_result = ZELPVR_NO_MEMORY; },
                    101,
                    {"07", "08"}},
        FailureCase{"encode refuses its arguments",
                    [](pvrfake::Library& l) { l.encode_result = ZELPVR_BAD_ARGUMENT; },
                    104,
                    {"07", "08"}},
        // No rule fixes a code for the option defaults: the library's reason comes through.
        FailureCase{"no option defaults: set-up refused",
                    [](pvrfake::Library& l) { l.defaults_result = ZELPVR_BAD_ARGUMENT; },
                    107,
                    {}},
        FailureCase{"no memory for the option defaults",
                    [](pvrfake::Library& l) { l.defaults_result = ZELPVR_NO_MEMORY; },
                    101,
                    {}}));

TEST(PvrWriter, WriteFailureIsReported) {
    pvrfake::Scope fake;
    const Layer layer = small_rgb(false);
    codectest::MemoryWriter stream;
    // Set so that the stream's writes fail; execute must return a nonzero result.
    stream.fail_from_write = 0;
    ZELENCODER e = zelCreateEncoder(ZELFMT_PVR);
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"out"),
              0);
    struct Source {
        static int callback(ZELLAYER* record, unsigned index) {
            record->image = static_cast<const Layer*>(record->user)->image.get();
            // The image is set before the index is checked, but only index 0 counts as a layer.
            return index == 0 ? 0 : ZELERR_NOLAYER;
        }
    };
    zelSetEncoderLayerCallback(e, Source::callback, const_cast<Layer*>(&layer));
    EXPECT_NE(zelEncoderExecute(e), 0);
    zelCloseEncoder(e);
}

struct ProgressCase {
    const char* what;
    std::vector<int32_t> library_reports;
    pvrtest::ProgressPlan plan;
    int result;
    std::vector<int32_t> answers;   // what disp_progress answered the library
    std::vector<unsigned> reported; // what the encoder's callback saw
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrWriterProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(PvrWriterProgress, ReportsThroughTheEncoderAndTurnsEveryRaiseIntoACancel) {
    const ProgressCase& c = GetParam();
    pvrfake::Scope fake;
    // Progress values the library sends, in order, to the writer's callback during encode.
    fake->progress = c.library_reports;
    const Layer layer = small_rgb(false);
    // The plan decides when the encoder's own progress callback cancels or raises.
    const auto run = encode(ZELFMT_PVR, layer, {}, c.plan);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(fake->callback_answers, c.answers);
    EXPECT_EQ(run.reported, c.reported);
    // Bytes are checked only on failure; a cancelled or raised encode writes nothing.
    if (c.result != 0) {
        EXPECT_TRUE(run.bytes.empty());
    }
}

// The encoder reports 0 before the writer runs and 100 after it; the library's reports come between.
INSTANTIATE_TEST_SUITE_P(
    Cases, PvrWriterProgress,
    testing::Values(
        ProgressCase{"reports pass through, repeats dropped",
                     {0, 20, 20, 90},
                     {},
                     0,
                     {0, 0, 0, 0},
                     {0, 0, 20, 90, 100}},
        ProgressCase{"the encoder's callback cancels at 50",
                     {0, 20, 50, 90},
                     {4, false},
                     104,
                     {0, 0, 1},
                     {0, 0, 20, 50, 100}},
        ProgressCase{
            "the encoder's callback raises at 20", {0, 20, 50}, {3, true}, 104, {0, 1}, {0, 0, 20, 100}},
        ProgressCase{
            "percentages outside 0..100 are not reported", {-5, 150, 30}, {}, 0, {0, 0, 0}, {0, 30, 100}}));

TEST(PvrWriter, ASecondExecuteFindsNoParameters) {
    pvrfake::Scope fake;
    const Layer layer = small_rgb(false);
    codectest::MemoryWriter stream;
    ZELENCODER e = zelCreateEncoder(ZELFMT_PVR);
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"out"),
              0);
    struct Source {
        static int callback(ZELLAYER* record, unsigned index) {
            record->image = static_cast<const Layer*>(record->user)->image.get();
            return index == 0 ? 0 : ZELERR_NOLAYER;
        }
    };
    zelSetEncoderLayerCallback(e, Source::callback, const_cast<Layer*>(&layer));
    ASSERT_EQ(zelEncoderExecute(e), 0);
    // Once executed, the encoder no longer accepts parameters (108), and a second execute fails
    // with 102.
    EXPECT_EQ(zelSetEncoderParam(e, 501, 1, 1), 108);
    EXPECT_EQ(zelEncoderExecute(e), 102);
    zelCloseEncoder(e);
}

// ---- Parameter functions bound to another format, or without set-up --------------------------------------

TEST(ParameterFunctions, AnswerNotAcceptedOutsideTheirFormat) {
    using SetEnc = int (*)(ZELENCODER_IMPL*, unsigned, long, long);
    using SetDec = int (*)(ZELDECODER_IMPL*, unsigned, long, long);
    // Each setter gets a type of its own format and must still answer 108 on null, on an encoder
    // of another format and on one not yet initialised.
    const std::pair<SetEnc, unsigned> writers[] = {{zel::zelenc_setparam_pvr, 501},
                                                   {zel::zelenc_setparam_pkm, 601}};
    // 601 is a type the PVR reader accepts once bound, and the PKM reader accepts any type once
    // bound, so 108 here comes from the binding alone.
    const std::pair<SetDec, unsigned> readers[] = {{zel::zeldec_setparam_pvr, 601},
                                                   {zel::zeldec_setparam_pkm, 1000}};

    codectest::MemoryWriter stream;
    ZELENCODER png_encoder = zelCreateEncoder(ZELFMT_PNG);
    ASSERT_EQ(zelEncoderInitialize(png_encoder, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"out"),
              0);
    ZELENCODER fresh = zelCreateEncoder(ZELFMT_PVR);
    for (const auto& [set, type] : writers) {
        EXPECT_EQ(set(nullptr, type, 0, 1), 108);
        EXPECT_EQ(set(png_encoder, type, 0, 1), 108);
        EXPECT_EQ(set(fresh, type, 0, 1), 108); // before set-up
    }
    // The public entry point gives the same answer for the uninitialised PVR encoder.
    EXPECT_EQ(zelSetEncoderParam(fresh, 501, 1, 1), 108);

    codectest::MemoryReader input;
    // A version 10 PKM file for a 4 x 4 texture with 8 bytes of block data, enough to initialise a
    // PKM decoder.
    input.bytes = pvrtest::pkm_file("PKM ", "10", 0, 4, 4, 4, 4, 8);
    ZELDECODER pkm_decoder = zelCreateDecoder();
    ASSERT_EQ(zelDecoderInitialize(pkm_decoder, &input, static_cast<unsigned>(input.bytes.size()),
                                   codectest::MemoryReader::read, codectest::MemoryReader::setpos, nullptr,
                                   L"x.pkm"),
              0);
    ZELDECODER unbound = zelCreateDecoder();
    for (const auto& [set, type] : readers) {
        EXPECT_EQ(set(nullptr, type, 0, 0), 108);
        EXPECT_EQ(set(unbound, type, 0, 0), 108);
    }
    // The PVR reader's setter refuses a decoder bound to PKM, even for its own type 601.
    EXPECT_EQ(zel::zeldec_setparam_pvr(pkm_decoder, 601, 0, 0), 108);
    // The PKM reader takes any parameter once bound.
    EXPECT_EQ(zelSetDecoderParam(pkm_decoder, 601, 0, 0), 0);
    EXPECT_EQ(zelSetDecoderParam(pkm_decoder, 4711, -3, 9), 0);
    zelCloseDecoder(pkm_decoder);
    zelCloseDecoder(unbound);
    zelCloseEncoder(fresh);
    zelCloseEncoder(png_encoder);
}

// ---- PKM writer -----------------------------------------------------------------------------------------

// A file image as the library would give it: a version 3 header with its metadata size and the metadata,
// or a legacy header whose word at 48 (the surface count) holds the same number, which is no size there;
// then the block data (byte i = 100 + i).
Bytes file_image(bool v3, uint32_t metadata, size_t blocks) {
    texkit::PvrHeader header;
    header.container = v3 ? texkit::PvrContainer::Version3 : texkit::PvrContainer::Legacy;
    (v3 ? header.metadata_size : header.surfaces) = metadata;
    Bytes out(texkit::kPvrHeaderSize);
    texkit::write_pvr_header(header, out.data());
    if (v3)
        out.insert(out.end(), metadata, 0xDD);
    // Block bytes count up from 100 as uint8_t, so 40 blocks run from 100 to 139.
    for (size_t i = 0; i < blocks; ++i)
        out.push_back(static_cast<uint8_t>(100 + i));
    return out;
}

struct PkmCase {
    long format; // parameter 601
    // The library format the writer must put in the option record for this 601 value.
    int32_t code;
    int32_t v3_header;
    const char* version;
    // Expected value of the PKM header's 16-bit data type, written at bytes 6 and 7.
    uint8_t data_type;
};

void PrintTo(const PkmCase& c, std::ostream* os) {
    *os << "601 = " << c.format;
}

class PkmWriter : public testing::TestWithParam<PkmCase> {};

TEST_P(PkmWriter, WritesTheHeaderAndTheBlockDataBehindTheLibraryHeader) {
    const PkmCase& c = GetParam();
    pvrfake::Scope fake;
    // 52 header bytes, 15 metadata bytes for version 3, and 40 block bytes; the library returns
    // this image and announces its exact size.
    const Bytes image = file_image(c.v3_header, 15, 40);
    fake->file_image = image;
    fake->encoded_size = image.size();
    // A 30 x 18 picture, which the PKM header below rounds up to an extended size of 32 x 20.
    const Layer layer = pvrtest::picture(30, 18, false);
    // 601 picks the format and 602 the ETC2 quality; the quality shows up as etc2_quality 3.
    const auto run = encode(ZELFMT_PKM, layer, {{601, c.format, 0}, {602, 3, 0}});
    ASSERT_EQ(run.result, 0);
    ASSERT_EQ(fake->encodes.size(), 1u);
    const auto& option = fake->encodes[0].option;
    EXPECT_EQ(option.format, c.code);
    EXPECT_EQ(option.v3_header, c.v3_header);
    EXPECT_EQ(option.etc2_quality, 3);
    EXPECT_NE(option.callback, nullptr);
    EXPECT_EQ(fake->encodes[0].levels, 1u);
    EXPECT_EQ(fake->encodes[0].bgra.size(), 30u * 18 * 4);

    // The 16-byte PKM header: "PKM ", two version characters, then the 16-bit big-endian data
    // type, extended width and height, and the original width and height.
    Bytes expected = {'P',
                      'K',
                      'M',
                      ' ',
                      static_cast<uint8_t>(c.version[0]),
                      static_cast<uint8_t>(c.version[1]),
                      0,
                      c.data_type,
                      0,
                      32,
                      0,
                      20,
                      0,
                      30,
                      0,
                      18};
    // The library's 52-byte header, and for version 3 its 15 metadata bytes, are skipped, so only
    // the block bytes follow the PKM header.
    const size_t start = c.v3_header ? 52 + 15 : 52;
    for (size_t i = start; i < image.size(); ++i)
        expected.push_back(image[i]);
    EXPECT_EQ(run.bytes, expected);
}

// Only ETC1 keeps a legacy header and PKM version 10; the ETC2 formats use version 3 headers and
// PKM version 20.
INSTANTIATE_TEST_SUITE_P(Formats, PkmWriter,
                         testing::Values(PkmCase{0, ZELPVR_FORMAT_ETC1, 0, "10", 0},
                                         PkmCase{1, ZELPVR_FORMAT_ETC2_RGB, 1, "20", 1},
                                         PkmCase{2, ZELPVR_FORMAT_ETC2_RGBA, 1, "20", 3},
                                         PkmCase{3, ZELPVR_FORMAT_ETC2_RGB_A1, 1, "20", 4}));

TEST(PkmWriter, DefaultsAreEtc1InALegacyHeaderAtQualityOne) {
    pvrfake::Scope fake;
    // A nonzero size lets the writer reach encode; only the recorded option is checked.
    fake->encoded_size = 60;
    const Layer layer = small_rgb(false);
    ASSERT_EQ(encode(ZELFMT_PKM, layer).result, 0);
    ASSERT_EQ(fake->encodes.size(), 1u);
    EXPECT_EQ(fake->encodes[0].option.format, ZELPVR_FORMAT_ETC1);
    EXPECT_EQ(fake->encodes[0].option.v3_header, 0);
    EXPECT_EQ(fake->encodes[0].option.etc2_quality, 1);
}

TEST(PkmWriter, FileImageWithoutBlockDataIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        long format;
        Bytes image;
    };
    // A bare legacy header and a version 3 header with 15 metadata bytes both carry no block data,
    // and each gives 102 with no output.
    for (const Case& c : {Case{0, file_image(false, 0, 0)}, Case{1, file_image(true, 15, 0)}}) {
        pvrfake::Scope fake;
        fake->file_image = c.image;
        fake->encoded_size = c.image.size();
        const Layer layer = small_rgb(false);
        const auto run = encode(ZELFMT_PKM, layer, {{601, c.format, 0}});
        EXPECT_EQ(run.result, 102) << c.format;
        EXPECT_TRUE(run.bytes.empty()) << c.format;
    }
}

TEST(PkmWriter, FailedEncodeWritesNothing) {
    for (const int answer : {ZELPVR_FAILED, ZELPVR_NO_MEMORY, ZELPVR_BAD_ARGUMENT}) {
        pvrfake::Scope fake;
        fake->encoded_size = 100;
        fake->encode_result = answer;
        const Layer layer = small_rgb(false);
        const auto run = encode(ZELFMT_PKM, layer);
        // No memory gives 101 and every other encode failure 104, as in the PVR writer.
        EXPECT_EQ(run.result, answer == ZELPVR_NO_MEMORY ? 101 : 104) << answer;
        EXPECT_TRUE(run.bytes.empty()) << answer;
    }
}

TEST(PkmWriter, Parameters) {
    struct Case {
        unsigned type;
        long a;
        int result;
    };
    // 601 and 602 each take 0..3; 600, 603 and the PVR type 501 give 108. b is 99 throughout and
    // decides no case.
    const Case cases[] = {{601, 0, 0}, {601, 3, 0},   {601, 4, 107}, {601, -1, 107}, {602, 0, 0},
                          {602, 3, 0}, {602, 4, 107}, {600, 0, 108}, {603, 0, 108},  {501, 1, 108}};
    codectest::MemoryWriter stream;
    ZELENCODER e = zelCreateEncoder(ZELFMT_PKM);
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                   codectest::MemoryWriter::setpos, nullptr, L"out"),
              0);
    for (const Case& c : cases)
        EXPECT_EQ(zelSetEncoderParam(e, c.type, c.a, 99), c.result) << c.type << " " << c.a;
    zelCloseEncoder(e);
}

// ---- PVR reader -----------------------------------------------------------------------------------------

Bytes bytes_of(size_t n) {
    // Byte i is i * 7 modulo 256, so slices of the file are easy to tell apart.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

struct ProbeCase {
    const char* what;
    size_t bytes;
    unsigned claimed; // stream size told to the decoder, 0: the byte count
    void (*set)(pvrfake::Library&);
    int code;
    bool queried; // zelpvr03 was asked
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.what;
}

class PvrReaderProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(PvrReaderProbe, SizeAndHeaderChecks) {
    const ProbeCase& c = GetParam();
    pvrfake::Scope fake;
    if (c.set)
        c.set(*fake);
    const Bytes file = bytes_of(c.bytes);
    EXPECT_EQ(codectest::probe_raised(zel::zel_decode_pvr, file, c.claimed), c.code);
    ASSERT_EQ(fake->header_queries.size(), c.queried ? 1u : 0u);
    if (c.queried) {
        // The header query receives exactly the first 52 bytes of the file.
        EXPECT_EQ(fake->header_queries[0].bytes, Bytes(file.begin(), file.begin() + 52));
    }
}

// A file must exceed 52 bytes and be at most 104857600 by its stated size before the header is
// queried; widths and heights of 1..4096 and up to 12 levels pass, and anything else gives 103.
INSTANTIATE_TEST_SUITE_P(
    Cases, PvrReaderProbe,
    testing::Values(ProbeCase{"52 bytes: refused before the header query", 52, 0, nullptr, 102, false},
                    ProbeCase{"53 bytes: the header query decides", 53, 0, nullptr, 0, true},
                    ProbeCase{"100 MiB", 60, 104857600, nullptr, 0, true},
                    ProbeCase{"above 100 MiB", 60, 104857601, nullptr, 102, false},
                    ProbeCase{"header refused", 60, 0,
                              [](pvrfake::Library& l) { l.header_result = ZELPVR_BAD_HEADER; }, 102, true},
                    ProbeCase{"width 4097", 60, 0, [](pvrfake::Library& l) { l.width = 4097; }, 103, true},
                    ProbeCase{"height 4097", 60, 0, [](pvrfake::Library& l) { l.height = 4097; }, 103, true},
                    ProbeCase{"width 0", 60, 0, [](pvrfake::Library& l) { l.width = 0; }, 103, true},
                    ProbeCase{"4096 x 4096 with 12 levels", 60, 0,
                              [](pvrfake::Library& l) { l.width = l.height = 4096, l.levels = 12; }, 0, true},
                    ProbeCase{"13 levels", 60, 0, [](pvrfake::Library& l) { l.levels = 13; }, 103, true}));

TEST(PvrReader, DeliversTheFirstLevelWithAnAlphaImage) {
    pvrfake::Scope fake;
    // A 5 x 3 texture with 3 levels; only its first level becomes the layer.
    fake->width = 5, fake->height = 3, fake->levels = 3;
    const Bytes file = bytes_of(200);
    const auto d = decode(file, L"x.pvr");
    ASSERT_EQ(d.init, 0);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.layers, 1);
    EXPECT_EQ(d.width, 5);
    EXPECT_EQ(d.height, 3);
    ASSERT_NE(d.alpha, nullptr);
    EXPECT_EQ(d.image->bmiHeader.biBitCount, 24);
    // The library sizes and decodes the whole chain; the layer is its first level.
    ASSERT_EQ(fake->decodes.size(), 1u);
    EXPECT_EQ(fake->decodes[0].file, file);
    // The output buffer is sized with zelpvr04 for all 3 levels, not just the first.
    EXPECT_EQ(fake->decodes[0].out_size, zelpvr04(5, 3, 3));
    EXPECT_EQ(fake->size_queries.back().levels, 3u);
    Bytes expected;
    // Decoded byte j is j % 251, and each pixel's first and third bytes swap on delivery, so
    // stored 0 1 2 3 becomes RGBA 2 1 0 3.
    for (size_t i = 0; i < 15; ++i)
        expected.insert(expected.end(),
                        {static_cast<uint8_t>((4 * i + 2) % 251), static_cast<uint8_t>((4 * i + 1) % 251),
                         static_cast<uint8_t>(4 * i % 251), static_cast<uint8_t>((4 * i + 3) % 251)});
    EXPECT_EQ(d.rgba(), expected);
    // This exact sequence, with 100 reported twice, is what the reader must produce.
    EXPECT_EQ(d.reported, (std::vector<unsigned>{0, 10, 20, 90, 100, 100}));
}

struct DecodeFailure {
    const char* what;
    void (*set)(pvrfake::Library&);
    unsigned claimed;
    int result;
};

void PrintTo(const DecodeFailure& c, std::ostream* os) {
    *os << c.what;
}

class PvrReaderFailures : public testing::TestWithParam<DecodeFailure> {};

TEST_P(PvrReaderFailures, ExecuteReportsThem) {
    const DecodeFailure& c = GetParam();
    pvrfake::Scope fake;
    c.set(*fake);
    const auto d = decode(bytes_of(100), L"x.pvr", c.claimed);
    ASSERT_EQ(d.init, 0);
    EXPECT_EQ(d.execute, c.result);
    EXPECT_EQ(d.layers, 0);
}

// Decode failures give 103 except no memory (101); a decoded size of 0 or one byte short of the
// first level also gives 103; a stream announced as 101 bytes that holds 100 gives 105.
INSTANTIATE_TEST_SUITE_P(
    Cases, PvrReaderFailures,
    testing::Values(
        DecodeFailure{"decode fails", [](pvrfake::Library& l) { l.decode_result = ZELPVR_FAILED; }, 0, 103},
        DecodeFailure{"decode without memory",
                      [](pvrfake::Library& l) { l.decode_result = ZELPVR_NO_MEMORY; }, 0, 101},
        DecodeFailure{"no decoded size", [](pvrfake::Library& l) { l.decoded_size = 0; }, 0, 103},
        DecodeFailure{"a decoded size short of the first level",
                      [](pvrfake::Library& l) { l.decoded_size = 8 * 4 * 4 - 1; }, 0, 103},
        DecodeFailure{"the stream ends before its announced size", [](pvrfake::Library&) {}, 101, 105}));

TEST(PvrReader, Parameter601) {
    pvrfake::Scope fake;
    codectest::MemoryReader input;
    input.bytes = bytes_of(60);
    ZELDECODER d = zelCreateDecoder();
    ASSERT_EQ(zelDecoderInitialize(d, &input, 60, codectest::MemoryReader::read,
                                   codectest::MemoryReader::setpos, nullptr, L"x.pvr"),
              0);
    // 601 accepts 0 and 1, refuses other values with 107, and 600 and 602 are not reader types
    // (108).
    const std::tuple<unsigned, long, int> cases[] = {{601, 0, 0},    {601, 1, 0},   {601, 2, 107},
                                                     {601, -1, 107}, {600, 0, 108}, {602, 0, 108}};
    for (const auto& [type, a, result] : cases)
        EXPECT_EQ(zelSetDecoderParam(d, type, a, 0), result) << type << " " << a;
    zelCloseDecoder(d);
}

// The decode reads the header again; when the stream no longer describes the image allocated from the
// probe, the decode stops instead of filling that image from data of another shape.
TEST(Readers, AStreamThatChangedSinceTheProbeIsMalformed) {
    struct Case {
        const char* what;
        const wchar_t* name;
        Bytes bytes;
        std::function<void(pvrfake::Library&, Bytes&)> change;
    };
    // Each change comes after initialisation: the width or height the library reports, or PKM
    // header byte 9 (low byte of the extended width) or byte 7 (the data type).
    const Case cases[] = {
        {"PVR: another width", L"x.pvr", bytes_of(100), [](pvrfake::Library& l, Bytes&) { l.width = 4; }},
        {"PVR: another height", L"x.pvr", bytes_of(100), [](pvrfake::Library& l, Bytes&) { l.height = 8; }},
        {"PKM: another extended width", L"x.pkm", pvrtest::pkm_file("PKM ", "20", 1, 8, 8, 8, 8, 64),
         [](pvrfake::Library&, Bytes& b) { b[9] = 4; }},
        {"PKM: now with alpha", L"x.pkm", pvrtest::pkm_file("PKM ", "20", 1, 8, 8, 8, 8, 64),
         [](pvrfake::Library&, Bytes& b) { b[7] = 3; }},
    };
    for (const Case& c : cases) {
        pvrfake::Scope fake;
        codectest::MemoryReader input;
        input.bytes = c.bytes;
        ZELDECODER d = zelCreateDecoder();
        ASSERT_EQ(zelDecoderInitialize(d, &input, static_cast<unsigned>(input.bytes.size()),
                                       codectest::MemoryReader::read, codectest::MemoryReader::setpos,
                                       nullptr, c.name),
                  0)
            << c.what;
        // input.bytes is changed in place, so the decode rereads different header bytes than the
        // probe saw.
        c.change(*fake, input.bytes);
        zelSetDecoderLayerCallback(
            d, [](ZELLAYER*, unsigned) { return 0; }, nullptr);
        EXPECT_EQ(zelDecoderExecute(d), 103) << c.what;
        EXPECT_TRUE(fake->decodes.empty()) << c.what;
        zelCloseDecoder(d);
    }
}

// ---- PKM reader -----------------------------------------------------------------------------------------

struct PkmReadCase {
    const char* version;
    unsigned data_type;
    uint32_t pixel_format;
    bool alpha;
};

void PrintTo(const PkmReadCase& c, std::ostream* os) {
    *os << "version " << c.version << " data type " << c.data_type;
}

class PkmReader : public testing::TestWithParam<PkmReadCase> {};

TEST_P(PkmReader, HandsTheBlocksBehindAVersion3HeaderAndKeepsTheExtendedSize) {
    const PkmReadCase& c = GetParam();
    pvrfake::Scope fake;
    // pkm_data_size gives the block bytes a 32 x 32 texture of this data type needs.
    const size_t data = pvrtest::pkm_data_size(c.data_type, 32, 32);
    // Bytes past the block data are not the texture's.
    const Bytes file = pvrtest::pkm_file("PKM ", c.version, c.data_type, 32, 32, 30, 30, data + 5);
    const auto d = decode(file, L"x.pkm");
    ASSERT_EQ(d.init, 0);
    ASSERT_EQ(d.execute, 0);
    EXPECT_EQ(d.image->bmiHeader.biWidth, 32);
    EXPECT_EQ(d.image->bmiHeader.biHeight, 32);
    EXPECT_EQ(d.alpha != nullptr, c.alpha);

    ASSERT_EQ(fake->decodes.size(), 1u);
    const Bytes& image = fake->decodes[0].file;
    // The library receives a 52-byte header built by the reader followed by exactly the block
    // data; the 5 extra bytes are not passed on.
    ASSERT_EQ(image.size(), 52 + data);
    // Header words are read little-endian; the third is the pixel format for the data type, and
    // the width and height are the extended 32 x 32, not 30 x 30.
    const uint32_t header[13] = {0x03525650, 0, c.pixel_format, 0, 0, 0, 32, 32, 1, 1, 1, 1, 0};
    for (size_t i = 0; i < 13; ++i)
        EXPECT_EQ(pvrtest::le32(image, 4 * i), header[i]) << "header word " << i;
    // The block data is copied from file offset 16, right after the PKM header.
    EXPECT_TRUE(std::equal(image.begin() + 52, image.end(), file.begin() + 16));
    EXPECT_EQ(fake->size_queries.back().levels, 1u);
    EXPECT_EQ(fake->decodes[0].out_size, zelpvr04(32, 32, 1));

    // Colour from bytes 0..2 of each pixel, alpha from byte 3 when there is an alpha image.
    const Bytes rgba = d.rgba();
    // Pixel 1023: 4 * 1023 = 4092, so red is 4094 % 251 = 78, blue 4092 % 251 = 76, and alpha 4095
    // % 251 = 79 when there is an alpha image.
    const size_t last = 32 * 32 - 1;
    EXPECT_EQ(rgba[4 * last], (4 * last + 2) % 251);
    EXPECT_EQ(rgba[4 * last + 2], (4 * last) % 251);
    EXPECT_EQ(rgba[4 * last + 3], c.alpha ? (4 * last + 3) % 251 : 255);
}

// Type 0 gives pixel format 6 in both versions, types 1, 3 and 4 give 22, 23 and 24, and only
// types 3 and 4 produce an alpha image.
INSTANTIATE_TEST_SUITE_P(Kinds, PkmReader,
                         testing::Values(PkmReadCase{"10", 0, 6, false}, PkmReadCase{"20", 0, 6, false},
                                         PkmReadCase{"20", 1, 22, false}, PkmReadCase{"20", 3, 23, true},
                                         PkmReadCase{"20", 4, 24, true}));

TEST(PkmReader, ShortBlockDataIsRefusedWithoutReachingTheLibrary) {
    for (const unsigned type : {0u, 3u}) {
        pvrfake::Scope fake;
        const size_t data = pvrtest::pkm_data_size(type, 8, 8);
        // One byte short of the block data: execute fails with 105 and the library is never asked
        // to decode.
        const auto d = decode(pvrtest::pkm_file("PKM ", "20", type, 8, 8, 8, 8, data - 1), L"x.pkm");
        ASSERT_EQ(d.init, 0) << type;
        EXPECT_EQ(d.execute, 105) << type;
        EXPECT_TRUE(fake->decodes.empty()) << type;
    }
}

TEST(PkmReader, LibraryFailureIsMalformed) {
    pvrfake::Scope fake;
    // A library decode failure on a PKM file gives 103, as it does for PVR.
    fake->decode_result = ZELPVR_FAILED;
    const auto d = decode(pvrtest::pkm_file("PKM ", "10", 0, 4, 4, 4, 4, 8), L"x.pkm");
    ASSERT_EQ(d.init, 0);
    EXPECT_EQ(d.execute, 103);
}

} // namespace

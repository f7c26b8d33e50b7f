// The encoder interface over a fake format table, and the buffered writer.
#include "codec_test_util.h"
#include "test_support.h"

#include "imagecodec/encoder/encoder_impl.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using codectest::MemoryWriter;
using codectest::raised;
using zel::DibHandle;

namespace {

// Holds one entry per call into fake_encode, in call order: "E0" for set-up, "E1" for the encode
// and "E-1" for release. Tests compare the whole sequence to see which modes the encoder ran and
// when. The Encoder constructor clears it.
std::vector<std::string> g_log;
// When true, mode 0 aborts with ZELERR_MEMORY before allocating the work record, so initialisation
// fails and no work record exists afterwards.
bool g_setup_fails = false;
// What the fake writer does in mode 1, set per test.
std::function<void(ZELENCODER_IMPL*)> g_body;

// The work record that mode 0 allocates into e->work through zelMemAlloc. fake_param stores its
// value here, and mode 1 refuses to run when no record is present.
struct FakeWork {
    uint8_t* scratch; // allocated by modes 0 and 1, freed only by mode -1 (the sanitizer build checks)
    long param;
};

// Acts as the writer for every row of kFakeTable, chosen by `mode`. The call is logged first, so a
// mode that then aborts is still recorded.
void fake_encode(ZELENCODER_IMPL* e, int mode) {
    g_log.push_back(mode < 0 ? "E-1" : mode == 0 ? "E0" : "E1");
    auto* work = static_cast<FakeWork*>(e->work);
    // Release frees the scratch buffer and nulls it. A missing work record is accepted, so release
    // after a failed set-up only logs.
    if (mode < 0) {
        if (work) {
            std::free(work->scratch);
            work->scratch = nullptr;
        }
        return;
    }
    // The failure flag is tested before zelMemAlloc, so a simulated failure leaves e->work unset;
    // error_abort makes the initialise call return that code.
    if (mode == 0) {
        if (g_setup_fails || !zelMemAlloc(&e->work, sizeof(FakeWork)))
            zel::error_abort(ZELERR_MEMORY);
        work = static_cast<FakeWork*>(e->work);
        work->scratch = static_cast<uint8_t*>(std::malloc(16));
        return;
    }
    // With no work record the encode aborts with ZELERR_INVALID. IndexLayerFactsReachTheWriter
    // uses this to show that a second execute after a successful one finds no parameters.
    if (!work)
        zel::error_abort(ZELERR_INVALID); // parameters are gone after a successful execute
    work->scratch = static_cast<uint8_t*>(std::malloc(16));
    // g_body lets a test inspect the encoder's fields and drive the writer helpers from inside the
    // encode.
    if (g_body)
        g_body(e);
}

// Only parameter type 300 is taken, and its first value goes into the work record; every other
// type returns ZELERR_PARAM.
int fake_param(ZELENCODER_IMPL* e, unsigned type, long a, long) {
    if (type != 300)
        return ZELERR_PARAM;
    static_cast<FakeWork*>(e->work)->param = a;
    return 0;
}

// The ids and extensions of the real table, with the fake writer in every row.
const ZELENC_FORMAT kFakeTable[] = {
    {101, L"png\0", fake_encode, fake_param},  {104, L"bmp\0dib\0rle\0qbm\0", fake_encode, fake_param},
    {103, L"gif\0", fake_encode, fake_param},  {102, L"jpg\0jpeg\0jfif\0", fake_encode, fake_param},
    {109, L"pvr\0", fake_encode, fake_param},  {110, L"pkm\0", fake_encode, fake_param},
    {111, L"webp\0", fake_encode, fake_param}, {112, L"gif\0", fake_encode, fake_param},
    {113, L"png\0", fake_encode, fake_param},
};

// A layer source for the layer callback.
struct Layers {
    // The DIB handed out as layer 0; null makes execute refuse the layer.
    BITMAPINFO* image = nullptr;
    // An optional alpha DIB for layer 0; the layer tests check that it must match the image's size
    // and kind.
    BITMAPINFO* alpha = nullptr;
    // When nonzero, the callback returns it for every index instead of a layer.
    int answer = 0;
    // The encoder's user pointer carries the Layers object. Only index 0 exists: any other index
    // gives ZELERR_NOLAYER. A set answer wins for every index, so answer = ZELERR_NOLAYER refuses
    // even layer 0.
    static int callback(ZELLAYER* layer, unsigned index) {
        auto* self = static_cast<Layers*>(layer->user);
        if (index != 0 || self->answer != 0)
            return self->answer != 0 ? self->answer : ZELERR_NOLAYER;
        layer->image = self->image;
        layer->alpha = self->alpha;
        return 0;
    }
};

struct Encoder {
    ZELENCODER e;
    MemoryWriter stream;
    Layers layers;
    DibHandle image{zelDIBAlloc(3, 2, 24, 0)};
    // Each test builds one of these. The encoder is created with the given format id and then
    // given the fake table. The global log, body and failure flag are reset here, so a test must
    // set g_setup_fails after constructing. The default image is a 3x2 24-bit DIB, and `image` is
    // built before this body runs, so `layers.image` can take its pointer. The default id 101 is
    // the first PNG row of kFakeTable.
    explicit Encoder(int format = 101) : e(zelCreateEncoder(format)) {
        zel::use_format_table(e, kFakeTable);
        g_log.clear();
        g_body = nullptr;
        g_setup_fails = false;
        layers.image = image.get();
        zelSetEncoderLayerCallback(e, Layers::callback, &layers);
    }
    // Closing runs the writer's release, which shows up as a last "E-1". g_body is cleared so one
    // test's lambda never runs in another. When a test has already closed and nulled `e`, this
    // close only returns ZELERR_BADARG.
    ~Encoder() {
        zelCloseEncoder(e);
        g_body = nullptr;
    }
    // Binds the in-memory stream through its write, setpos and cleanup callbacks. `name` is what
    // the extension lookup sees.
    int init(const wchar_t* name) {
        return zelEncoderInitialize(e, &stream, MemoryWriter::write, MemoryWriter::setpos,
                                    MemoryWriter::cleanup, name);
    }
};

// ---- Initialisation -------------------------------------------------------------------------------------

struct BindCase {
    // The id passed to zelCreateEncoder; 0 leaves the choice to the file name's extension.
    int format;
    const wchar_t* name;
    // The expected return code of initialisation.
    int result;
    // The expected requested_id, checked whatever the result, and also format.id when
    // initialisation succeeds.
    int bound;
};

// gtest prints this for a failing case. A null name is shown as "(null)" rather than being printed
// through the pointer.
void PrintTo(const BindCase& c, std::ostream* os) {
    *os << "id " << c.format << " name " << testing::PrintToString(c.name ? c.name : L"(null)");
}

class EncoderBinding : public testing::TestWithParam<BindCase> {};

TEST_P(EncoderBinding, ByIdOrExtension) {
    const BindCase& c = GetParam();
    Encoder enc(c.format);
    EXPECT_EQ(enc.init(c.name), c.result);
    EXPECT_EQ(enc.e->requested_id, c.bound);
    if (c.result == 0) {
        EXPECT_EQ(enc.e->format.id, c.bound);
    }
}

// "out.jpeg" matches the second extension in row 102's list, and "OUT.JFIF" shows the match
// ignores case. "gif" appears in rows 103 and 112, and binding to 103 shows the first matching row
// in table order wins. An explicit id 112 beats the extension, while id 105 has no row and is
// refused but still recorded as requested.
INSTANTIATE_TEST_SUITE_P(Cases, EncoderBinding,
                         testing::Values(BindCase{0, L"out.jpeg", 0, 102}, BindCase{0, L"OUT.JFIF", 0, 102},
                                         BindCase{0, L"a.gif", 0, 103}, // the single-image GIF row
                                         BindCase{0, L"a.png", 0, 101},
                                         BindCase{0, L"out.tif", ZELERR_BADARG, 0},
                                         BindCase{0, L"noext", ZELERR_BADARG, 0},
                                         BindCase{0, L"", ZELERR_BADARG, 0},
                                         BindCase{0, nullptr, ZELERR_BADARG, 0},
                                         BindCase{112, L"x.png", 0, 112}, // the id wins over the extension
                                         BindCase{105, L"x.png", ZELERR_BADARG, 105}));

// A null encoder is refused with ZELERR_BADARG by every entry point, including close.
TEST(EncoderInterface, ArgumentsAndOrder) {
    EXPECT_EQ(zelEncoderInitialize(nullptr, nullptr, MemoryWriter::write, nullptr, nullptr, L"a.png"),
              ZELERR_BADARG);
    EXPECT_EQ(zelEncoderInitializeFromFile(nullptr, L"a.png"), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderParam(nullptr, 1, 0, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderLayerCallback(nullptr, nullptr, nullptr), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderProgressCallback(nullptr, nullptr, 0), ZELERR_BADARG);
    EXPECT_EQ(zelEncoderExecute(nullptr), ZELERR_BADARG);
    EXPECT_EQ(zelCloseEncoder(nullptr), ZELERR_BADARG);

    Encoder enc(0);
    // Before initialisation an unknown parameter is refused, and execute reports ZELERR_NOTINIT.
    EXPECT_EQ(zelSetEncoderParam(enc.e, 501, 1, 0), ZELERR_PARAM);
    EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_NOTINIT);
    // A format id set before initialisation overrides the extension: "a.png" still binds row 102.
    EXPECT_EQ(zelSetEncoderParam(enc.e, ZELENCPARAM_FORMAT, 102, 0), 0);
    // A null write callback is refused.
    EXPECT_EQ(zelEncoderInitialize(enc.e, &enc.stream, nullptr, nullptr, nullptr, L"a.png"), ZELERR_BADARG);
    ASSERT_EQ(enc.init(L"a.png"), 0);
    EXPECT_EQ(enc.e->format.id, 102);
    // A second initialisation of the same encoder is refused.
    EXPECT_EQ(enc.init(L"a.png"), ZELERR_BADARG);
    // After set-up, type 300 reaches fake_param; 301 is refused by it.
    EXPECT_EQ(zelSetEncoderParam(enc.e, 300, 5, 0), 0);
    EXPECT_EQ(zelSetEncoderParam(enc.e, 301, 5, 0), ZELERR_PARAM);
    // A format id set after binding is accepted but does not rebind: format.id stays 102.
    EXPECT_EQ(zelSetEncoderParam(enc.e, ZELENCPARAM_FORMAT, 101, 0), 0); // stored, the row stays
    EXPECT_EQ(enc.e->format.id, 102);
}

// A set-up that aborts leaves the encoder uninitialised: execute reports ZELERR_NOTINIT. The log
// shows that release ran straight after the failed set-up.
TEST(EncoderInterface, FailedSetUpLeavesTheEncoderUninitialised) {
    Encoder enc;
    g_setup_fails = true;
    EXPECT_EQ(enc.init(L"a.png"), ZELERR_MEMORY);
    EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_NOTINIT);
    EXPECT_EQ(g_log, (std::vector<std::string>{"E0", "E-1"}));
}

// The stream's cleanup must run exactly once across the failed initialisation and the close. The
// test closes the encoder itself and nulls `e`, so the fixture's destructor cannot close it a
// second time.
TEST(EncoderInterface, RefusedSetUpStillReleasesTheStreamOnce) {
    Encoder enc;
    g_setup_fails = true;
    EXPECT_EQ(enc.init(L"a.png"), ZELERR_MEMORY);
    EXPECT_EQ(zelSetEncoderParam(enc.e, 300, 1, 0), ZELERR_PARAM); // no work record to take it
    zelCloseEncoder(enc.e);
    enc.e = nullptr;
    EXPECT_EQ(enc.stream.cleanups, 1);
}

// ---- Execute --------------------------------------------------------------------------------------------

struct LayerCase {
    // Names the case in failure messages.
    const char* what;
    // Changes the fixture's layer source. New DIBs go into the vector so they stay alive until
    // execute has run.
    std::function<void(Layers&, std::vector<DibHandle>&)> make;
    int result;
};

void PrintTo(const LayerCase& c, std::ostream* os) {
    *os << c.what;
}

class EncoderLayers : public testing::TestWithParam<LayerCase> {};

// Each refused layer must show no "E1" in the log: the layer checks run before the writer's
// encode.
TEST_P(EncoderLayers, RefusesWhatItCannotWrite) {
    const LayerCase& c = GetParam();
    Encoder enc;
    ASSERT_EQ(enc.init(L"a.png"), 0);
    std::vector<DibHandle> keep;
    c.make(enc.layers, keep);
    EXPECT_EQ(zelEncoderExecute(enc.e), c.result) << c.what;
    if (c.result != 0) {
        EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "E1"), 0) << c.what;
    }
}

// Takes ownership of a freshly allocated DIB and returns its handle so the caller can take get()
// at once. A later emplace_back may move the handles, so the reference is not kept.
DibHandle& add(std::vector<DibHandle>& keep, BITMAPINFO* image) {
    keep.emplace_back(image);
    return keep.back();
}

// Accepted cases are a 24-bit image alone, a 24-bit image with a same-size 24-bit alpha, and an
// 8-bit index image with an 8-bit alpha table of the same size. Every mismatch of size, depth or
// header gives ZELERR_BADARG.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderLayers,
    testing::Values(
        LayerCase{"24-bit image", [](Layers&, std::vector<DibHandle>&) {}, 0},
        LayerCase{"callback refuses index 0",
                  [](Layers& l, std::vector<DibHandle>&) { l.answer = ZELERR_NOLAYER; }, ZELERR_BADARG},
        LayerCase{"no image", [](Layers& l, std::vector<DibHandle>&) { l.image = nullptr; }, ZELERR_BADARG},
        LayerCase{"32-bit image",
                  [](Layers& l, std::vector<DibHandle>& k) {
                      l.image = add(k, zelDIBAlloc(2, 2, 24, 0)).get();
                      // The header is edited after allocation, so it claims 32 bits over storage
                      // made for 24.
                      l.image->bmiHeader.biBitCount = 32;
                      l.image->bmiHeader.biWidth = 1;
                  },
                  ZELERR_BADARG},
        LayerCase{"width 0",
                  [](Layers& l, std::vector<DibHandle>& k) {
                      l.image = add(k, zelDIBAlloc(2, 2, 24, 0)).get();
                      l.image->bmiHeader.biWidth = 0;
                  },
                  ZELERR_BADARG},
        LayerCase{"header size not 40",
                  [](Layers& l, std::vector<DibHandle>& k) {
                      l.image = add(k, zelDIBAlloc(2, 2, 24, 0)).get();
                      // 124 is a size other than the 40-byte header; the case expects the layer to
                      // be refused for it.
                      l.image->bmiHeader.biSize = 124;
                  },
                  ZELERR_BADARG},
        LayerCase{
            "24-bit with a same-size alpha",
            [](Layers& l, std::vector<DibHandle>& k) { l.alpha = add(k, zelDIBAllocAlpha(3, 2, 24)).get(); },
            0},
        LayerCase{
            "24-bit with an alpha of another size",
            [](Layers& l, std::vector<DibHandle>& k) { l.alpha = add(k, zelDIBAllocAlpha(3, 3, 24)).get(); },
            ZELERR_BADARG},
        LayerCase{
            "24-bit with an alpha table",
            [](Layers& l, std::vector<DibHandle>& k) { l.alpha = add(k, zelDIBAllocAlpha(3, 2, 8)).get(); },
            ZELERR_BADARG},
        LayerCase{
            "24-bit with a 24-bit alpha",
            [](Layers& l, std::vector<DibHandle>& k) { l.alpha = add(k, zelDIBAlloc(3, 2, 24, 0)).get(); },
            ZELERR_BADARG},
        LayerCase{"index image with its table",
                  [](Layers& l, std::vector<DibHandle>& k) {
                      // An 8-bit image with 5 palette colours; the fourth argument becomes
                      // e->colours, as the next test shows with 3.
                      l.image = add(k, zelDIBAlloc(40, 30, 8, 5)).get();
                      l.alpha = add(k, zelDIBAllocAlpha(40, 30, 8)).get();
                  },
                  0},
        LayerCase{"index image with a full-size alpha",
                  [](Layers& l, std::vector<DibHandle>& k) {
                      l.image = add(k, zelDIBAlloc(40, 30, 8, 5)).get();
                      l.alpha = add(k, zelDIBAllocAlpha(40, 30, 24)).get();
                  },
                  ZELERR_BADARG}));

// Checks what execute derives from a 2x2 index layer before the writer runs. Each row of 2
// one-byte pixels is padded to 4 bytes. The alpha table is taken only for the image's 3 palette
// colours.
TEST(EncoderExecute, IndexLayerFactsReachTheWriter) {
    Encoder enc;
    ASSERT_EQ(enc.init(L"a.png"), 0);
    DibHandle image(zelDIBAlloc(2, 2, 8, 3));
    DibHandle table(zelDIBAllocAlpha(2, 2, 8));
    // RGBQUAD order is blue, green, red, so this entry is blue 1, green 2, red 3.
    zelDIBPalette(image.get())[1] = RGBQUAD{1, 2, 3, 0};
    zelDIBPalette(table.get())[1] = RGBQUAD{77, 77, 77, 0};
    // Index 5 lies past the image's 3 colours, so alpha_table[5] keeps the default alpha of 0.
    zelDIBPalette(table.get())[5] = RGBQUAD{99, 99, 99, 0}; // past the image's palette: not used
    enc.layers.image = image.get();
    enc.layers.alpha = table.get();
    g_body = [](ZELENCODER_IMPL* e) {
        EXPECT_EQ(e->bit_count, 8);
        EXPECT_EQ(e->colours, 3);
        EXPECT_EQ(e->line_size, 4);
        EXPECT_TRUE(e->has_alpha);
        EXPECT_EQ(e->palette[1].red, 3);
        EXPECT_EQ(e->palette[1].blue, 1);
        EXPECT_EQ(e->alpha_table[1], 77);
        EXPECT_EQ(e->alpha_table[0], 0);
        EXPECT_EQ(e->alpha_table[5], 0); // the default alpha during execute
        EXPECT_EQ(e->default_alpha, 0);
        // Row 0 maps to the image's own row. Row 2 is past the height of 2 and raises
        // ZELERR_INVALID.
        EXPECT_EQ(zel::y_adr(e, 0), zel::img_y_adr(e->image, 0));
        EXPECT_EQ(raised([&] { zel::y_adr(e, 2); }), ZELERR_INVALID);
        EXPECT_NE(zel::alpha_y_adr(e, 15), nullptr);
        zel::put_rgb(e, 2, false, 2);
        zel::put_rgb(e, 1, true, 1);
        zel::put_rgb(e, 0, true, 1);
    };
    ASSERT_EQ(zelEncoderExecute(enc.e), 0);
    // The middle four bytes are palette entry 1 as red 3, green 2, blue 1 followed by its alpha
    // 77.
    EXPECT_EQ(enc.stream.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 3, 2, 1, 77, 0, 0, 0, 0}));
    // "E0" comes from initialisation; execute adds "E-1", "E1" and a final "E-1".
    EXPECT_EQ(g_log, (std::vector<std::string>{"E0", "E-1", "E1", "E-1"}));
    // The parameters went with the successful execute; a second one finds none.
    EXPECT_EQ(enc.e->work, nullptr);
    EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_INVALID);
}

// A failing encode runs release at once (the log ends in "E-1") but keeps the work record. Closing
// then releases exactly once more, which is all the log holds after being cleared inside the
// scope.
TEST(EncoderExecute, ReleaseRunsAfterAFailedEncodeAndAtClose) {
    {
        Encoder enc;
        ASSERT_EQ(enc.init(L"a.png"), 0);
        g_body = [](ZELENCODER_IMPL*) { zel::error_abort(ZELERR_MALFORMED); };
        EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_MALFORMED);
        EXPECT_EQ(g_log.back(), "E-1");
        EXPECT_NE(enc.e->work, nullptr); // kept until close
        g_log.clear();
    }
    EXPECT_EQ(g_log, (std::vector<std::string>{"E-1"}));
}

// Progress callback that asks to cancel when the reported percent equals `at`. The user value
// carries a pointer to the Cancel object, cast to long.
struct Cancel {
    unsigned at;
    static bool callback(long user, unsigned percent) {
        return percent == reinterpret_cast<Cancel*>(user)->at;
    }
};

TEST(EncoderExecute, CancelBeforeAndAfter) {
    // Cancelling at 0 stops before the writer's encode (no "E1"). Cancelling at 100 comes after
    // the encode has run, yet execute still returns ZELERR_CANCELLED.
    for (unsigned at : {0u, 100u}) {
        Encoder enc;
        ASSERT_EQ(enc.init(L"a.png"), 0);
        Cancel cancel{at};
        zelSetEncoderProgressCallback(enc.e, Cancel::callback, reinterpret_cast<long>(&cancel));
        EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_CANCELLED);
        EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "E1"), at == 0 ? 0 : 1);
    }
    Encoder none;
    ASSERT_EQ(none.init(L"a.png"), 0);
    // With no layer callback there is no layer to write, so execute returns ZELERR_BADARG.
    zelSetEncoderLayerCallback(none.e, nullptr, nullptr);
    EXPECT_EQ(zelEncoderExecute(none.e), ZELERR_BADARG);
}

// ---- Buffered writer ------------------------------------------------------------------------------------

TEST(Writer, BlockSizes) {
    Encoder enc;
    ASSERT_EQ(enc.init(L"a.png"), 0);
    // put_byte keeps the low byte of i, so byte 69999 is 69999 mod 256.
    g_body = [](ZELENCODER_IMPL* e) {
        for (int i = 0; i < 70000; ++i)
            zel::put_byte(e, i);
        EXPECT_EQ(zel::wrpos_get(e), 70000u);
    };
    ASSERT_EQ(zelEncoderExecute(enc.e), 0);
    // 70000 bytes go out in 32768-byte blocks: 32768 + 32768 + 4464 = 70000, the last written by
    // the final flush.
    EXPECT_EQ(enc.stream.writes, (std::vector<unsigned>{32768, 32768, 4464}));
    ASSERT_EQ(enc.stream.bytes.size(), 70000u);
    EXPECT_EQ(enc.stream.bytes[69999], static_cast<uint8_t>(69999));
}

TEST(Writer, ByteOrdersAndPositions) {
    Encoder enc;
    ASSERT_EQ(enc.init(L"a.png"), 0);
    // put_long starts little-endian (44 33 22 11). After set_byte_order(true) it writes 11 22 33
    // 44, and the word writes 55 66.
    g_body = [](ZELENCODER_IMPL* e) {
        zel::put_long(e, 0x11223344);
        zel::set_byte_order(e, true);
        zel::put_long(e, 0x11223344);
        zel::put_word(e, 0x5566);
        const uint8_t bytes[] = {1, 2, 3};
        zel::put_write(e, bytes, 3);
        // A negative length raises ZELERR_MALFORMED and writes nothing.
        EXPECT_EQ(raised([&] { zel::put_write(e, bytes, -1); }), ZELERR_MALFORMED);
        // The 13 buffered bytes go out as one write and the writer seeks to 2. The final flush
        // then writes 0xEE as a one-byte write, turning the first long's 0x22 into 0xEE.
        zel::wrpos_set(e, 2); // writes what is buffered, then moves
        zel::put_byte(e, 0xEE);
    };
    ASSERT_EQ(zelEncoderExecute(enc.e), 0);
    EXPECT_EQ(enc.stream.bytes,
              (std::vector<uint8_t>{0x44, 0x33, 0xEE, 0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 1, 2, 3}));
    EXPECT_EQ(enc.stream.writes, (std::vector<unsigned>{13, 1}));
    EXPECT_EQ(enc.stream.seeks, (std::vector<unsigned>{2}));
}

TEST(Writer, RefusedWritesFailTheExecute) {
    // During the encode (a full buffer), and at the final flush.
    for (int fail_at : {0, 1}) {
        Encoder enc;
        ASSERT_EQ(enc.init(L"a.png"), 0);
        enc.stream.fail_from_write = fail_at;
        g_body = [](ZELENCODER_IMPL* e) {
            for (int i = 0; i < 40000; ++i)
                zel::put_byte(e, i);
        };
        EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_WRITE) << fail_at;
    }
}

// ---- Files ----------------------------------------------------------------------------------------------

size_t open_descriptors() {
    // Counts this process's open descriptors through /proc/self/fd. The iterator's own descriptor
    // is counted in every call, so two counts compare equal when nothing else changed.
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Every refused initialisation must leave existing files with their content, create no file, and
// leave no descriptor open.
TEST(EncoderFromFile, RefusedCallsNeverTouchAnExistingFile) {
    testsupport::TempDir dir;
    const auto keep = [&](const char* name) {
        testsupport::write_text(dir / name, "precious");
        return (dir / name).wstring();
    };
    const std::wstring tif = keep("picture.tif");
    const std::wstring png = keep("picture.png");
    const size_t before = open_descriptors();

    Encoder by_extension(0);
    EXPECT_EQ(zelEncoderInitializeFromFile(by_extension.e, tif.c_str()), ZELERR_BADARG);
    Encoder unknown_id(105);
    EXPECT_EQ(zelEncoderInitializeFromFile(unknown_id.e, png.c_str()), ZELERR_BADARG);
    EXPECT_EQ(zelEncoderInitializeFromFile(nullptr, png.c_str()), ZELERR_BADARG);
    Encoder twice;
    ASSERT_EQ(twice.init(L"a.png"), 0);
    EXPECT_EQ(zelEncoderInitializeFromFile(twice.e, png.c_str()), ZELERR_BADARG);
    // Both encoders are built before the flag is raised, because the fixture's constructor resets
    // it.
    Encoder setup_fails, setup_fails_over_a_file;
    g_setup_fails = true;
    const std::wstring fresh = (dir / "fresh.png").wstring();
    EXPECT_EQ(zelEncoderInitializeFromFile(setup_fails.e, fresh.c_str()), ZELERR_MEMORY);
    EXPECT_EQ(zelEncoderInitializeFromFile(setup_fails_over_a_file.e, png.c_str()), ZELERR_MEMORY);
    g_setup_fails = false;
    // A set-up failure for a path that did not exist leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh.png"));

    EXPECT_EQ(testsupport::read_text(dir / "picture.tif"), "precious");
    EXPECT_EQ(testsupport::read_text(dir / "picture.png"), "precious");
    EXPECT_EQ(open_descriptors(), before);
    // A folder named like an image cannot be opened as output, which gives ZELERR_FILE.
    std::filesystem::create_directory(dir / "sub.png");
    Encoder into_folder;
    EXPECT_EQ(zelEncoderInitializeFromFile(into_folder.e, (dir / "sub.png").wstring().c_str()), ZELERR_FILE);
}

// The data is in the file as soon as execute succeeds; after the encoder closes, the descriptor
// count is back where it started.
TEST(EncoderFromFile, WritesAndClosesTheFile) {
    testsupport::TempDir dir;
    const auto path = dir / "out.png";
    const size_t before = open_descriptors();
    {
        Encoder enc(0);
        ASSERT_EQ(zelEncoderInitializeFromFile(enc.e, path.wstring().c_str()), 0);
        g_body = [](ZELENCODER_IMPL* e) { zel::put_write(e, "hello", 5); };
        ASSERT_EQ(zelEncoderExecute(enc.e), 0);
        EXPECT_EQ(testsupport::read_text(path), "hello"); // written through before close
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A successful execute puts the output in place with nothing of the encoder still writing it, though the
// encoder stays open: the output may be anything, a program that must start at once included.
TEST(EncoderFromFile, ExecutedOutputHasNoWriterLeft) {
    // Each case describes the output path before the encoder opens it.
    struct Case {
        const char* what;
        bool existing;
        bool read_only_folder; // takes no new file: the existing file is written in place
    } cases[] = {
        {"a new file", false, false},
        {"over a file", true, false},
        {"in place", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const auto path = dir / "out.png";
        if (c.existing)
            testsupport::write_text(path, "the old picture");
        if (c.read_only_folder)
            std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
        Encoder enc(0);
        ASSERT_EQ(zelEncoderInitializeFromFile(enc.e, path.wstring().c_str()), 0);
        g_body = [](ZELENCODER_IMPL* e) { zel::put_write(e, "hello", 5); };
        ASSERT_EQ(zelEncoderExecute(enc.e), 0);
        EXPECT_EQ(testsupport::read_text(path), "hello");
        // The encoder is still open here, yet nothing in this process holds the file for writing.
        EXPECT_EQ(testsupport::writers_in_this_process(path), 0);
        // Restores write permission so the temporary folder can be removed.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    }
}

// Every write to /dev/full fails. 10 bytes stay in the buffer until the final flush, while 100000
// overflow it during the encode; both cases must report ZELERR_WRITE.
TEST(EncoderFromFile, FullDiskFailsTheExecute) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    for (int size : {10, 100000}) {
        Encoder enc(101);
        ASSERT_EQ(zelEncoderInitializeFromFile(enc.e, L"/dev/full"), 0);
        g_body = [size](ZELENCODER_IMPL* e) {
            for (int i = 0; i < size; ++i)
                zel::put_byte(e, i);
        };
        EXPECT_EQ(zelEncoderExecute(enc.e), ZELERR_WRITE) << size;
    }
}

// Over every row of the real format table: an output that a format refuses at set-up or fails to write
// leaves an existing file byte for byte and creates none; a written one replaces the file. Nothing else is
// left in the folder either way.
TEST(EncoderFromFile, OnlyACompleteOutputReplacesTheFile) {
    // Each alpha byte is set to 200 over all 16 padded rows.
    const DibHandle image(zelDIBAlloc(16, 16, 24, 0));
    const DibHandle alpha(zelDIBAllocAlpha(16, 16, 24));
    ASSERT_TRUE(image && alpha);
    std::memset(zelDIBBits(alpha.get()), 200, size_t(zelDIBWidthBytes(alpha.get())) * 16);
    // Runs over the real table, not kFakeTable, so the real writers and their set-up checks run.
    for (const ZELENC_FORMAT& row : zel::zelenc_format_table) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << row.id << (existing ? " over a file" : ""));
            testsupport::TempDir dir;
            // The wstring stops at the first null, so only the first extension of a row is used,
            // "bmp" for the bitmap row.
            const auto path = dir / (L"out." + std::wstring(row.extensions));
            if (existing)
                testsupport::write_text(path, "the old picture");
            ZELENCODER e = zelCreateEncoder(row.id);
            int rc = zelEncoderInitializeFromFile(e, path.wstring().c_str());
            Layers layers{image.get(), alpha.get()};
            if (rc == 0) {
                zelSetEncoderLayerCallback(e, Layers::callback, &layers);
                rc = zelEncoderExecute(e);
            }
            zelCloseEncoder(e);
            // Only these two rows must succeed; any other row may refuse or fail, and then the
            // file checks below apply.
            if (row.id == ZELFMT_PNG || row.id == ZELFMT_PVR) { // the rows that write today
                EXPECT_EQ(rc, 0) << zel_error_name(rc);
            }
            // More than one entry, or any entry without a successful write over a new path, would
            // mean something else was left in the folder.
            size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
                ++entries;
            if (rc == 0) {
                EXPECT_NE(testsupport::read_text(path), "the old picture");
                EXPECT_GT(std::filesystem::file_size(path), 0u);
                EXPECT_EQ(entries, 1u);
            } else if (existing) {
                EXPECT_EQ(testsupport::read_text(path), "the old picture") << zel_error_name(rc);
                EXPECT_EQ(entries, 1u);
            } else {
                EXPECT_EQ(entries, 0u) << zel_error_name(rc);
            }
        }
    }
}

// Through a link the file it names is replaced, or made when the link dangles, as an ordinary open would;
// the link stays.
TEST(EncoderFromFile, WritesThroughALink) {
    // Each link is relative and is resolved from the folder that holds it.
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "textures");
    testsupport::write_text(dir / "textures" / "real.png", "old");
    struct Case {
        const char* link;
        const char* names; // relative to the link's folder
        const char* written;
    } cases[] = {
        {"link.png", "textures/real.png", "textures/real.png"},
        {"dangling.png", "textures/made.png", "textures/made.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        std::filesystem::create_symlink(c.names, dir / c.link);
        Encoder enc(0);
        ASSERT_EQ(zelEncoderInitializeFromFile(enc.e, (dir / c.link).wstring().c_str()), 0);
        g_body = [](ZELENCODER_IMPL* e) { zel::put_write(e, "new", 3); };
        ASSERT_EQ(zelEncoderExecute(enc.e), 0);
        // Cleared so the fixture destructor of the next iteration starts without a body.
        g_body = nullptr;
        EXPECT_TRUE(std::filesystem::is_symlink(dir / c.link));
        EXPECT_EQ(testsupport::read_text(dir / c.written), "new");
    }
    // "textures" ends with real.png and made.png and nothing else.
    EXPECT_EQ(testsupport::count_entries(dir / "textures"), 2);
}

// A pipe is written in place, but an open never waits for a reader: without one the output is refused
// with the open-failure code (a watchdog ends the test process instead of a hang).
TEST(EncoderFromFile, PipeWithoutAReaderIsRefusedAtOnce) {
    testsupport::TempDir dir;
    const auto fifo = dir / "out.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // If an open blocks waiting for a reader, SIGALRM ends the process after 30 seconds instead of
    // the test hanging.
    alarm(30);
    Encoder refused(0);
    // No reader has the pipe open yet, so the output is refused with ZELERR_FILE.
    EXPECT_EQ(zelEncoderInitializeFromFile(refused.e, fifo.wstring().c_str()), ZELERR_FILE);
    // A non-blocking reader opens without waiting for a writer, after which the encoder's open can
    // succeed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        Encoder enc(0);
        ASSERT_EQ(zelEncoderInitializeFromFile(enc.e, fifo.wstring().c_str()), 0);
        g_body = [](ZELENCODER_IMPL* e) { zel::put_write(e, "texture", 7); };
        EXPECT_EQ(zelEncoderExecute(enc.e), 0);
    }
    // Cancels the pending alarm once no open can block any more.
    alarm(0);
    char buffer[16] = {};
    // The buffer was zeroed and is larger than 7 bytes, so the read leaves a terminated string.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "texture");
    ::close(reader);
}

// Outputs a conversion must still make as an unprivileged user: an existing file in a folder that takes no
// new file is written in place (a refused execute leaves it as it was; a written one ends where the new
// content ends, wherever the writer moved back to); under a umask without owner write a new file is
// written and gets the mode an ordinary create gives.
TEST(EncoderFromFile, InPlaceAndUnderAUmaskWithoutOwnerWrite) {
    // The folder is made under a base that the unprivileged user can reach and is handed to that
    // user before it loses write permission.
    testsupport::TempDir dir("encoder", testsupport::reachable_temp_base());
    const auto folder = dir / "read-only folder";
    std::filesystem::create_directory(folder);
    testsupport::write_text(folder / "out.png", "a longer old picture");
    testsupport::give_to_unprivileged(dir.path());
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    // Returns true when the outcome matches `fail`: execute refused when `fail` is set and
    // succeeded otherwise. An initialisation failure gives false. The body writes "new data",
    // moves back to 0 and writes "NEW", which leaves "NEW data", 8 bytes.
    const auto execute = [](const std::filesystem::path& path, bool fail) {
        Encoder enc(0);
        if (zelEncoderInitializeFromFile(enc.e, path.wstring().c_str()) != 0)
            return false;
        g_body = [fail](ZELENCODER_IMPL* e) {
            if (fail)
                zel::error_abort(ZELERR_UNSUPPORTED);
            zel::put_write(e, "new data", 8);
            zel::wrpos_set(e, 0);
            zel::put_write(e, "NEW", 3);
        };
        return (zelEncoderExecute(enc.e) == 0) != fail;
    };
    EXPECT_TRUE(testsupport::run_unprivileged([&] {
        // The refused run must leave the 20-byte old content as it was before the successful run
        // writes the file.
        return execute(folder / "out.png", true) &&
               testsupport::read_text(folder / "out.png") == "a longer old picture" &&
               execute(folder / "out.png", false);
    }));
    // The old 20 bytes are cut to the 8 new ones, though the writer's last position was 3.
    EXPECT_EQ(testsupport::read_text(folder / "out.png"), "NEW data");
    EXPECT_EQ(testsupport::count_entries(folder), 1);

    EXPECT_TRUE(testsupport::run_unprivileged([&] { return execute(dir / "new.png", false); }, 0222));
    EXPECT_EQ(testsupport::read_text(dir / "new.png"), "NEW data");
    EXPECT_EQ(std::filesystem::status(dir / "new.png").permissions(), std::filesystem::perms(0444));
}

} // namespace

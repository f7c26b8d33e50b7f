// The decoder interface over a small fake format table, and the reader helpers over in-memory streams.
#include "codec_test_util.h"
#include "test_support.h"

#include "imagecodec/decoder/decoder_impl.h"
#include "imagecodec/decoder/zeldecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using codectest::MemoryReader;
using codectest::raised;

namespace {

// ---- A fake format table -------------------------------------------------------------------------------
//
// Fake data: [letter, width, height, bits, flags, palette (4 x RGB) for bits <= 8, pixels top row first
// (1 byte per pixel for bits <= 8, else BGR), alpha bytes (flag 1)].
// flags: 1 alpha, 2 raise 103 in the decode, 4 deliver three layers through the layer list.
// A reader whose letter does not match declares a bogus image (99 x 99 with alpha and a layer count) and
// switches the reader to big-endian, end-of-data mode before it refuses, so a later probe must not inherit
// any of it.

std::vector<std::string> g_log;

// Per-decode state that a probe creates in d->work and later calls reuse; param_a keeps the last
// value fake_param accepted.
struct FakeWork {
    uint8_t* scratch; // allocated by modes 0 and 1, freed only by mode -1 (the sanitizer build checks)
    long param_a;
};

// Mode 0 probes the header and palette, a positive mode decodes, a negative mode releases; each
// call is logged as letter plus mode so tests can check the call order.
template <char Letter> void fake_decode(ZELDECODER_IMPL* d, int mode) {
    g_log.push_back(std::string(1, Letter) + std::to_string(mode));
    auto* work = static_cast<FakeWork*>(d->work);
    // Release frees only the scratch buffer; the work block stays in d->work, so tests can still
    // inspect it after a failed decode.
    if (mode < 0) {
        if (work) {
            std::free(work->scratch);
            work->scratch = nullptr;
        }
        return;
    }
    // Only the probe allocates the work block; a decode reuses the one its probe left.
    if (mode == 0 && !zelMemAlloc(&d->work, sizeof(FakeWork)))
        zel::error_abort(ZELERR_MEMORY);
    work = static_cast<FakeWork*>(d->work);
    // Freeing before allocating keeps a repeated probe or decode from stacking scratch buffers,
    // and leaves exactly one for the release to free.
    std::free(work->scratch);
    work->scratch = static_cast<uint8_t*>(std::malloc(32));
    // Every probe and decode must start from the reader's defaults at position 0.
    if (d->big_endian || d->eof_mode || zel::rdpos_get(d) != 0)
        zel::error_abort(ZELERR_UNSUPPORTED);

    const int letter = zel::get_byte(d);
    const int width = zel::get_byte(d), height = zel::get_byte(d), bits = zel::get_byte(d);
    const int flags = zel::get_byte(d);
    // On a foreign letter the reader is left with every setting a later probe could wrongly
    // inherit before raising.
    if (letter != Letter) {
        zel::set_byte_order(d, true);
        zel::set_eof_mode(d, true);
        zel::set_size(d, 99, 99, 8, 0);
        zel::set_alpha(d, 1);
        d->layer_count = 7;
        zel::error_abort(ZELERR_INVALID);
    }
    // Four colours match the four palette entries fake_data writes.
    zel::set_size(d, width, height, bits, 4);
    if (flags & 1)
        zel::set_alpha(d, 1);
    // Reads 4 entries as red, green, blue without alpha bytes, matching fake_data's order.
    if (bits <= 8)
        zel::get_rgb(d, 4, false, false);
    // A probe stops after header and palette, so it reads 5 bytes, plus 12 for index images.
    if (mode == 0)
        return;

    if (flags & 2)
        zel::error_abort(ZELERR_MALFORMED);
    // One index byte per pixel up to 8 bits, otherwise three bytes in blue, green, red order.
    const int bpp = bits <= 8 ? 1 : 3;
    for (int y = 0; y < height; ++y) {
        // A short row aborts: 4 x 4 at 24 bits needs 12 bytes a row, and with 5 bytes cut the last
        // row gets only 7.
        if (zel::get_read(d, d->line, width * bpp) != width * bpp)
            zel::error_abort(ZELERR_TRUNCATED);
        zel::put_line(d, y);
        // One report per row, so 2 rows give 50 and 100.
        zel::do_progress(d->progress, static_cast<unsigned>(y + 1), static_cast<unsigned>(height));
    }
    // Only direct-colour images carry alpha bytes in the data; an index image's alpha is its
    // table.
    if ((flags & 1) && bits > 8) {
        for (int y = 0; y < height; ++y)
            zel::get_read(d, zel::alpha_y_adr(d, y), width);
    }
    // Flag 4 delivers three copies of the decoded image through the layer list; otherwise the
    // image is delivered as the single layer 0.
    if (flags & 4) {
        for (unsigned i = 0; i < 3; ++i) {
            zel::ilLayerAdd(d);
            zel::ilSetBI(d, i, zelDIBDuplicate(d->image.get()));
        }
        zel::call_layercallback(d);
    } else {
        zel::call_singleimage_layercallback(d, 0);
    }
}

// Answers only type 300 and only while its own decode is bound; a negative value is stored but
// reported as ZELERR_BADARG.
template <char Letter> int fake_param(ZELDECODER_IMPL* d, unsigned type, long a, long) {
    if (d->format.decode != fake_decode<Letter> || type != 300)
        return ZELERR_PARAM;
    static_cast<FakeWork*>(d->work)->param_a = a;
    return a < 0 ? ZELERR_BADARG : ZELERR_SUCCESS;
}

// Binds to anything without reading, for the reader-helper tests.
void accept_all(ZELDECODER_IMPL*, int) {}
int no_param(ZELDECODER_IMPL*, unsigned, long, long) {
    return ZELERR_PARAM;
}

// Each row is an id, a list of extensions each ending in a null with an extra null after the last,
// a decode and a parameter function. C shares "aaa" with A, which comes first.
const ZELDEC_FORMAT kFakeTable[] = {
    {1, L"aaa\0", fake_decode<'A'>, fake_param<'A'>},
    {2, L"bbb\0b2\0", fake_decode<'B'>, fake_param<'B'>},
    {3, L"aaa\0ccc\0", fake_decode<'C'>, fake_param<'C'>},
};
// A single row that binds any stream without reading it.
const ZELDEC_FORMAT kAcceptAll[] = {{9, L"zzz\0", accept_all, no_param}};

// Palette entry i is 10i+1, 10i+2, 10i+3; index pixels cycle 0 to 3, direct pixels count up byte
// by byte, alpha bytes are 200 + i.
std::vector<uint8_t> fake_data(char letter, int w, int h, int bits, int flags) {
    std::vector<uint8_t> data{static_cast<uint8_t>(letter), static_cast<uint8_t>(w), static_cast<uint8_t>(h),
                              static_cast<uint8_t>(bits), static_cast<uint8_t>(flags)};
    if (bits <= 8) {
        for (int i = 0; i < 4; ++i) {
            data.push_back(static_cast<uint8_t>(10 * i + 1));
            data.push_back(static_cast<uint8_t>(10 * i + 2));
            data.push_back(static_cast<uint8_t>(10 * i + 3));
        }
    }
    const int bpp = bits <= 8 ? 1 : 3;
    for (int i = 0; i < w * h * bpp; ++i)
        data.push_back(static_cast<uint8_t>(bits <= 8 ? i % 4 : i));
    if ((flags & 1) && bits > 8) {
        for (int i = 0; i < w * h; ++i)
            data.push_back(static_cast<uint8_t>(200 + i));
    }
    return data;
}

// A decoder over an in-memory stream with a table of its own; closes itself.
struct Decoder {
    ZELDECODER d = zelCreateDecoder();
    MemoryReader stream;
    // The log is cleared here so each test sees only the calls of this decoder.
    explicit Decoder(std::span<const ZELDEC_FORMAT> table = kFakeTable) {
        zel::use_format_table(d, table);
        g_log.clear();
    }
    ~Decoder() { zelCloseDecoder(d); }
    // The stream lives in this struct, so it outlives every call on the decoder; the size given is
    // the real byte count.
    int init(std::vector<uint8_t> bytes, const wchar_t* name) {
        stream.bytes = std::move(bytes);
        return zelDecoderInitialize(d, &stream, static_cast<unsigned>(stream.bytes.size()),
                                    MemoryReader::read, MemoryReader::setpos, MemoryReader::cleanup, name);
    }
    // -1 is left when the query writes nothing, and the query itself must succeed.
    int info(unsigned type) {
        int value = -1;
        EXPECT_EQ(zelDecoderGetDocInfo(d, type, &value, 0), 0);
        return value;
    }
};

// What the layer callback saw.
struct Delivery {
    // What one delivery looked like: its layer index, image shape, whether an alpha came with it,
    // the top row's bytes and palette entry 1.
    struct Seen {
        unsigned index;
        int width, height, bit_count, palette_count;
        bool alpha;
        std::vector<uint8_t> top_row;
        RGBQUAD palette1;
    };
    std::vector<Seen> seen;
    int answer = 0;
    // The layer's user pointer is the Delivery registered with the callback; a non-zero answer
    // stops delivery of later layers.
    static int callback(ZELLAYER* layer, unsigned index) {
        auto* self = static_cast<Delivery*>(layer->user);
        Seen s{index,
               layer->image->bmiHeader.biWidth,
               layer->image->bmiHeader.biHeight,
               layer->image->bmiHeader.biBitCount,
               zelDIBPaletteCount(layer->image),
               layer->alpha != nullptr,
               {},
               {}};
        // Row 0 through img_y_adr is the top row, whose bytes include the padding up to the
        // stride.
        const uint8_t* top = zel::img_y_adr(layer->image, 0);
        s.top_row.assign(top, top + zelDIBWidthBytes(layer->image));
        if (s.bit_count == 8)
            s.palette1 = zelDIBPalette(layer->image)[1];
        // The size reported with each layer must equal the image block's own size.
        EXPECT_EQ(layer->image_size, zelDIBSize(layer->image));
        self->seen.push_back(s);
        return self->answer;
    }
};

// ---- Format selection ----------------------------------------------------------------------------------

struct SelectCase {
    // A label, the data's letter, the name given, the accepted ids (empty: no list set), the
    // ignore-extension flag, the expected result, the id expected to be bound and the expected
    // call log.
    const char* what;
    char letter;
    const wchar_t* name;
    std::vector<int> accepted;
    bool ignore_extension;
    int result;
    int bound;
    std::vector<std::string> log;
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.what;
}

class Selection : public testing::TestWithParam<SelectCase> {};

// The accepted list goes in as a pointer and a count through the two long arguments.
TEST_P(Selection, BindsTheRightRowInTheRightOrder) {
    const SelectCase& c = GetParam();
    Decoder dec;
    if (!c.accepted.empty()) {
        ASSERT_EQ(zelSetDecoderParam(dec.d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(c.accepted.data()),
                                     static_cast<long>(c.accepted.size())),
                  0);
    }
    ASSERT_EQ(zelSetDecoderParam(dec.d, ZELDECPARAM_IGNORE_EXTENSION, c.ignore_extension, 0), 0);
    // The data is always a 2 x 2 24-bit image, so only the letter decides which reader accepts it.
    EXPECT_EQ(dec.init(fake_data(c.letter, 2, 2, 24, 0), c.name), c.result) << c.what;
    EXPECT_EQ(g_log, c.log) << c.what;
    if (c.result == 0) {
        EXPECT_EQ(dec.info(ZELDOCINFO_FORMAT), c.bound) << c.what;
    } else {
        // A failed initialisation leaves the decoder uninitialised, so execute refuses.
        EXPECT_EQ(zelDecoderExecute(dec.d), ZELERR_NOTINIT);
    }
}

// Trace for x.aaa with C data: the extension step tries only A, the first row listing "aaa", which
// refuses; probing then runs every row in table order, A again, then B, then C, which binds id 3.
// With {1} and x.zzz only A is probed, so B's data finds no reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    testing::Values(
        SelectCase{"extension in capitals", 'A', L"dir/x.AAA", {}, false, 0, 1, {"A0", "A-1"}},
        SelectCase{"second extension of a row", 'B', L"x.b2", {}, false, 0, 2, {"B0", "B-1"}},
        SelectCase{"only the first row with the extension is tried, then probing",
                   'C',
                   L"x.aaa",
                   {},
                   false,
                   0,
                   3,
                   {"A0", "A-1", "A0", "A-1", "B0", "B-1", "C0", "C-1"}},
        SelectCase{"no dot: probing only", 'B', L"noext", {}, false, 0, 2, {"A0", "A-1", "B0", "B-1"}},
        SelectCase{"empty name: probing only", 'B', L"", {}, false, 0, 2, {"A0", "A-1", "B0", "B-1"}},
        SelectCase{"ignore-extension flag", 'B', L"x.bbb", {}, true, 0, 2, {"A0", "A-1", "B0", "B-1"}},
        SelectCase{
            "the extension step ignores the accepted list", 'B', L"x.bbb", {1}, false, 0, 2, {"B0", "B-1"}},
        SelectCase{
            "probing honours the accepted list", 'B', L"x.zzz", {1}, false, ZELERR_INVALID, 0, {"A0", "A-1"}},
        SelectCase{"accepted list order does not change table order",
                   'C',
                   L"x",
                   {3, 2},
                   false,
                   0,
                   3,
                   {"B0", "B-1", "C0", "C-1"}},
        SelectCase{"nothing accepts",
                   'Q',
                   L"x.aaa",
                   {},
                   false,
                   ZELERR_INVALID,
                   0,
                   {"A0", "A-1", "A0", "A-1", "B0", "B-1", "C0", "C-1"}}));

// A's refused probe set 99 x 99, alpha, 7 layers and big-endian mode; after B binds none of it may
// show in the document information or the delivered layer.
TEST(DecoderSelection, RefusedProbesLeaveNothingBehind) {
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('B', 3, 2, 24, 0), L"x.aaa"), 0);
    EXPECT_EQ(dec.info(ZELDOCINFO_WIDTH), 3);
    EXPECT_EQ(dec.info(ZELDOCINFO_HEIGHT), 2);
    EXPECT_EQ(dec.info(ZELDOCINFO_BITCOUNT), 24);
    EXPECT_EQ(dec.info(ZELDOCINFO_LAYERCOUNT), 0);
    Delivery delivery;
    zelSetDecoderLayerCallback(dec.d, Delivery::callback, &delivery);
    ASSERT_EQ(zelDecoderExecute(dec.d), 0);
    ASSERT_EQ(delivery.seen.size(), 1u);
    EXPECT_FALSE(delivery.seen[0].alpha);
}

// C binds only if its probe sees position 0 and default byte order and end mode, since fake_decode
// raises otherwise.
TEST(DecoderSelection, EveryProbeStartsAtPositionZeroWithDefaultReaderSettings) {
    // A and B read five bytes and leave big-endian, end-of-data mode behind; C checks the defaults.
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('C', 1, 1, 24, 0), L"x"), 0);
    EXPECT_EQ(dec.info(ZELDOCINFO_FORMAT), 3);
}

// ---- Initialisation, parameters, document information ----------------------------------------------------

TEST(DecoderInterface, ArgumentsAndOrder) {
    // Every entry point refuses a null decoder with ZELERR_BADARG, except the document query,
    // which answers ZELERR_NOTINIT.
    EXPECT_EQ(zelDecoderInitialize(nullptr, nullptr, 1, MemoryReader::read, nullptr, nullptr, L"x"),
              ZELERR_BADARG);
    EXPECT_EQ(zelDecoderInitializeFromFile(nullptr, L"x.png"), ZELERR_BADARG);
    EXPECT_EQ(zelSetDecoderParam(nullptr, 1, 0, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetDecoderLayerCallback(nullptr, nullptr, nullptr), ZELERR_BADARG);
    EXPECT_EQ(zelSetDecoderProgressCallback(nullptr, nullptr, 0), ZELERR_BADARG);
    EXPECT_EQ(zelDecoderExecute(nullptr), ZELERR_BADARG);
    EXPECT_EQ(zelCloseDecoder(nullptr), ZELERR_BADARG);
    int value = 0;
    EXPECT_EQ(zelDecoderGetDocInfo(nullptr, 2, &value, 0), ZELERR_NOTINIT);

    Decoder dec;
    // Before initialisation the document query and execute answer ZELERR_NOTINIT and an unknown
    // parameter type ZELERR_PARAM.
    EXPECT_EQ(zelDecoderGetDocInfo(dec.d, ZELDOCINFO_WIDTH, &value, 0), ZELERR_NOTINIT);
    EXPECT_EQ(zelSetDecoderParam(dec.d, 901, 1, 0), ZELERR_PARAM);
    EXPECT_EQ(zelDecoderExecute(dec.d), ZELERR_NOTINIT);
    // An empty or null file name, a stream size of 0 or a null read function are refused.
    EXPECT_EQ(zelDecoderInitializeFromFile(dec.d, L""), ZELERR_BADARG);
    EXPECT_EQ(zelDecoderInitializeFromFile(dec.d, nullptr), ZELERR_BADARG);
    MemoryReader empty;
    EXPECT_EQ(zelDecoderInitialize(dec.d, &empty, 0, MemoryReader::read, nullptr, nullptr, L"x"),
              ZELERR_BADARG);
    EXPECT_EQ(zelDecoderInitialize(dec.d, &empty, 5, nullptr, nullptr, nullptr, L"x"), ZELERR_BADARG);

    // Once bound, a second initialisation with another stream is refused; document types 0 and 8
    // and a null value pointer are refused too.
    ASSERT_EQ(dec.init(fake_data('A', 2, 2, 8, 0), L"x.aaa"), 0);
    MemoryReader other;
    other.bytes = fake_data('A', 2, 2, 8, 0);
    EXPECT_EQ(zelDecoderInitialize(dec.d, &other, 10, MemoryReader::read, MemoryReader::setpos,
                                   MemoryReader::cleanup, L"x.aaa"),
              ZELERR_BADARG);
    EXPECT_EQ(zelDecoderGetDocInfo(dec.d, 8, &value, 0), ZELERR_BADARG);
    EXPECT_EQ(zelDecoderGetDocInfo(dec.d, 0, &value, 0), ZELERR_BADARG);
    EXPECT_EQ(zelDecoderGetDocInfo(dec.d, 2, nullptr, 0), ZELERR_BADARG);
    EXPECT_EQ(other.cleanups, 0); // a refused stream stays the caller's
}

// After binding, types other than the interface's own go to the bound row's parameter function,
// with its result passed back.
TEST(DecoderInterface, ParametersReachTheBoundFormatAfterInitialisation) {
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('B', 2, 2, 8, 0), L"x.bbb"), 0);
    EXPECT_EQ(zelSetDecoderParam(dec.d, 300, 42, 0), 0);
    EXPECT_EQ(static_cast<FakeWork*>(dec.d->work)->param_a, 42);
    EXPECT_EQ(zelSetDecoderParam(dec.d, 300, -1, 0), ZELERR_BADARG);
    EXPECT_EQ(zelSetDecoderParam(dec.d, 301, 1, 0), ZELERR_PARAM);
    // Types 1 and 2 are the interface's own at any time.
    EXPECT_EQ(zelSetDecoderParam(dec.d, ZELDECPARAM_FORMATS, 0, 0), 0);
    EXPECT_EQ(zelSetDecoderParam(dec.d, ZELDECPARAM_IGNORE_EXTENSION, 1, 0), 0);
}

// A stream no format accepted stays with the decoder, not cleaned up, until a new stream replaces
// it or the decoder closes.
TEST(DecoderInterface, StreamIsCleanedUpOnceAndFailedAttemptsDoNotLeakIt) {
    MemoryReader first, second;
    first.bytes = fake_data('Q', 1, 1, 24, 0);
    second.bytes = fake_data('A', 1, 1, 24, 0);
    {
        Decoder dec;
        ASSERT_EQ(zelDecoderInitialize(dec.d, &first, 10, MemoryReader::read, MemoryReader::setpos,
                                       MemoryReader::cleanup, L"x"),
                  ZELERR_INVALID);
        EXPECT_EQ(first.cleanups, 0);
        // Another stream replaces the one of the failed attempt, which is released then.
        ASSERT_EQ(zelDecoderInitialize(dec.d, &second, 10, MemoryReader::read, MemoryReader::setpos,
                                       MemoryReader::cleanup, L"x"),
                  0);
        EXPECT_EQ(first.cleanups, 1);
        EXPECT_EQ(second.cleanups, 0);
    }
    // Closing cleans up the bound stream exactly once and does not clean up the replaced one
    // again.
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 1);

    // Retrying with the same stream keeps it; close releases it once.
    MemoryReader retried;
    retried.bytes = fake_data('B', 1, 1, 24, 0);
    {
        Decoder dec;
        const int only_a[] = {1};
        // Accepting only id 1 makes B's data fail; a null list with count 0 then lifts the
        // restriction.
        zelSetDecoderParam(dec.d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(only_a), 1);
        ASSERT_EQ(zelDecoderInitialize(dec.d, &retried, 10, MemoryReader::read, MemoryReader::setpos,
                                       MemoryReader::cleanup, L"x"),
                  ZELERR_INVALID);
        zelSetDecoderParam(dec.d, ZELDECPARAM_FORMATS, 0, 0);
        ASSERT_EQ(zelDecoderInitialize(dec.d, &retried, 10, MemoryReader::read, MemoryReader::setpos,
                                       MemoryReader::cleanup, L"x"),
                  0);
        EXPECT_EQ(retried.cleanups, 0);
    }
    EXPECT_EQ(retried.cleanups, 1);
}

// ---- Execute --------------------------------------------------------------------------------------------

TEST(DecoderExecute, DeliversAnIndexImageWithItsPalette) {
    // 2-bit data is delivered as 8-bit with its 4-entry palette; entry 1 comes from the data bytes
    // 11, 12, 13 and the top row's indexes are 0, 1, 2.
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('A', 3, 2, 2, 0), L"x.aaa"), 0);
    Delivery delivery;
    zelSetDecoderLayerCallback(dec.d, Delivery::callback, &delivery);
    ASSERT_EQ(zelDecoderExecute(dec.d), 0);
    ASSERT_EQ(delivery.seen.size(), 1u);
    const auto& seen = delivery.seen[0];
    EXPECT_EQ(seen.width, 3);
    EXPECT_EQ(seen.bit_count, 8);
    EXPECT_EQ(seen.palette_count, 4);
    EXPECT_EQ(seen.palette1.rgbRed, 11);
    EXPECT_EQ(seen.palette1.rgbGreen, 12);
    EXPECT_EQ(seen.palette1.rgbBlue, 13);
    EXPECT_EQ(std::vector<uint8_t>(seen.top_row.begin(), seen.top_row.begin() + 3),
              (std::vector<uint8_t>{0, 1, 2}));
    // Probe, release, decode, release: the decode reuses the probe's binding rather than probing
    // again.
    EXPECT_EQ(g_log, (std::vector<std::string>{"A0", "A-1", "A1", "A-1"}));
    // Executes may repeat.
    ASSERT_EQ(zelDecoderExecute(dec.d), 0);
    EXPECT_EQ(delivery.seen.size(), 2u);
}

// Alpha row 1 pixel 1 is alpha byte 3 of the data, so 200 + 3 = 203; a single image has delay 0
// and no name.
TEST(DecoderExecute, DeliversDirectColourWithAlpha) {
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('A', 2, 2, 24, 1), L"x.aaa"), 0);
    struct Check {
        static int callback(ZELLAYER* layer, unsigned) {
            EXPECT_EQ(layer->image->bmiHeader.biBitCount, 24);
            EXPECT_NE(layer->alpha, nullptr);
            EXPECT_EQ(layer->alpha_size, zelDIBSize(layer->alpha));
            EXPECT_EQ(*zel::img_y_adr(layer->alpha, 0), 200);
            EXPECT_EQ(zel::img_y_adr(layer->alpha, 1)[1], 203);
            EXPECT_EQ(layer->delay, 0);
            EXPECT_EQ(layer->name, nullptr);
            return 0;
        }
    };
    zelSetDecoderLayerCallback(dec.d, Check::callback, nullptr);
    EXPECT_EQ(zelDecoderExecute(dec.d), 0);
}

// With answer 5 only layer 0 is seen, yet execute still returns 0; with answer 0 all three layers
// arrive.
TEST(DecoderExecute, LayerCallbackStopsTheDeliveryButNotTheDecode) {
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('A', 2, 1, 8, 4), L"x.aaa"), 0);
    Delivery delivery;
    delivery.answer = 5;
    zelSetDecoderLayerCallback(dec.d, Delivery::callback, &delivery);
    EXPECT_EQ(zelDecoderExecute(dec.d), 0);
    ASSERT_EQ(delivery.seen.size(), 1u);
    EXPECT_EQ(delivery.seen[0].index, 0u);

    delivery.answer = 0;
    delivery.seen.clear();
    Decoder all;
    ASSERT_EQ(all.init(fake_data('A', 2, 1, 8, 4), L"x.aaa"), 0);
    zelSetDecoderLayerCallback(all.d, Delivery::callback, &delivery);
    EXPECT_EQ(zelDecoderExecute(all.d), 0);
    ASSERT_EQ(delivery.seen.size(), 3u);
    EXPECT_EQ(delivery.seen[2].index, 2u);
}

// Flag 2 makes the decode raise ZELERR_MALFORMED; the release still runs and frees the scratch
// buffer.
TEST(DecoderExecute, ReleaseRunsAfterAFailedDecode) {
    Decoder dec;
    ASSERT_EQ(dec.init(fake_data('A', 2, 2, 24, 2), L"x.aaa"), 0);
    EXPECT_EQ(zelDecoderExecute(dec.d), ZELERR_MALFORMED);
    EXPECT_EQ(g_log, (std::vector<std::string>{"A0", "A-1", "A1", "A-1"}));
    EXPECT_EQ(static_cast<FakeWork*>(dec.d->work)->scratch, nullptr);
}

// 4 x 4 at 24 bits is 5 + 48 bytes; dropping the last 5 leaves the last row 7 bytes short of its
// 12.
TEST(DecoderExecute, TruncatedDataIsReported) {
    Decoder dec;
    auto data = fake_data('A', 4, 4, 24, 0);
    data.erase(data.end() - 5, data.end());
    ASSERT_EQ(dec.init(data, L"x.aaa"), 0);
    EXPECT_EQ(zelDecoderExecute(dec.d), ZELERR_TRUNCATED);
}

// Records each percent and asks for cancellation when it equals at.
struct Cancel {
    std::vector<unsigned> reported;
    unsigned at;
    static bool callback(long user, unsigned percent) {
        auto* self = reinterpret_cast<Cancel*>(user);
        self->reported.push_back(percent);
        return percent == self->at;
    }
};

// at 0 cancels on the report made before the decode, so fake_decode is never called; 50 and 100
// cancel after the first and second rows; 1000 never cancels and sees 0, 50, 100 and a second 100,
// since the ends are reported even when repeated.
TEST(DecoderExecute, ProgressAndCancel) {
    for (unsigned at : {0u, 50u, 100u, 1000u}) {
        Decoder dec;
        ASSERT_EQ(dec.init(fake_data('A', 2, 2, 24, 0), L"x.aaa"), 0);
        Cancel cancel{{}, at};
        zelSetDecoderProgressCallback(dec.d, Cancel::callback, reinterpret_cast<long>(&cancel));
        Delivery delivery;
        zelSetDecoderLayerCallback(dec.d, Delivery::callback, &delivery);
        g_log.clear();
        const int rc = zelDecoderExecute(dec.d);
        EXPECT_EQ(rc, at == 1000u ? 0 : ZELERR_CANCELLED) << at;
        if (at == 0) {
            EXPECT_TRUE(g_log.empty()); // the image was never read
            EXPECT_EQ(cancel.reported, (std::vector<unsigned>{0}));
        }
        if (at == 1000u) {
            EXPECT_EQ(cancel.reported, (std::vector<unsigned>{0, 50, 100, 100}));
        }
    }
}

// ---- Files ----------------------------------------------------------------------------------------------

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A FIFO without a writer would block an ordinary open for ever: it must be refused at once like any other
// file that is not a regular one (a watchdog ends the test process instead of a hang).
TEST(DecoderFromFile, RefusedFilesAreClosed) {
    // A missing file, a directory, a FIFO, a link to it and /dev/zero give ZELERR_FILE; an empty
    // file is refused like a zero-size stream and junk like data no format accepts. The count
    // afterwards shows no refused file kept a descriptor.
    testsupport::TempDir dir;
    testsupport::write_text(dir / "empty.png", "");
    testsupport::write_text(dir / "junk.png", "not an image at all");
    std::filesystem::create_directory(dir / "folder.png");
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "fifo.png", dir / "link to fifo.png");
    const size_t before = open_descriptors();
    struct Case {
        std::filesystem::path path;
        int result;
    };
    alarm(30);
    for (const Case& c : {Case{dir / "missing.png", ZELERR_FILE}, Case{dir / "folder.png", ZELERR_FILE},
                          Case{dir / "empty.png", ZELERR_BADARG}, Case{dir / "junk.png", ZELERR_INVALID},
                          Case{dir / "fifo.png", ZELERR_FILE}, Case{dir / "link to fifo.png", ZELERR_FILE},
                          Case{"/dev/zero", ZELERR_FILE}}) {
        ZELDECODER d = zelCreateDecoder();
        EXPECT_EQ(zelDecoderInitializeFromFile(d, c.path.wstring().c_str()), c.result) << c.path;
        zelCloseDecoder(d);
    }
    alarm(0);
    EXPECT_EQ(open_descriptors(), before);
}

// The stream size is an unsigned 32-bit value, so a file of 2^32 + 1 bytes cannot be described and
// is refused; the file is sparse, and the test is skipped where that is impossible.
TEST(DecoderFromFile, SizesBeyond32BitsAreRefused) {
    testsupport::TempDir dir;
    const auto path = dir / "huge.png";
    testsupport::write_text(path, "x");
    std::error_code ec;
    std::filesystem::resize_file(path, (uint64_t{1} << 32) + 1, ec);
    if (ec)
        GTEST_SKIP() << "no sparse files here";
    ZELDECODER d = zelCreateDecoder();
    EXPECT_EQ(zelDecoderInitializeFromFile(d, path.wstring().c_str()), ZELERR_FILE);
    zelCloseDecoder(d);
}

// The file stays open, one descriptor more, while the decoder lives, and closing the decoder
// closes it.
TEST(DecoderFromFile, BindsAFileThroughTheFakeTable) {
    testsupport::TempDir dir;
    const auto data = fake_data('B', 2, 2, 24, 0);
    testsupport::write_file(dir / "image.bbb", data.data(), data.size());
    const size_t before = open_descriptors();
    {
        Decoder dec;
        ASSERT_EQ(zelDecoderInitializeFromFile(dec.d, (dir / "image.bbb").wstring().c_str()), 0);
        Delivery delivery;
        zelSetDecoderLayerCallback(dec.d, Delivery::callback, &delivery);
        EXPECT_EQ(zelDecoderExecute(dec.d), 0);
        EXPECT_EQ(delivery.seen.size(), 1u);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// ---- Reader helpers -------------------------------------------------------------------------------------

// A decoder bound to `bytes` through a format that reads nothing while probing.
struct Bound : Decoder {
    // Counters are reset after binding so the reader tests count only their own reads and seeks.
    explicit Bound(std::vector<uint8_t> bytes) : Decoder(kAcceptAll) {
        EXPECT_EQ(init(std::move(bytes), L"x"), 0);
        stream.reads = stream.seeks = 0;
    }
};

// Past the last byte get_byte raises ZELERR_TRUNCATED; in end-of-data mode it returns -1 instead,
// and position and size stay at 5.
TEST(Reader, BytesUntilTheEnd) {
    Bound b({1, 2, 3, 4, 5});
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(zel::get_byte(b.d), i);
    EXPECT_EQ(raised([&] { zel::get_byte(b.d); }), ZELERR_TRUNCATED);
    zel::set_eof_mode(b.d, true);
    EXPECT_EQ(zel::get_byte(b.d), -1);
    EXPECT_EQ(zel::rdpos_get(b.d), 5u);
    EXPECT_EQ(zel::rdfsize_get(b.d), 5u);
}

// Bytes 0, 0, 1, 2 read big-endian are 0x00000102 = 258 and little-endian 0x02010000 = 33619968;
// the word at position 2 is 0x0201 or 0x0102.
TEST(Reader, ByteOrders) {
    Bound b({0, 0, 1, 2, 0, 0, 1, 2});
    zel::set_byte_order(b.d, true);
    EXPECT_EQ(zel::get_long(b.d), 258);
    zel::set_byte_order(b.d, false);
    EXPECT_EQ(zel::get_long(b.d), 33619968);
    zel::rdpos_set(b.d, 2);
    EXPECT_EQ(zel::get_word(b.d), 0x0201u);
    zel::rdpos_set(b.d, 2);
    zel::set_byte_order(b.d, true);
    EXPECT_EQ(zel::get_word(b.d), 0x0102u);
}

// get_read returns the bytes actually read, 4 of 10; at the end it raises, or returns -1 in
// end-of-data mode; a negative length is malformed.
TEST(Reader, ShortReadsAndTheEnd) {
    Bound b({1, 2, 3, 4});
    uint8_t buffer[10] = {};
    EXPECT_EQ(zel::get_read(b.d, buffer, 10), 4);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(raised([&] { zel::get_read(b.d, buffer, 10); }), ZELERR_TRUNCATED);
    zel::set_eof_mode(b.d, true);
    EXPECT_EQ(zel::get_read(b.d, buffer, 10), -1);
    EXPECT_EQ(raised([&] { zel::get_read(b.d, buffer, -1); }), ZELERR_MALFORMED);
}

// A failing stream read raises ZELERR_TRUNCATED even in end-of-data mode; a refused seek raises
// ZELERR_MALFORMED for absolute and relative moves alike.
TEST(Reader, ReadErrorsAndRefusedSeeks) {
    Bound b({1, 2, 3});
    b.stream.fail_reads = true;
    EXPECT_EQ(raised([&] { zel::get_byte(b.d); }), ZELERR_TRUNCATED);
    zel::set_eof_mode(b.d, true);
    uint8_t buffer[2];
    EXPECT_EQ(raised([&] { zel::get_read(b.d, buffer, 2); }), ZELERR_TRUNCATED); // an error, not an end
    b.stream.fail_seeks = true;
    EXPECT_EQ(raised([&] { zel::rdpos_set(b.d, 100); }), ZELERR_MALFORMED);
    EXPECT_EQ(raised([&] { zel::rdpos_set_skip(b.d, 1); }), ZELERR_MALFORMED);
    EXPECT_EQ(raised([&] { zel::rdpos_set_skip(b.d, -1); }), ZELERR_MALFORMED);
}

// Byte i holds i * 7 truncated to a byte, so each read checks its own position.
TEST(Reader, ForwardMovesInsideTheBufferDoNotSeek) {
    std::vector<uint8_t> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    Bound b(bytes);
    for (int i = 0; i < 5; ++i)
        zel::get_byte(b.d);
    // A forward move that stays within the already buffered bytes only moves the read pointer.
    zel::rdpos_set(b.d, 10);
    EXPECT_EQ(b.stream.seeks, 0);
    EXPECT_EQ(zel::get_byte(b.d), static_cast<uint8_t>(10 * 7));

    std::vector<uint8_t> sink(40000);
    zel::rdpos_set(b.d, 0);
    EXPECT_EQ(b.stream.seeks, 1); // backwards: a real seek
    ASSERT_EQ(zel::get_read(b.d, sink.data(), 40000), 40000);
    EXPECT_EQ(sink[39999], static_cast<uint8_t>(39999 * 7));
    EXPECT_EQ(b.stream.reads, 3); // the first refill, then two more for 40000 bytes
    zel::rdpos_set(b.d, 0);
    EXPECT_EQ(b.stream.seeks, 2);
    zel::rdpos_set(b.d, 69999); // past the buffered bytes: a seek too
    EXPECT_EQ(b.stream.seeks, 3);
    EXPECT_EQ(zel::get_byte(b.d), static_cast<uint8_t>(69999 * 7));
}

// Skipping 3 makes byte 3 the new position 0, so position 2 then reads byte 5, value 3.
TEST(Reader, BaseOffsetMovesPositionZero) {
    Bound b({9, 9, 9, 1, 2, 3});
    zel::set_eof_mode(b.d, true);
    zel::rdpos_set_skip(b.d, 3);
    EXPECT_EQ(zel::rdpos_get(b.d), 0u);
    EXPECT_EQ(zel::get_byte(b.d), 1);
    zel::rdpos_set(b.d, 2);
    EXPECT_EQ(zel::get_byte(b.d), 3);
    EXPECT_EQ(raised([&] { zel::get_byte(b.d); }), ZELERR_TRUNCATED); // end-of-data mode was cleared
}

// Requested width, height, bits and colours, the expected raised code and the colour count
// expected to be stored.
struct SizeCase {
    int w, h, bits, colours;
    int result;
    int stored_colours;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.w << "x" << c.h << " bits " << c.bits << " colours " << c.colours;
}

class SetSize : public testing::TestWithParam<SizeCase> {};

// Width and height run 1 to 12800, bits 1 to 48, colours from 0; up to 8 bits the count is capped
// at 2^bits (4 bits with 100 stores 16), above 8 bits it is kept as given.
TEST_P(SetSize, RangesAndColourCounts) {
    const SizeCase& c = GetParam();
    Bound b({0});
    EXPECT_EQ(raised([&] { zel::set_size(b.d, c.w, c.h, c.bits, c.colours); }), c.result);
    if (c.result == 0) {
        EXPECT_EQ(b.d->width, c.w);
        EXPECT_EQ(b.d->bit_count, c.bits);
        EXPECT_EQ(b.d->colours, c.stored_colours);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetSize,
                         testing::Values(SizeCase{10, 10, 4, 0, 0, 0}, SizeCase{10, 10, 4, 100, 0, 16},
                                         SizeCase{10, 10, 8, 3, 0, 3}, SizeCase{12800, 12800, 48, 7, 0, 7},
                                         SizeCase{1, 1, 32, 2000000000, 0, 2000000000},
                                         SizeCase{12801, 10, 8, 0, ZELERR_INVALID, 0},
                                         SizeCase{10, 0, 8, 0, ZELERR_INVALID, 0},
                                         SizeCase{10, 10, 0, 0, ZELERR_INVALID, 0},
                                         SizeCase{10, 10, 49, 0, ZELERR_INVALID, 0},
                                         SizeCase{10, 10, 8, -1, ZELERR_INVALID, 0}));

// Once size_fixed is set, a larger width or bit count raises, while a smaller height is accepted
// but not stored.
TEST(Reader, SizeCannotGrowDuringExecute) {
    Bound b({0});
    zel::set_size(b.d, 10, 10, 8, 0);
    b.d->size_fixed = true;
    EXPECT_EQ(raised([&] { zel::set_size(b.d, 20, 10, 8, 0); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::set_size(b.d, 10, 10, 24, 0); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::set_size(b.d, 10, 5, 8, 0); }), 0);
    EXPECT_EQ(b.d->height, 10); // nothing stored during execute
}

// One bit gives black and white, 0 or 9 bits a 256-step grey ramp, 2 bits steps of 255 / 3 = 85;
// every alpha starts at 255.
TEST(Reader, GreyRampsAndPalettes) {
    Bound b({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    zel::init_rgb(b.d, 1);
    EXPECT_EQ(b.d->palette[0].red, 0);
    EXPECT_EQ(b.d->palette[1].green, 255);
    EXPECT_EQ(b.d->palette[2].blue, 0);
    for (int bits : {0, 9}) {
        zel::init_rgb(b.d, bits);
        EXPECT_EQ(b.d->palette[128].red, 128);
        EXPECT_EQ(b.d->palette[255].red, 255);
    }
    zel::init_rgb(b.d, 2);
    EXPECT_EQ(b.d->palette[1].red, 85);
    EXPECT_EQ(b.d->alpha_table[200], 255);

    // Each entry reads as blue, green, red, alpha: bytes 1 to 4 give blue 1, red 3, alpha 4, and
    // bytes 5 to 8 give red 7, alpha 8.
    zel::get_rgb(b.d, 2, true, true); // blue, green, red, alpha
    EXPECT_EQ(b.d->palette[0].red, 3);
    EXPECT_EQ(b.d->palette[0].blue, 1);
    EXPECT_EQ(b.d->alpha_table[0], 4);
    EXPECT_EQ(b.d->palette[1].red, 7);
    EXPECT_EQ(b.d->alpha_table[1], 8);
    EXPECT_EQ(b.d->palette[2].red, 0); // the rest become black
    EXPECT_EQ(b.d->palette[255].green, 0);
    // vcheck returns a value inside the range and raises ZELERR_INVALID for one outside.
    EXPECT_EQ(zel::vcheck(1, 5, 9), 5);
    EXPECT_EQ(raised([] { zel::vcheck(1, 10, 9); }), ZELERR_INVALID);
}

// A decoder in the middle of execute, with its images allocated as execute allocates them.
struct Executing : Bound {
    // Mirrors execute's layout: the line buffer starts after the first zelWidthBytes(w) bytes of a
    // work block sized for 3w + w + 16 bytes; an 8-bit alpha is the 16 x 16 table.
    explicit Executing(int w, int h, int bits, bool alpha) : Bound({0}) {
        zel::set_size(d, w, h, bits, 0);
        if (alpha)
            zel::set_alpha(d, 1);
        d->image.reset(zelDIBAlloc(w, h, static_cast<unsigned>(bits), 4));
        d->image_bits = zelDIBBits(d->image.get());
        d->work_buffer = zel::alloc_block(zelWidthBytes(3 * w) + zelWidthBytes(w) + 16);
        d->line = d->work_buffer.get() + zelWidthBytes(w);
        d->line_size = zelDIBWidthBytes(d->image.get());
        if (alpha)
            d->alpha_image.reset(zelDIBAllocAlpha(w, h, static_cast<unsigned>(bits)));
    }
};

// y_adr matches the image's rows and raises outside 0 to 19.
TEST(Lines, RowsAndLineBuffer) {
    Executing e(3, 20, 8, true);
    EXPECT_EQ(zel::y_adr(e.d, 0), zel::img_y_adr(e.d->image.get(), 0));
    EXPECT_EQ(raised([&] { zel::y_adr(e.d, 20); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::y_adr(e.d, -1); }), ZELERR_INVALID);
    // The alpha of an index image is the 16-row table: rows past it are refused, not written.
    EXPECT_NE(zel::alpha_y_adr(e.d, 15), nullptr);
    EXPECT_EQ(raised([&] { zel::alpha_y_adr(e.d, 16); }), ZELERR_INVALID);
    // After reset_alpha there is no alpha image, so alpha_y_adr returns null instead of raising.
    zel::reset_alpha(e.d);
    EXPECT_EQ(zel::alpha_y_adr(e.d, 16), nullptr);

    // ext4_buf unpacks two pixels a byte, high nibble first, as many as the width: 0xAB, 0xC0
    // gives 0x0A, 0x0B, 0x0C for width 3.
    const uint8_t packed[] = {0xAB, 0xC0};
    zel::ext4_buf(e.d, packed);
    EXPECT_EQ(std::vector<uint8_t>(e.d->line, e.d->line + 3), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
    // Sets pixels 1 and 2 of the line to 7; a run from 2 of length 2 would pass width 3 and
    // raises.
    zel::put_nbyte(e.d, 1, 2, 7);
    zel::put_line(e.d, 19);
    const uint8_t* bottom = zel::img_y_adr(e.d->image.get(), 19);
    EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 3), (std::vector<uint8_t>{0x0A, 7, 7}));
    EXPECT_EQ(raised([&] { zel::put_nbyte(e.d, 2, 2, 0); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::put_nbyte(e.d, -1, 1, 0); }), ZELERR_INVALID);
    EXPECT_EQ(raised([&] { zel::put_line(e.d, 20); }), ZELERR_INVALID);
}

// widen_palette grows the palette to 10 entries, which moves the pixel bits, yet keeps every pixel
// and refreshes image_bits.
TEST(Lines, WidenPaletteKeepsPixels) {
    Executing e(2, 2, 8, false);
    zel::img_y_adr(e.d->image.get(), 1)[1] = 9;
    zel::widen_palette(e.d, 10);
    EXPECT_EQ(zelDIBPaletteCount(e.d->image.get()), 10);
    EXPECT_EQ(zel::img_y_adr(e.d->image.get(), 1)[1], 9);
    EXPECT_EQ(e.d->image_bits, zelDIBBits(e.d->image.get()));
}

// A new layer starts with param5 100 and delay 10; setting an image on a layer releases the one it
// had, and one for an index past the count is released at once.
TEST(LayerList, OwnershipAndDefaults) {
    Bound b({0});
    zel::ilLayerAdd(b.d);
    EXPECT_EQ(zel::ilGetSize(b.d), 1u);
    EXPECT_EQ(b.d->layers[0].param5, 100);
    EXPECT_EQ(b.d->layers[0].delay, 10);
    zel::ilSetBI(b.d, 0, zelDIBAlloc(1, 1, 24, 0));
    zel::ilSetBI(b.d, 0, zelDIBAlloc(2, 1, 24, 0)); // replaces (and releases) the first
    EXPECT_EQ(zel::ilGetBI(b.d, 0)->bmiHeader.biWidth, 2);
    zel::ilSetBIA(b.d, 5, zelDIBAlloc(1, 1, 8, 0)); // past the count: released at once
    EXPECT_EQ(zel::ilGetBIA(b.d, 5), nullptr);
    zel::ilSetInvisible(b.d, 0, false);
    EXPECT_TRUE(b.d->layers[0].invisible);
    zel::ilSetAnimeFrame(b.d, 0, 7);
    EXPECT_EQ(b.d->layers[0].delay, 7);
    zel::ilSetAnimationMode(b.d, 2);
    zel::ilSetAnimeLoop(b.d, 3);
    EXPECT_EQ(b.info(ZELDOCINFO_ANIMATIONMODE), 2);
    EXPECT_EQ(b.info(ZELDOCINFO_LOOPCOUNT), 3);
    // Both delivery helpers answer ZELERR_BADARG on this decoder.
    EXPECT_EQ(zel::call_layercallback(b.d), ZELERR_BADARG);
    EXPECT_EQ(zel::call_singleimage_layercallback(b.d, 0), ZELERR_BADARG);
}

// ---- Palette remapping ----------------------------------------------------------------------------------

zel::DibHandle indexed(int palette_count, std::vector<uint8_t> pixels) {
    // One row of the given indexes; entry i is blue i, green 2i, red 3i, so every entry is
    // distinct.
    zel::DibHandle image(
        zelDIBAlloc(static_cast<int>(pixels.size()), 1, 8, static_cast<unsigned>(palette_count)));
    RGBQUAD* pal = zelDIBPalette(image.get());
    for (int i = 0; i < palette_count; ++i)
        pal[i] =
            RGBQUAD{static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i), 0};
    std::copy(pixels.begin(), pixels.end(), zel::img_y_adr(image.get(), 0));
    return image;
}

std::vector<uint8_t> row0(BITMAPINFO* image) {
    const uint8_t* row = zel::img_y_adr(image, 0);
    return std::vector<uint8_t>(row, row + image->bmiHeader.biWidth);
}

// The map gives, for each new index, the old one; a pixel whose old index appears nowhere in the
// map becomes the palette count, 16, which in a byte is 0 for a 256-entry palette.
TEST(Remap, IndexesNamedNowhereGoToThePaletteCount) {
    std::array<uint8_t, 256> map{};
    for (int i = 0; i < 256; ++i)
        map[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 7 ? 8 : i); // 7 appears nowhere
    auto small = indexed(16, {7, 8, 3});
    zel::RemapImageConvert(small.get(), map.data());
    EXPECT_EQ(row0(small.get()), (std::vector<uint8_t>{16, 7, 3}));
    auto full = indexed(256, {7, 8, 3});
    zel::RemapImageConvert(full.get(), map.data());
    EXPECT_EQ(row0(full.get()), (std::vector<uint8_t>{0, 7, 3}));
}

// With map new position to old index {3, 5, 0, 1, 2, 4}, old 0 moves to 2 and old 3 to 0, so {0,
// 1, 2, 3, 4, 5, 5, 3} becomes {2, 3, 4, 0, 5, 1, 1, 0} and each pixel keeps its colour.
TEST(Remap, ReorderingPaletteAndPixelsKeepsThePicture) {
    auto image = indexed(6, {0, 1, 2, 3, 4, 5, 5, 3});
    std::vector<RGBQUAD> before;
    for (uint8_t p : row0(image.get()))
        before.push_back(zelDIBPalette(image.get())[p]);
    std::array<uint8_t, 256> map{3, 5, 0, 1, 2, 4}; // new position -> old index
    zel::RemapPaletteImage(image.get(), map.data(), true, true);
    EXPECT_EQ(row0(image.get()), (std::vector<uint8_t>{2, 3, 4, 0, 5, 1, 1, 0}));
    const auto after = row0(image.get());
    for (size_t i = 0; i < after.size(); ++i) {
        const RGBQUAD& p = zelDIBPalette(image.get())[after[i]];
        EXPECT_EQ(std::memcmp(&p, &before[i], 4), 0) << i;
    }
    // A map entry past the palette reads black instead of bytes beyond it.
    std::array<uint8_t, 256> wild{};
    wild.fill(200);
    // Every map entry is 200, past the 6 entries, so each rebuilt entry comes out black.
    zel::RemapPalette(image.get(), wild.data());
    EXPECT_EQ(zelDIBPalette(image.get())[0].rgbRed, 0);
}

} // namespace

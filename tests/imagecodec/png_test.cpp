// The PNG reader and writer: the format's edge cases as tables, failures on hostile streams, and round
// trips writer -> reader for every layer kind.
#include "png_test_util.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <png.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

using codectest::pixel;
using pngtest::decode_bytes;
using pngtest::Decoded;
using pngtest::make_png;
using pngtest::PngSpec;
using zel::DibHandle;

namespace {

// Flattens the palette into red, green, blue triples in palette order and drops each entry's
// fourth byte. The const_cast is there only because zelDIBPalette takes a non-const pointer.
std::vector<uint8_t> palette_entries(const BITMAPINFO* image) {
    std::vector<uint8_t> out;
    const RGBQUAD* pal = zelDIBPalette(const_cast<BITMAPINFO*>(image));
    for (int i = 0; i < zelDIBPaletteCount(image); ++i)
        out.insert(out.end(), {pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue});
    return out;
}

// Takes the first biWidth bytes of row y, which is one byte per pixel, so it only reads index
// values from 8-bit images.
std::vector<uint8_t> index_row(const Decoded& d, int y = 0) {
    const uint8_t* row = zel::img_y_adr(d.image.get(), static_cast<unsigned>(y));
    return std::vector<uint8_t>(row, row + d.image->bmiHeader.biWidth);
}

// An 8-entry palette (entry i = (10i, 10i+1, 10i+2)).
std::vector<std::array<uint8_t, 3>> eight_colours() {
    std::vector<std::array<uint8_t, 3>> p;
    for (int i = 0; i < 8; ++i)
        p.push_back({static_cast<uint8_t>(10 * i), static_cast<uint8_t>(10 * i + 1),
                     static_cast<uint8_t>(10 * i + 2)});
    return p;
}

// ---- Reader ---------------------------------------------------------------------------------------------

struct ReaderCase {
    // One decoder edge case: a PNG built from spec, decoded with params. The remaining fields hold
    // the bit count, alpha presence, document-information values and pixels the decode must give,
    // plus an optional extra check.
    const char* what;
    PngSpec spec;
    pngtest::Params params;
    // The expected biBitCount of the decoded image, which is not the file's depth: 16-bit grey,
    // for example, comes back as 8.
    int image_bits; // 8 or 24
    bool alpha;
    int bits_before, bits_after; // document information 4 before and after execute
    std::vector<uint8_t> rgba;   // expected pixels, empty: not checked
    std::function<void(const Decoded&)> check;
};

// Lets gtest name a failing case by its description instead of dumping the struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.what;
}

class PngReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(PngReader, EdgeCases) {
    const ReaderCase& c = GetParam();
    // Each case builds its file in memory with make_png, so no case depends on files on disk.
    const Decoded d = decode_bytes(make_png(c.spec), c.params);
    ASSERT_TRUE(d.ok()) << d.init << " " << d.execute;
    // A PNG always decodes to exactly one layer here.
    EXPECT_EQ(d.layers, 1);
    EXPECT_EQ(d.image->bmiHeader.biBitCount, c.image_bits);
    // Whether the decoder returned a separate alpha layer, either per pixel (24-bit) or as a
    // 256-entry table (8-bit).
    EXPECT_EQ(d.alpha != nullptr, c.alpha);
    EXPECT_EQ(d.bits_before, c.bits_before);
    EXPECT_EQ(d.bits_after, c.bits_after);
    if (!c.rgba.empty()) {
        // The pixels go through rgba(), so palette and alpha table are applied before comparing.
        EXPECT_EQ(d.rgba(), c.rgba);
    }
    if (c.check)
        c.check(d);
}

// Samples are listed in row order, channel by channel, one value per sample at the file's own
// depth. Palette, transparency and other chunks are left at PngSpec's defaults.
PngSpec spec(int w, int h, int colour_type, int depth, std::vector<uint32_t> samples) {
    PngSpec s;
    s.width = w, s.height = h, s.colour_type = colour_type, s.bit_depth = depth,
    s.samples = std::move(samples);
    return s;
}

// Copies the spec, lets the lambda change it, and returns the copy, so each case reads as a plain
// spec plus one change.
PngSpec with(PngSpec s, const std::function<void(PngSpec&)>& change) {
    change(s);
    return s;
}

// Every case names its expectation in its description; the numbers beside it are the widths of
// file samples as the reader reduces them to 8 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngReader,
    testing::Values(
        ReaderCase{"16-bit RGBA: high bytes, 24 bits with alpha, bit count 48",
                   spec(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16,
                        {0x1234, 0x5678, 0x9ABC, 0xDEF0, 0xFFFF, 0, 0x80FF, 0x7F00}),
                   {},
                   24,
                   true,
                   48,
                   48,
                   {0x12, 0x56, 0x9A, 0xDE, 0xFF, 0, 0x80, 0x7F},
                   nullptr},
        ReaderCase{
            "1-bit grey: indexes 0 and 1 of a black and white palette",
            spec(3, 1, PNG_COLOR_TYPE_GRAY, 1, {0, 1, 1}),
            {},
            8,
            false,
            1,
            1,
            {},
            [](const Decoded& d) {
                // A 1-bit grey file becomes an 8-bit index image whose pixels are the raw sample
                // values 0 and 1, with a two-entry palette of black and white.
                EXPECT_EQ(index_row(d), (std::vector<uint8_t>{0, 1, 1}));
                EXPECT_EQ(palette_entries(d.image.get()), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
            }},
        ReaderCase{"4-bit grey: a 16-step ramp",
                   spec(2, 1, PNG_COLOR_TYPE_GRAY, 4, {1, 15}),
                   {},
                   8,
                   false,
                   4,
                   4,
                   {17, 17, 17, 255, 255, 255, 255, 255},
                   nullptr},
        ReaderCase{"16-bit grey: an 8-bit index image",
                   spec(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x1280, 0xFFFF}),
                   {},
                   8,
                   false,
                   8,
                   8,
                   {0x12, 0x12, 0x12, 255, 255, 255, 255, 255},
                   nullptr},
        ReaderCase{"grey tRNS 7: index 7 transparent, all others opaque",
                   with(spec(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 8}), [](PngSpec& s) { s.trans_grey = 7; }),
                   {},
                   8,
                   true,
                   8,
                   8,
                   {7, 7, 7, 0, 8, 8, 8, 255},
                   [](const Decoded& d) {
                       // The grey transparency comes back as an alpha table in the alpha layer's
                       // palette, one entry per index, with the alpha in the blue byte: only entry
                       // 7 is 0.
                       const RGBQUAD* table = zelDIBPalette(d.alpha.get());
                       for (int i = 0; i < 256; ++i)
                           EXPECT_EQ(table[i].rgbBlue, i == 7 ? 0 : 255) << i;
                   }},
        ReaderCase{"16-bit grey tRNS: the high byte names the index",
                   with(spec(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x4000, 0x5000}),
                        [](PngSpec& s) { s.trans_grey = 0x40AA; }),
                   {},
                   8,
                   true,
                   8,
                   8,
                   {0x40, 0x40, 0x40, 0, 0x50, 0x50, 0x50, 255},
                   nullptr},
        ReaderCase{"grey tRNS beyond the bit depth is ignored",
                   with(spec(2, 1, PNG_COLOR_TYPE_GRAY, 4, {3, 4}), [](PngSpec& s) { s.trans_grey = 20; }),
                   {},
                   8,
                   false,
                   4,
                   4,
                   {51, 51, 51, 255, 68, 68, 68, 255},
                   nullptr},
        ReaderCase{"grey with alpha: 24 bits, the grey three times",
                   spec(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 20, 30, 40}),
                   {},
                   24,
                   true,
                   24,
                   24,
                   {10, 10, 10, 20, 30, 30, 30, 40},
                   nullptr},
        ReaderCase{"RGB with tRNS: exactly that colour becomes transparent",
                   with(spec(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 1, 2, 4}),
                        [](PngSpec& s) {
                            // The pixel (1, 2, 4) differs from the tRNS colour only in blue and
                            // stays opaque, so the match must be exact in every channel.
                            s.trans_rgb = {1, 2, 3};
                        }),
                   {},
                   24,
                   true,
                   24,
                   24,
                   {1, 2, 3, 0, 1, 2, 4, 255},
                   nullptr},
        ReaderCase{"palette tRNS: an alpha table",
                   with(spec(4, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 3}),
                        [](PngSpec& s) {
                            // The tRNS list is shorter than the palette; entries past its end,
                            // here index 3, are opaque.
                            s.palette = eight_colours();
                            s.trans_alpha = {0, 128, 255};
                        }),
                   {},
                   8,
                   true,
                   8,
                   8,
                   {0, 1, 2, 0, 10, 11, 12, 128, 20, 21, 22, 255, 30, 31, 32, 255},
                   nullptr},
        ReaderCase{"palette tRNS with parameter 201 off: no alpha image",
                   with(spec(4, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 3}),
                        [](PngSpec& s) {
                            // With ZELDECPARAM_PNG_TRNS_ALPHA set to 0 the same file gives no
                            // alpha layer at all, so the pixels are not compared.
                            s.palette = eight_colours();
                            s.trans_alpha = {0, 128, 255};
                        }),
                   {{ZELDECPARAM_PNG_TRNS_ALPHA, 0}},
                   8,
                   false,
                   8,
                   8,
                   {},
                   nullptr},
        ReaderCase{"parameter 202: transparent entries first, the picture unchanged",
                   with(spec(8, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2, 3, 4, 5, 6, 7}),
                        [](PngSpec& s) {
                            // Entries 3 and 5 are the fully transparent ones; with
                            // ZELDECPARAM_PNG_TRANSPARENT_FIRST they move to the front and the
                            // others keep their order.
                            s.palette = eight_colours();
                            s.trans_alpha = {255, 255, 255, 0, 255, 0};
                        }),
                   {{ZELDECPARAM_PNG_TRANSPARENT_FIRST, 1}},
                   8,
                   true,
                   8,
                   8,
                   {0,  1,  2,  255, 10, 11, 12, 255, 20, 21, 22, 255, 30, 31, 32, 0,
                    40, 41, 42, 255, 50, 51, 52, 0,   60, 61, 62, 255, 70, 71, 72, 255},
                   [](const Decoded& d) {
                       // Old order 3, 5, 0, 1, 2, 4, 6, 7: a pixel of old index 5 now has index 1.
                       EXPECT_EQ(index_row(d), (std::vector<uint8_t>{2, 3, 4, 0, 5, 1, 6, 7}));
                       // New entry 0 is old entry 3, whose colour is (30, 31, 32).
                       EXPECT_EQ(zelDIBPalette(d.image.get())[0].rgbRed, 30);
                   }},
        ReaderCase{"5 significant bits: bit count 15 after the decode",
                   with(spec(1, 1, PNG_COLOR_TYPE_RGB, 8, {8, 16, 24}), [](PngSpec& s) { s.sbit = 5; }),
                   {},
                   24,
                   false,
                   24,
                   15,
                   {8, 16, 24, 255},
                   nullptr},
        ReaderCase{"5 significant bits in a 4-bit palette image: bit count 8",
                   with(spec(1, 1, PNG_COLOR_TYPE_PALETTE, 4, {1}),
                        [](PngSpec& s) {
                            // The bits before execute equal the file's depth of 4; after execute
                            // they read 8.
                            s.palette = eight_colours();
                            s.sbit = 5;
                        }),
                   {},
                   8,
                   false,
                   4,
                   8,
                   {10, 11, 12, 255},
                   nullptr},
        ReaderCase{"indexes past the palette: black and opaque, never past the palette",
                   with(spec(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 5}),
                        [](PngSpec& s) {
                            // Index 5 points past the two palette entries. The check expects a
                            // palette of 6 entries, one more than that index, and the pixel comes
                            // out black and opaque.
                            s.palette = {{9, 9, 9}, {8, 8, 8}};
                            s.trans_alpha = {7, 6};
                            s.stray_indexes = true;
                        }),
                   {},
                   8,
                   true,
                   8,
                   8,
                   {9, 9, 9, 7, 8, 8, 8, 6, 0, 0, 0, 255},
                   [](const Decoded& d) { EXPECT_EQ(zelDIBPaletteCount(d.image.get()), 6); }}));

// Interlaced and plain files of the same picture decode to the same image, for every kind of row.
class PngInterlace : public testing::TestWithParam<int> {};

// Runs one picture through both row layouts for every colour type and compares the decoded pixels
// with each other and with a reference decoding.
TEST_P(PngInterlace, SamePixelsAsPlain) {
    const int colour_type = GetParam();
    const int channels = colour_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                         : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                         : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    // 13 × 11 is not a multiple of the 8 × 8 interlace block, so the later passes hold partial
    // rows and columns. Palette files use depth 4 so that indexes are packed several to a byte.
    PngSpec plain = spec(13, 11, colour_type, colour_type == PNG_COLOR_TYPE_PALETTE ? 4 : 8, {});
    for (int i = 0; i < 13 * 11 * channels; ++i)
        plain.samples.push_back(colour_type == PNG_COLOR_TYPE_PALETTE ? i % 8 : (i * 37) % 256);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        plain.palette = eight_colours();
        plain.trans_alpha = {0, 50, 100};
    }
    PngSpec interlaced = plain;
    interlaced.interlace = true;
    const Decoded a = decode_bytes(make_png(plain));
    const Decoded b = decode_bytes(make_png(interlaced));
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.rgba(), b.rgba());
    // pngtest::read_facts decodes on its own, so both layouts must also match a decoding that does
    // not go through the reader under test.
    EXPECT_EQ(b.rgba(), pngtest::read_facts(make_png(plain)).rgba8);
}

INSTANTIATE_TEST_SUITE_P(ColourTypes, PngInterlace,
                         testing::Values(PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_PALETTE,
                                         PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA));

// ---- Reader failures ------------------------------------------------------------------------------------

std::vector<uint8_t> sample_png(bool interlace = false) {
    // A 64 × 64 RGBA picture whose samples cycle through 0 to 250. The damage cases change fixed
    // offsets in its header and image data.
    PngSpec s = spec(64, 64, PNG_COLOR_TYPE_RGB_ALPHA, 8, {});
    s.interlace = interlace;
    for (int i = 0; i < 64 * 64 * 4; ++i)
        s.samples.push_back(static_cast<uint32_t>((i * 7919) % 251));
    return make_png(s);
}

// Offset of the first byte of a chunk's data.
size_t chunk_data(const std::vector<uint8_t>& png, const char* type) {
    // Walks the chunks after the 8-byte signature. Each chunk is a 4-byte big-endian length, a
    // 4-byte type, the data and a 4-byte CRC, so the next chunk starts 12 + length bytes on. IHDR
    // is first, so its data is at 16 and the next chunk at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 8 <= png.size();) {
        const size_t length =
            size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], type, 4) == 0)
            return at + 8;
        at += 12 + length;
    }
    // 0 means the type was not found; callers here only ask for chunks the sample file has.
    return 0;
}

// Recomputes the CRC of a chunk after a test changed its data.
void fix_crc(std::vector<uint8_t>& png, const char* type) {
    // The CRC covers the type and the data, so it runs over length + 4 bytes starting 4 bytes
    // before the data. It is then written big-endian right after the data.
    const size_t data = chunk_data(png, type);
    const size_t length = size_t{png[data - 8]} << 24 | size_t{png[data - 7]} << 16 |
                          size_t{png[data - 6]} << 8 | png[data - 5];
    const uLong crc = crc32(crc32(0, nullptr, 0), &png[data - 4], static_cast<uInt>(length + 4));
    for (int i = 0; i < 4; ++i)
        png[data + length + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// One way of damaging the sample file, with the codes initialisation and execution must then
// return. The cases pair a failed initialisation with execute -1.
struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    int init, execute;
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.what;
}

class PngDamage : public testing::TestWithParam<Damage> {};

TEST_P(PngDamage, ClearCodes) {
    const Damage& c = GetParam();
    // Each damage is applied to a fresh plain file and a fresh interlaced file, since the two take
    // different read paths.
    for (bool interlace : {false, true}) {
        std::vector<uint8_t> png = sample_png(interlace);
        c.apply(png);
        const Decoded d = decode_bytes(png);
        EXPECT_EQ(d.init, c.init) << interlace;
        EXPECT_EQ(d.execute, c.execute) << interlace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngDamage,
    testing::Values(Damage{"cut in the image data", [](auto& p) { p.resize(chunk_data(p, "IDAT") + 100); }, 0,
                           ZELERR_MALFORMED},
                    Damage{"cut in the header", [](auto& p) { p.resize(20); }, ZELERR_INVALID, -1},
                    Damage{"image data CRC", [](auto& p) { p[chunk_data(p, "IDAT") + 50] ^= 0x55; }, 0,
                           ZELERR_MALFORMED},
                    Damage{"no end chunk", [](auto& p) { p.resize(p.size() - 12); }, 0, ZELERR_MALFORMED},
                    Damage{"width 0",
                           [](auto& p) {
                               // Bytes 16 to 19 are the IHDR width; its CRC is recomputed so that
                               // the zero width, not a CRC mismatch, is what gets refused.
                               p[16] = p[17] = p[18] = p[19] = 0;
                               fix_crc(p, "IHDR");
                           },
                           ZELERR_INVALID, -1},
                    Damage{"IHDR CRC", [](auto& p) { p[29] ^= 1; }, ZELERR_INVALID, -1},
                    Damage{"height larger than the data",
                           [](auto& p) {
                               // Byte 22 is the third byte of the height, so 64 becomes 0x1040 =
                               // 4160 rows. That is more than the image data holds, which only
                               // shows during execution.
                               p[22] = 0x10;
                               fix_crc(p, "IHDR");
                           },
                           0, ZELERR_MALFORMED},
                    Damage{"a BMP file", [](auto& p) { p = {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0}; },
                           ZELERR_INVALID, -1}));

// The width limit sits between 12800 and 12801 pixels, tested on a single 1-bit grey row; only
// initialisation is checked.
TEST(PngReaderFailures, SizeLimit) {
    for (int width : {12800, 12801}) {
        PngSpec s =
            spec(width, 1, PNG_COLOR_TYPE_GRAY, 1, std::vector<uint32_t>(static_cast<size_t>(width), 1));
        const Decoded d = decode_bytes(make_png(s));
        EXPECT_EQ(d.init, width == 12800 ? 0 : ZELERR_INVALID) << width;
    }
}

// A chunk's declared length is a claim, not memory to hand out: a file of a few hundred bytes whose text
// chunk claims ~1.8 GB fails like a file cut in its header, without reserving that much (libpng would take
// the failed allocation as a mere warning, so only the process's peak size shows it). In a child, whose peak
// size starts at its size.
TEST(PngReaderFailures, ChunkClaimingMoreThanTheFileIsRefusedWithoutAllocatingIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reserves address space of its own";
#else
    std::vector<uint8_t> png = sample_png();
    const uint8_t huge_text[] = {0x6e, 0x76, 0x65, 0x39, 'i', 'T', 'X', 't', 'A', 'u', 't', 'h', 'o', 'r', 0};
    // Inserts the chunk right after IHDR: 13 data bytes plus its 4 CRC bytes past IHDR's data,
    // which is where the next chunk begins.
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(chunk_data(png, "IHDR") + 17), std::begin(huge_text),
               std::end(huge_text));
    // The measurement runs in a child so that the parent's own earlier peak does not hide the
    // growth.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto peak_kib = [] {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmPeak:", 0) == 0)
                    return std::stoull(line.substr(7));
            return 0ull;
        };
        const auto before = peak_kib();
        const Decoded d = decode_bytes(png);
        const auto after = peak_kib();
        // Exit codes: 100 means no peak figure, 1 means the peak grew more than 256u << 10 kB (256
        // MiB), 2 means the file was not refused at initialisation. _exit leaves without running
        // destructors or gtest's teardown in the child.
        if (before == 0 || after == 0)
            ::_exit(100);
        if (after - before > (256u << 10))
            ::_exit(1);
        ::_exit(d.init == ZELERR_INVALID ? 0 : 2);
    }
    int status = 0;
    // The parent waits for that exact child and requires a normal exit before reading its code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 100) << "no peak size in /proc";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the reader reserved what the chunk claimed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused as a file cut short";
#endif
}

TEST(PngReaderFailures, NotPngDataIsInvalidNotMalformed) {
    // The PNG probe itself must answer 102 for other formats' data, so that probing moves on quietly.
    for (const std::vector<uint8_t>& data :
         {std::vector<uint8_t>{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
          std::vector<uint8_t>{0x89, 'P', 'N', 'G', 13, 10, 10, 10, 1, 2}}) {
        // Two kinds of input that are not PNG: BMP bytes, and the PNG signature with its seventh
        // byte changed. Both must be invalid, not malformed.
        codectest::MemoryReader stream;
        stream.bytes = data;
        // A table with only the PNG entry, so initialisation succeeds and the PNG probe is called
        // directly.
        const ZELDEC_FORMAT any[] = {
            {ZELFMT_PNG, L"png\0", [](ZELDECODER_IMPL*, int) {}, zel::zeldec_setparam_png}};
        ZELDECODER d = zelCreateDecoder();
        zel::use_format_table(d, any);
        ASSERT_EQ(zelDecoderInitialize(d, &stream, static_cast<unsigned>(data.size()),
                                       codectest::MemoryReader::read, codectest::MemoryReader::setpos,
                                       nullptr, L"x"),
                  0);
        // codectest::raised returns the error code the call raises.
        EXPECT_EQ(codectest::raised([&] { zel::zel_decode_png(d, 0); }), ZELERR_INVALID);
        zel::zel_decode_png(d, -1);
        zelCloseDecoder(d);
    }
}

TEST(PngReaderFailures, ReadErrorAndCancelInTheMiddle) {
    const std::vector<uint8_t> png = sample_png();
    {
        // The stream is allocated on the heap because the close callback passed to
        // zelDecoderInitialize deletes it.
        auto* stream = new codectest::MemoryReader;
        stream->bytes = png;
        ZELDECODER d = zelCreateDecoder();
        ASSERT_EQ(zelDecoderInitialize(
                      d, stream, static_cast<unsigned>(png.size()), codectest::MemoryReader::read,
                      codectest::MemoryReader::setpos,
                      [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"x.png"),
                  0);
        // Reads start failing only after initialisation has read the header, so execute meets the
        // error partway through the file and reports it as truncated.
        stream->fail_reads = true;
        EXPECT_EQ(zelDecoderExecute(d), ZELERR_TRUNCATED);
        zelCloseDecoder(d);
    }
    for (bool interlace : {false, true}) {
        const std::vector<uint8_t> bytes = sample_png(interlace);
        auto* stream = new codectest::MemoryReader;
        stream->bytes = bytes;
        ZELDECODER d = zelCreateDecoder();
        ASSERT_EQ(zelDecoderInitialize(
                      d, stream, static_cast<unsigned>(bytes.size()), codectest::MemoryReader::read,
                      codectest::MemoryReader::setpos,
                      [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, L"x.png"),
                  0);
        zelSetDecoderProgressCallback(
            d, [](long, unsigned percent) { return percent == 40; }, 0);
        EXPECT_EQ(zelDecoderExecute(d), ZELERR_CANCELLED);
        zelCloseDecoder(d);
    }
}

TEST(PngReaderParams, OnlyTheReadersOwnTypes) {
    codectest::MemoryReader stream;
    stream.bytes = sample_png();
    ZELDECODER d = zelCreateDecoder();
    // Setting a parameter before initialisation is refused, because the format and so its
    // parameter set is only known after it.
    EXPECT_EQ(zelSetDecoderParam(d, ZELDECPARAM_PNG_TRNS_ALPHA, 0, 0), ZELERR_PARAM); // before initialisation
    ASSERT_EQ(zelDecoderInitialize(d, &stream, static_cast<unsigned>(stream.bytes.size()),
                                   codectest::MemoryReader::read, codectest::MemoryReader::setpos, nullptr,
                                   L"x.png"),
              0);
    EXPECT_EQ(zelSetDecoderParam(d, ZELDECPARAM_PNG_TRNS_ALPHA, 0, 0), 0);
    EXPECT_EQ(zelSetDecoderParam(d, ZELDECPARAM_PNG_TRANSPARENT_FIRST, 1, 0), 0);
    // 203 and 601 are not among the reader's parameters and are refused.
    EXPECT_EQ(zelSetDecoderParam(d, 203, 1, 0), ZELERR_PARAM);
    EXPECT_EQ(zelSetDecoderParam(d, 601, 1, 0), ZELERR_PARAM);
    int format = 0;
    zelDecoderGetDocInfo(d, ZELDOCINFO_FORMAT, &format, 0);
    EXPECT_EQ(format, ZELFMT_PNG);
    zelCloseDecoder(d);
}

// ---- Writer ---------------------------------------------------------------------------------------------

// An index image w x 1 with `colours` entries (entry i = (i, 2i, 3i)) and pixels 0, 1, 2, ... (mod colours).
DibHandle index_image(int w, int colours) {
    // zelDIBAlloc takes width, height, bit count and palette size.
    DibHandle image(zelDIBAlloc(w, 1, 8, static_cast<unsigned>(colours)));
    RGBQUAD* pal = zelDIBPalette(image.get());
    for (int i = 0; i < colours; ++i)
        pal[i] =
            RGBQUAD{static_cast<uint8_t>(3 * i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(i), 0};
    for (int x = 0; x < w; ++x)
        zel::img_y_adr(image.get(), 0)[x] = static_cast<uint8_t>(x % colours);
    return image;
}

DibHandle table_of(std::vector<uint8_t> alphas) {
    // An 8-bit alpha layer carries its alpha as a 256-entry table in its palette; every entry past
    // the given list is 255.
    DibHandle table(zelDIBAllocAlpha(1, 1, 8));
    RGBQUAD* pal = zelDIBPalette(table.get());
    for (int i = 0; i < 256; ++i) {
        const uint8_t a = i < static_cast<int>(alphas.size()) ? alphas[static_cast<size_t>(i)] : 255;
        pal[i] = RGBQUAD{a, a, a, 0};
    }
    return table;
}

// A 24-bit image w x 1 with pixel x = (blue 200, green 100, red 50 + x) and an alpha image of value a.
DibHandle direct_image(int w) {
    DibHandle image(zelDIBAlloc(w, 1, 24, 0));
    for (int x = 0; x < w; ++x) {
        uint8_t* p = zel::img_y_adr(image.get(), 0) + 3 * x;
        // Bytes are stored blue, green, red.
        p[0] = 200, p[1] = 100, p[2] = static_cast<uint8_t>(50 + x);
    }
    return image;
}

DibHandle alpha_of(int w, uint8_t a) {
    DibHandle alpha(zelDIBAllocAlpha(w, 1, 24));
    // One alpha byte per pixel, all set to a.
    std::fill_n(zel::img_y_adr(alpha.get(), 0), w, a);
    return alpha;
}

// The text the writer puts in its "Comment" when no comment parameter is given, as the first
// writer case expects.
const char kDefaultComment[] = "Morvel  https://www.morvel.example/";
// 400 characters, longer than the 255 the writer keeps.
const std::string kLongComment(400, 'c');

struct WriterCase {
    const char* what;
    // Builds the image and alpha layer handed to the writer; the alpha may be null.
    std::function<std::pair<DibHandle, DibHandle>()> layer;
    pngtest::EncoderParams params;
    // Expected return of the write. Non-zero cases end before the file is read, so their colour
    // type and depth are unused.
    int result;
    int colour_type, bit_depth; // expected IHDR
    std::function<void(const pngtest::PngFacts&, const std::vector<uint8_t>&)> check;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.what;
}

class PngWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(PngWriter, EdgeCases) {
    const WriterCase& c = GetParam();
    auto [image, alpha] = c.layer();
    const pngtest::Encoded out = pngtest::encode_layer(image.get(), alpha.get(), c.params);
    // A write that fails with the expected code ends the case, since no file is left to inspect.
    ASSERT_EQ(out.result, c.result);
    if (c.result != 0)
        return;
    const pngtest::PngFacts facts = pngtest::read_facts(out.bytes);
    EXPECT_EQ(facts.colour_type, c.colour_type);
    EXPECT_EQ(facts.bit_depth, c.bit_depth);
    if (c.check)
        c.check(facts, out.bytes);
}

// Pairs an image with an optional alpha layer as a WriterCase layer lambda returns them.
std::pair<DibHandle, DibHandle> layer(DibHandle image, DibHandle alpha = nullptr) {
    return {std::move(image), std::move(alpha)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngWriter,
    testing::Values(WriterCase{"opaque alpha is dropped (parameter 209 on by default)",
                               [] { return layer(direct_image(3), alpha_of(3, 255)); },
                               {},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   // A fully opaque alpha layer gives an RGB file; sBIT still
                                   // states 8 bits and the default comment is the only text.
                                   EXPECT_EQ(f.sbit_red, 8);
                                   EXPECT_EQ(f.texts, (std::vector<std::pair<std::string, std::string>>{
                                                          {"Comment", kDefaultComment}}));
                               }},
                    WriterCase{"opaque alpha kept with parameter 209 off",
                               [] { return layer(direct_image(3), alpha_of(3, 255)); },
                               {{ZELENCPARAM_PNG_DROP_OPAQUE_ALPHA, 0, 0}},
                               0,
                               PNG_COLOR_TYPE_RGB_ALPHA,
                               8,
                               nullptr},
                    WriterCase{
                        "24-bit with alpha",
                        [] { return layer(direct_image(2), alpha_of(2, 77)); },
                        {},
                        0,
                        PNG_COLOR_TYPE_RGB_ALPHA,
                        8,
                        [](const pngtest::PngFacts& f, const auto&) {
                            // Pixels come back red first: red 50 + x, green 100, blue 200, alpha
                            // 77.
                            EXPECT_EQ(f.rgba8, (std::vector<uint8_t>{50, 100, 200, 77, 51, 100, 200, 77}));
                        }},
                    WriterCase{"5-bit colour: widened again by bit replication",
                               [] { return layer(direct_image(1), alpha_of(1, 128)); },
                               {{ZELENCPARAM_PNG_5BIT, 1, 0}},
                               0,
                               PNG_COLOR_TYPE_RGB_ALPHA,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   EXPECT_EQ(f.sbit_red, 5);
                                   // Each value is cut to its high 5 bits and widened again by
                                   // repeating them. For example 50 gives 6 and then 6 << 3 | 6 >>
                                   // 2 = 49; 200 gives 25 and then 206; alpha 128 gives 16 and
                                   // then 132.
                                   EXPECT_EQ(f.rgba8, (std::vector<uint8_t>{49, 99, 206, 132}));
                               }},
                    WriterCase{"2 colours: bit depth 1",
                               [] { return layer(index_image(5, 2)); },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               1,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   // Two entries and no tRNS, since no alpha layer was given.
                                   EXPECT_EQ(f.num_palette, 2);
                                   EXPECT_EQ(f.num_trans, 0);
                               }},
                    WriterCase{"3 colours: bit depth 2",
                               [] { return layer(index_image(5, 3)); },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               nullptr},
                    WriterCase{"16 colours: bit depth 4",
                               [] { return layer(index_image(20, 16)); },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               4,
                               nullptr},
                    WriterCase{"17 colours: bit depth 8",
                               [] { return layer(index_image(20, 17)); },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               8,
                               nullptr},
                    WriterCase{"alpha table: tRNS for every palette entry",
                               [] {
                                   // The tRNS holds one alpha per palette entry, copied from the
                                   // table's first four entries.
                                   return layer(index_image(4, 4), table_of({0, 64, 255, 128}));
                               },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   EXPECT_EQ(f.trans, (std::vector<uint8_t>{0, 64, 255, 128}));
                               }},
                    WriterCase{"an opaque alpha table is dropped",
                               [] { return layer(index_image(4, 4), table_of({})); },
                               {},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               [](const pngtest::PngFacts& f, const auto&) { EXPECT_EQ(f.num_trans, 0); }},
                    WriterCase{"parameter 202 without alpha: one index forced transparent",
                               [] { return layer(index_image(4, 4)); },
                               {{ZELENCPARAM_PNG_TRANSPARENT_INDEX, 1, 2}},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   // With value 1 and index 2, entry 2 gets alpha 0 and every
                                   // other entry 255, one per palette entry.
                                   EXPECT_EQ(f.trans, (std::vector<uint8_t>{255, 255, 0, 255}));
                               }},
                    WriterCase{"parameter 202 with an alpha table",
                               [] {
                                   return layer(index_image(4, 4), table_of({10, 20, 30, 40}));
                               },
                               {{ZELENCPARAM_PNG_TRANSPARENT_INDEX, 1, 3}},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   // The forced index overrides the table's 40; the other table
                                   // values pass through.
                                   EXPECT_EQ(f.trans, (std::vector<uint8_t>{10, 20, 30, 0}));
                               }},
                    WriterCase{"parameter 208 merges fully transparent entries",
                               [] {
                                   // Entries 0 and 2 are both fully transparent.
                                   return layer(index_image(4, 4), table_of({0, 255, 0, 255}));
                               },
                               {{ZELENCPARAM_PNG_MERGE_TRANSPARENT, 1, 0}},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               2,
                               [](const pngtest::PngFacts&, const std::vector<uint8_t>& png) {
                                   const Decoded d = decode_bytes(png);
                                   ASSERT_TRUE(d.ok());
                                   // After merging, the pixel of index 2 uses 0, the first
                                   // transparent entry, so the row 0, 1, 2, 3 reads 0, 1, 0, 3.
                                   EXPECT_EQ(index_row(d), (std::vector<uint8_t>{0, 1, 0, 3}));
                               }},
                    WriterCase{"parameter 205 replaces the comment",
                               [] { return layer(direct_image(1)); },
                               {{ZELENCPARAM_PNG_COMMENT, reinterpret_cast<long>("made by a test"), 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   EXPECT_EQ(f.texts, (std::vector<std::pair<std::string, std::string>>{
                                                          {"Comment", "made by a test"}}));
                               }},
                    WriterCase{"an empty comment writes no text",
                               [] { return layer(direct_image(1)); },
                               {{ZELENCPARAM_PNG_COMMENT, reinterpret_cast<long>(""), 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) { EXPECT_TRUE(f.texts.empty()); }},
                    WriterCase{"no comment text at all writes no text",
                               [] { return layer(direct_image(1)); },
                               {{ZELENCPARAM_PNG_COMMENT, 0, 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) { EXPECT_TRUE(f.texts.empty()); }},
                    WriterCase{"a comment is cut at 255 characters",
                               [] { return layer(direct_image(1)); },
                               {{ZELENCPARAM_PNG_COMMENT, reinterpret_cast<long>(kLongComment.c_str()), 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   ASSERT_EQ(f.texts.size(), 1u);
                                   // Only the first 255 of the 400 characters are kept.
                                   EXPECT_EQ(f.texts[0].second, std::string(255, 'c'));
                               }},
                    WriterCase{"interlaced",
                               [] { return layer(direct_image(9)); },
                               {{ZELENCPARAM_PNG_INTERLACE, 1, 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               [](const pngtest::PngFacts& f, const auto&) {
                                   EXPECT_EQ(f.interlace, PNG_INTERLACE_ADAM7);
                                   // Byte 4 × 8 is the red of pixel 8, which is 50 + 8 = 58 before
                                   // and after interlacing.
                                   EXPECT_EQ(f.rgba8[4 * 8], 58);
                               }},
                    WriterCase{"all row filters",
                               [] { return layer(index_image(40, 200)); },
                               {{ZELENCPARAM_PNG_FILTER_INDEXED, PNG_ALL_FILTERS, 0}},
                               0,
                               PNG_COLOR_TYPE_PALETTE,
                               8,
                               nullptr},
                    WriterCase{"an unknown row filter is a failed write",
                               [] { return layer(direct_image(2)); },
                               {{ZELENCPARAM_PNG_FILTER_RGB, 5, 0}},
                               ZELERR_WRITE,
                               0,
                               0,
                               nullptr},
                    WriterCase{"parameter 207: a palette image without palette is refused",
                               [] { return layer(index_image(4, 4)); },
                               {{ZELENCPARAM_PNG_NO_PALETTE, 1, 0}},
                               ZELERR_WRITE,
                               0,
                               0,
                               nullptr},
                    WriterCase{"parameter 207 leaves 24-bit images alone",
                               [] { return layer(direct_image(2)); },
                               {{ZELENCPARAM_PNG_NO_PALETTE, 1, 0}},
                               0,
                               PNG_COLOR_TYPE_RGB,
                               8,
                               nullptr}));

// Parameters are only accepted between initialisation and execute, and a refused value leaves the
// earlier one in force.
TEST(PngWriterParams, RangesAndOrder) {
    ZELENCODER e = zelCreateEncoder(ZELFMT_PNG);
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_PNG_INTERLACE, 1, 0), ZELERR_PARAM); // before initialisation
    codectest::MemoryWriter stream;
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write, nullptr, nullptr, L"a.png"),
              0);
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_PNG_TRANSPARENT_INDEX, 1, 7), 0);
    // Index 7 is accepted and 300 refused with ZELERR_BADARG; 200 and 210 are not writer
    // parameters at all.
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_PNG_TRANSPARENT_INDEX, 1, 300), ZELERR_BADARG);
    EXPECT_EQ(zelSetEncoderParam(e, 200, 1, 0), ZELERR_PARAM);
    EXPECT_EQ(zelSetEncoderParam(e, 210, 1, 0), ZELERR_PARAM);
    // The refused index left the earlier one in place.
    DibHandle image = index_image(8, 8);
    // The layer callback hands over the same image on every call, taken from the user pointer.
    struct One {
        BITMAPINFO* image;
        static int callback(ZELLAYER* layer, unsigned) {
            layer->image = static_cast<One*>(layer->user)->image;
            return 0;
        }
    } one{image.get()};
    zelSetEncoderLayerCallback(e, One::callback, &one);
    ASSERT_EQ(zelEncoderExecute(e), 0);
    // In an 8-colour image index 7 is the only transparent entry, so the accepted value 7 survived
    // the refused 300.
    EXPECT_EQ(pngtest::read_facts(stream.bytes).trans,
              (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 255, 0}));
    // The parameters went with the execute.
    EXPECT_EQ(zelSetEncoderParam(e, ZELENCPARAM_PNG_INTERLACE, 1, 0), ZELERR_PARAM);
    EXPECT_EQ(zelEncoderExecute(e), ZELERR_INVALID);
    zelCloseEncoder(e);
}

TEST(PngWriterFailures, RefusedWritesAndCancel) {
    // Noise, so that the file takes several blocks of the buffered writer.
    DibHandle image(zelDIBAlloc(300, 300, 24, 0));
    uint32_t state = 1;
    // A linear congruential generator with its top byte as output gives noise that compresses
    // poorly.
    std::generate_n(zelDIBBits(image.get()), image->bmiHeader.biSizeImage, [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    });
    // The writer stream fails from write number 0, 1 or 3 on, covering a failure at the start and
    // one partway through; each must give ZELERR_WRITE.
    for (int fail_at : {0, 1, 3}) {
        ZELENCODER e = zelCreateEncoder(ZELFMT_PNG);
        codectest::MemoryWriter stream;
        stream.fail_from_write = fail_at;
        ASSERT_EQ(
            zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write, nullptr, nullptr, L"a.png"), 0);
        struct One {
            BITMAPINFO* image;
            static int callback(ZELLAYER* layer, unsigned) {
                layer->image = static_cast<One*>(layer->user)->image;
                return 0;
            }
        } one{image.get()};
        zelSetEncoderLayerCallback(e, One::callback, &one);
        EXPECT_EQ(zelEncoderExecute(e), ZELERR_WRITE) << fail_at;
        zelCloseEncoder(e);
    }
    ZELENCODER e = zelCreateEncoder(ZELFMT_PNG);
    codectest::MemoryWriter stream;
    ASSERT_EQ(zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write, nullptr, nullptr, L"a.png"),
              0);
    zelSetEncoderParam(e, ZELENCPARAM_PNG_INTERLACE, 1, 0);
    struct One {
        BITMAPINFO* image;
        static int callback(ZELLAYER* layer, unsigned) {
            layer->image = static_cast<One*>(layer->user)->image;
            return 0;
        }
    } one{image.get()};
    zelSetEncoderLayerCallback(e, One::callback, &one);
    zelSetEncoderProgressCallback(
        e, [](long, unsigned percent) { return percent == 50; }, 0);
    EXPECT_EQ(zelEncoderExecute(e), ZELERR_CANCELLED);
    zelCloseEncoder(e);
}

// ---- Round trips ----------------------------------------------------------------------------------------

struct RoundTrip {
    const char* what;
    // 0 means a 24-bit image; otherwise the number of palette entries of an 8-bit image.
    int colours; // 0: 24-bit
    bool alpha;
    bool interlace;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.what << (c.interlace ? ", interlaced" : "");
}

class PngRoundTrip : public testing::TestWithParam<RoundTrip> {};

// The writer's output read back by the reader must give the same bit count, palette, pixels and
// alpha, even though the file's depth may be smaller.
TEST_P(PngRoundTrip, WriterThenReaderGiveTheLayerBack) {
    const RoundTrip& c = GetParam();
    const int w = 23, h = 9;
    DibHandle image(zelDIBAlloc(w, h, c.colours ? 8 : 24, static_cast<unsigned>(c.colours)));
    DibHandle alpha;
    if (c.colours) {
        RGBQUAD* pal = zelDIBPalette(image.get());
        for (int i = 0; i < c.colours; ++i)
            pal[i] = RGBQUAD{static_cast<uint8_t>(i * 5), static_cast<uint8_t>(255 - i),
                             static_cast<uint8_t>(i * 3), 0};
        if (c.alpha) {
            alpha.reset(zelDIBAllocAlpha(w, h, 8));
            RGBQUAD* table = zelDIBPalette(alpha.get());
            for (int i = 0; i < 256; ++i) {
                // Every third index is fully transparent and the others fall from 255, so the
                // table has both zero and partial alphas.
                const auto a = static_cast<uint8_t>(i % 3 == 0 ? 0 : 255 - i);
                table[i] = RGBQUAD{a, a, a, 0};
            }
        }
    } else if (c.alpha) {
        alpha.reset(zelDIBAllocAlpha(w, h, 24));
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* row = zel::img_y_adr(image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < zelDIBWidthBytes(image.get()); ++x)
            row[x] = static_cast<uint8_t>(c.colours ? (x * 7 + y) % c.colours : (x * 31 + y * 17) % 256);
        if (c.alpha && !c.colours) {
            for (int x = 0; x < w; ++x)
                zel::img_y_adr(alpha.get(), static_cast<unsigned>(y))[x] = static_cast<uint8_t>((x + y) * 11);
        }
    }
    const pngtest::Encoded out =
        pngtest::encode_layer(image.get(), alpha.get(), {{ZELENCPARAM_PNG_INTERLACE, c.interlace, 0}});
    ASSERT_EQ(out.result, 0);
    const Decoded back = decode_bytes(out.bytes);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.image->bmiHeader.biBitCount, image->bmiHeader.biBitCount);
    // The palette count must come back unchanged even when the file stores fewer bits per index.
    EXPECT_EQ(zelDIBPaletteCount(back.image.get()), zelDIBPaletteCount(image.get()));
    // Rows padded identically, so the whole pixel area compares (padding bytes are zero on both sides).
    for (int y = 0; y < h; ++y) {
        // Compares only the pixel bytes of each row: one per pixel for index images, three for
        // 24-bit.
        const int n = c.colours ? w : 3 * w;
        EXPECT_EQ(std::memcmp(zel::img_y_adr(back.image.get(), static_cast<unsigned>(y)),
                              zel::img_y_adr(image.get(), static_cast<unsigned>(y)), static_cast<size_t>(n)),
                  0)
            << "row " << y;
    }
    // Compares palette entries as 4-byte RGBQUADs, over the original count.
    EXPECT_EQ(std::memcmp(zelDIBPalette(back.image.get()), zelDIBPalette(image.get()),
                          4 * static_cast<size_t>(zelDIBPaletteCount(image.get()))),
              0);
    ASSERT_EQ(back.alpha != nullptr, c.alpha);
    if (!c.alpha)
        return;
    if (c.colours) {
        // For index images only the alpha table entries up to the colour count are compared; the
        // rest cannot reach a pixel.
        EXPECT_EQ(std::memcmp(zelDIBPalette(back.alpha.get()), zelDIBPalette(alpha.get()),
                              4 * static_cast<size_t>(c.colours)),
                  0);
    } else {
        for (int y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(zel::img_y_adr(back.alpha.get(), static_cast<unsigned>(y)),
                                  zel::img_y_adr(alpha.get(), static_cast<unsigned>(y)),
                                  static_cast<size_t>(w)),
                      0);
    }
}

// Seven layer kinds, each plain and interlaced: 14 cases.
INSTANTIATE_TEST_SUITE_P(Kinds, PngRoundTrip, testing::ValuesIn([] {
                             std::vector<RoundTrip> all;
                             for (bool interlace : {false, true}) {
                                 all.push_back({"2 colours", 2, false, interlace});
                                 all.push_back({"4 colours with alpha", 4, true, interlace});
                                 all.push_back({"16 colours with alpha", 16, true, interlace});
                                 all.push_back({"100 colours", 100, false, interlace});
                                 all.push_back({"256 colours with alpha", 256, true, interlace});
                                 all.push_back({"24-bit", 0, false, interlace});
                                 all.push_back({"24-bit with alpha", 0, true, interlace});
                             }
                             return all;
                         }()));

} // namespace

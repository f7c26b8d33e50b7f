// The BMP reader and writer: files built byte by byte for the reader's header, pixel, run-length and alpha
// rules and its hostile-input checks; the writer's layouts, run-length coders and size fields; round trips.
#include "layer_codec_util.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

using codectest::decode_layers;
using codectest::encode_layer;
using codectest::make_index_image;
using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits of `v` low byte first, so 0x1234 gives 0x34 then 0x12; higher bits are
// dropped.
void le16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Writes the low half and then the high half, so 0x12345678 comes out as 78 56 34 12.
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
// Reads four bytes little-endian with no bounds check, so `at + 3` must lie inside `b`. The top
// byte is widened to uint32_t before the shift by 24, because a byte of 0x80 or more shifted as an
// int would overflow.
uint32_t rd32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A bitmap described field by field; `pixels` is the pixel data as stored (rows padded by the caller).
struct BmpSpec {
    // 12 selects the OS/2 layout with 16-bit sizes; any other value gets the 32-bit layout, with
    // fields added as the size reaches 36 and 40.
    uint32_t header_size = 40;
    int32_t width = 2;
    // A negative height marks rows stored top row first.
    int32_t height = 2;
    uint16_t planes = 1;
    uint16_t bits = 8;
    // 0 for plain rows, 1 and 2 for run-length data, 3 for bit fields; other values, such as a
    // four-character code, are written as given.
    uint32_t compression = 0;
    // Written only when header_size is at least 36.
    uint32_t colours_used = 0;
    Bytes palette;               // entries as stored (3 or 4 bytes each)
    std::vector<uint32_t> masks; // after a 40-byte header, or inside a longer one
    Bytes pixels;
};

// Builds the info header first, because the file header's size and offset fields depend on its
// length and on the palette that follows it.
Bytes make_bmp(const BmpSpec& s) {
    Bytes info;
    le32(info, s.header_size);
    // Sizes are stored as 16 bits here, so le16 silently drops any higher bits of width and
    // height.
    if (s.header_size == 12) {
        le16(info, static_cast<uint32_t>(s.width));
        le16(info, static_cast<uint32_t>(s.height));
        le16(info, s.planes);
        le16(info, s.bits);
    } else {
        le32(info, static_cast<uint32_t>(s.width));
        le32(info, static_cast<uint32_t>(s.height));
        le16(info, s.planes);
        le16(info, s.bits);
        // The standard fields after the bit count: compression, the image size (taken as
        // pixels.size()), two resolution words left at 0, and the colours-used count. A 36-byte
        // header stops after them.
        if (s.header_size >= 36) {
            le32(info, s.compression);
            le32(info, static_cast<uint32_t>(s.pixels.size()));
            le32(info, 0);
            le32(info, 0);
            le32(info, s.colours_used);
        }
        // The important-colours word, which brings a 40-byte header to exactly 40 bytes.
        if (s.header_size >= 40)
            le32(info, 0);
    }
    // Fills any room left in a longer header with masks at 4-byte-aligned positions and zeros
    // elsewhere. A 56-byte header therefore holds four masks at bytes 40..55. A 124-byte header
    // holds the same four masks followed by zeros. A 20-byte header gets 4 zero bytes after its 16
    // written bytes.
    size_t mask_index = 0;
    while (info.size() < s.header_size) {
        if (mask_index < s.masks.size() && info.size() % 4 == 0)
            le32(info, s.masks[mask_index++]);
        else
            info.push_back(0);
    }
    // Masks that did not fit follow the header. With a 40-byte header and three masks, 12 bytes
    // come right after it, where the reader looks for them under compression 3.
    for (; mask_index < s.masks.size(); ++mask_index)
        le32(info, s.masks[mask_index]);
    // 14 is the file header. info.size() already counts any masks written after the header, so the
    // offset steps over them as well as the palette.
    const uint32_t offset = static_cast<uint32_t>(14 + info.size() + s.palette.size());
    Bytes out = {'B', 'M'};
    // The file-size field; the next word is the reserved one, left at zero.
    le32(out, static_cast<uint32_t>(offset + s.pixels.size()));
    le32(out, 0);
    le32(out, offset);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), s.palette.begin(), s.palette.end());
    out.insert(out.end(), s.pixels.begin(), s.pixels.end());
    return out;
}

// 8-bit image, 4 grey entries (BGRA), the given stored rows.
BmpSpec index_spec(int width, int height, Bytes pixels, uint32_t compression = 0) {
    // Each BGRA entry has its fourth byte 0, so by default the reader gives these index images no
    // alpha.
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.compression = compression;
    s.colours_used = 4;
    s.palette = {0, 0, 0, 0, 85, 85, 85, 0, 170, 170, 170, 0, 255, 255, 255, 0};
    s.pixels = std::move(pixels);
    return s;
}

// Copies `biWidth` bytes from each decoded row, for y from 0 upward. This fits 8-bit index images
// only. The expected lists in these tests show that row 0 is the top row.
Bytes indexes_of(BITMAPINFO* image) {
    Bytes out;
    for (int y = 0; y < image->bmiHeader.biHeight; ++y) {
        const uint8_t* row = zel::img_y_adr(image, static_cast<unsigned>(y));
        out.insert(out.end(), row, row + image->bmiHeader.biWidth);
    }
    return out;
}

// --- Reader: headers ---

TEST(BmpReader, PrefixesTopDownAndHeaderVariants) {
    // Stored bottom row first: 0 1 / 2 3 on top.
    const Bytes plain = make_bmp(index_spec(2, 2, {0, 1, 0, 0, 2, 3, 0, 0}));
    // The second stored row (2 3) is the top one, so it comes first when read back.
    const Bytes want = {2, 3, 0, 1};
    // Only this call passes a file name; the others decode from bytes alone.
    const auto base = decode_layers(plain, {}, L"x.bmp");
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(indexes_of(base.layers[0].image.get()), want);
    EXPECT_EQ(base.format, ZELFMT_BMP);

    for (const size_t prefix : {64, 128}) {
        Bytes bytes(prefix, 0);
        bytes.insert(bytes.end(), plain.begin(), plain.end());
        const auto got = decode_layers(bytes);
        ASSERT_TRUE(got.ok()) << prefix;
        EXPECT_EQ(indexes_of(got.layers[0].image.get()), want);
    }
    Bytes shifted(32, 0);
    shifted.insert(shifted.end(), plain.begin(), plain.end());
    EXPECT_EQ(decode_layers(shifted).init, ZELERR_INVALID);

    // With height -2, the rows are stored top first, so the same indexes come back from rows
    // written in the reverse order.
    BmpSpec top = index_spec(2, -2, {2, 3, 0, 0, 0, 1, 0, 0});
    const auto top_down = decode_layers(make_bmp(top));
    ASSERT_TRUE(top_down.ok());
    EXPECT_EQ(indexes_of(top_down.layers[0].image.get()), want);

    // OS/2 1.x: 16-bit sizes, 3-byte palette entries.
    BmpSpec os2 = index_spec(2, 2, {0, 1, 0, 0, 2, 3, 0, 0});
    // The 12-byte header also makes the reader expect 3-byte BGR palette entries, so the palette
    // is rewritten without the fourth bytes.
    os2.header_size = 12;
    os2.palette = {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255};
    os2.bits = 2; // 4 entries are read for 2 bits
    // At 2 bits, the first pixel sits in the top bits. 0x10 is 00 01 00 00, which gives indexes 0
    // and 1; 0xB0 begins 10 11, which gives 2 and 3. Each row is padded to 4 bytes.
    os2.pixels = {0x10, 0, 0, 0, 0xB0, 0, 0, 0};
    const auto got = decode_layers(make_bmp(os2));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(indexes_of(got.layers[0].image.get()), want);
    // Byte 4 is the red of the top row's second pixel, which has index 3, the white entry.
    EXPECT_EQ(got.layers[0].rgba()[4], 255); // index 3 of the 3-byte palette
    EXPECT_FALSE(got.layers[0].alpha);
}

// An OS/2 bitmap array: each entry is "BA", 40, the offset of the next entry (0 for the last), two words,
// then a whole BMP whose one pixel is the entry's number + 1. `second_points_to`: when >= 0, the second
// entry's next offset names that entry instead.
Bytes bitmap_array(int entries, int second_points_to = -1) {
    // `at[i]` is entry i's position in the array, and `files[i]` is its bitmap before the offset
    // is adjusted.
    Bytes out;
    std::vector<size_t> at;
    std::vector<Bytes> files;
    for (int i = 0; i < entries; ++i) {
        files.push_back(make_bmp(index_spec(1, 1, {static_cast<uint8_t>(i + 1), 0, 0, 0})));
        // Each entry takes 14 bytes of its own ("BA", size, next offset, one more word) plus the
        // whole previous bitmap. For example, at[1] = 14 + files[0].size().
        at.push_back(i == 0 ? 0 : at.back() + 14 + files[static_cast<size_t>(i) - 1].size());
    }
    for (int i = 0; i < entries; ++i) {
        const auto k = static_cast<size_t>(i);
        size_t next = i + 1 < entries ? at[k + 1] : 0;
        // With bitmap_array(3, 1), entry 1 names its own position, so the chain never moves
        // forward.
        if (i == 1 && second_points_to >= 0)
            next = at[static_cast<size_t>(second_points_to)];
        Bytes entry = {'B', 'A'};
        le32(entry, 40);
        le32(entry, static_cast<uint32_t>(next));
        le32(entry, 0);
        // The pixel offset of an entry's bitmap counts from the start of the array.
        Bytes file = files[k];
        // Byte 10 holds the bitmap's pixel offset. It is counted from the bitmap's own start, so
        // adding the entry's position plus its 14-byte header makes it count from the start of the
        // array.
        const uint32_t offset = rd32(file, 10) + static_cast<uint32_t>(at[k] + 14);
        // Writes the new offset back over bytes 10..13, low byte first.
        for (size_t b = 0; b < 4; ++b)
            file[10 + b] = static_cast<uint8_t>(offset >> (8 * b));
        entry.insert(entry.end(), file.begin(), file.end());
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

TEST(BmpReader, BitmapArrayYieldsItsLastEntry) {
    const auto got = decode_layers(bitmap_array(3));
    ASSERT_TRUE(got.ok()) << got.init;
    // Three entries carry pixels 1, 2 and 3, so only the last entry's value, 3, should be read.
    EXPECT_EQ(indexes_of(got.layers[0].image.get()), Bytes{3});
    // A chain that does not move strictly forward is refused instead of followed for ever.
    EXPECT_EQ(decode_layers(bitmap_array(3, 1)).init, ZELERR_INVALID);
    Bytes bad = bitmap_array(1);
    // Byte 2 is the low byte of the entry's size word, so the size 40 becomes 41.
    bad[2] = 41;
    EXPECT_EQ(decode_layers(bad).init, ZELERR_INVALID);
}

// The code the BMP reader's probe raises for a file (initialisation turns every refusal into 102).
int probe_code(const Bytes& bytes) {
    // Serves the bytes from memory and calls the BMP reader's probe directly, skipping decoder
    // initialisation. `raised` returns the code the call raises, or 0 when it raises none.
    codectest::MemoryReader stream;
    stream.bytes = bytes;
    ZELDECODER d = zelCreateDecoder();
    d->stream = &stream;
    d->read = codectest::MemoryReader::read;
    d->setpos = codectest::MemoryReader::setpos;
    d->stream_size = static_cast<unsigned>(bytes.size());
    // The second argument is 0 in every call from these tests.
    const int code = codectest::raised([&] { zel::zel_decode_bmp(d, 0); });
    zelCloseDecoder(d);
    return code;
}

TEST(BmpReader, RefusesHostileHeaders) {
    struct Case {
        const char* what;
        std::function<void(BmpSpec&)> change;
        int code;
    };
    // Each case changes one field of a valid 2x2 8-bit file. The first, unchanged case must probe
    // with 0, which shows that the base file passes.
    const std::vector<Case> cases = {
        {"as built", [](BmpSpec&) {}, 0},
        {"width 0", [](BmpSpec& s) { s.width = 0; }, ZELERR_UNSUPPORTED},
        {"width 12801", [](BmpSpec& s) { s.width = 12801; }, ZELERR_UNSUPPORTED},
        {"height 0", [](BmpSpec& s) { s.height = 0; }, ZELERR_UNSUPPORTED},
        {"height -12801", [](BmpSpec& s) { s.height = -12801; }, ZELERR_UNSUPPORTED},
        {"height 0x80000000", [](BmpSpec& s) { s.height = INT32_MIN; }, ZELERR_UNSUPPORTED},
        {"planes 2", [](BmpSpec& s) { s.planes = 2; }, ZELERR_INVALID},
        {"3 bits", [](BmpSpec& s) { s.bits = 3; }, ZELERR_INVALID},
        {"RLE4 at 8 bits", [](BmpSpec& s) { s.compression = 2; }, ZELERR_INVALID},
        {"bit fields at 8 bits", [](BmpSpec& s) { s.compression = 3; }, ZELERR_INVALID},
        {"header size 20", [](BmpSpec& s) { s.header_size = 20; }, ZELERR_INVALID},
        {"header size 38", [](BmpSpec& s) { s.header_size = 38; }, ZELERR_INVALID},
        {"colours used beyond int", [](BmpSpec& s) { s.colours_used = 0x80000000u; }, ZELERR_INVALID},
    };
    for (const Case& c : cases) {
        BmpSpec s = index_spec(2, 2, Bytes(8, 1));
        c.change(s);
        const Bytes bytes = make_bmp(s);
        EXPECT_EQ(probe_code(bytes), c.code) << c.what;
        // A refused probe of any kind must surface from full initialisation as ZELERR_INVALID.
        if (c.code != 0) {
            EXPECT_EQ(decode_layers(bytes, {}, L"x.bmp").init, ZELERR_INVALID) << c.what;
        }
    }
    Bytes long_header = make_bmp(index_spec(2, 2, Bytes(8, 1)));
    // The header size word is bytes 14..17. Setting byte 15 to 0x10 adds 4096, giving 4136, far
    // past the end of this short file.
    long_header[15] = 0x10; // header size 4136, past the end of the file
    EXPECT_EQ(probe_code(long_header), ZELERR_TRUNCATED);
    // Three bytes are too few for the header, giving a truncation code, while four bytes with a
    // wrong second signature letter give an invalid code.
    EXPECT_EQ(probe_code({'B', 'M', 0}), ZELERR_TRUNCATED);
    EXPECT_EQ(probe_code({'B', 'X', 0, 0}), ZELERR_INVALID);
}

TEST(BmpReader, TruncatedPixelDataEndsWithTheEndOfDataCode) {
    // A 4-pixel 8-bit row needs no padding, so the pixel data is exactly 16 bytes. Dropping 3 of
    // them leaves the header intact: initialisation succeeds and only decoding fails.
    Bytes bytes = make_bmp(index_spec(4, 4, Bytes(16, 1)));
    bytes.resize(bytes.size() - 3);
    const auto got = decode_layers(bytes);
    EXPECT_EQ(got.init, 0);
    EXPECT_EQ(got.execute, ZELERR_TRUNCATED);
    // Under RLE8, this holds a run of four 1s, an end of line, then a run of four 2s. It then
    // stops with rows still unfilled and no end-of-bitmap code.
    Bytes rle = make_bmp(index_spec(4, 4, {4, 1, 0, 0, 4, 2}, 1));
    EXPECT_EQ(decode_layers(rle).execute, ZELERR_TRUNCATED);
}

// --- Reader: pixels ---

TEST(BmpReader, SixteenBitPixelsAreNotWidened) {
    // 16 bits with no compression is read as 5-5-5 with the top bit apart. Each 5-bit value is
    // shifted up by 3 without copying its high bits down: 31 becomes 0xF8 and 1 becomes 8. The top
    // bit appears in rgba() as alpha 255 or 0.
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bits = 16;
    s.pixels = {0xFF, 0xFF, 0x21, 0x04}; // 0xFFFF, 0x0421 (1, 1, 1 in five bits, top bit clear)
    const auto got = decode_layers(make_bmp(s));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.bits, 15);
    EXPECT_EQ(got.layers[0].rgba(), (Bytes{0xF8, 0xF8, 0xF8, 255, 8, 8, 8, 0}));

    // Under this code, 0xFFFF gives green 63 << 2 = 0xFC, and 0x0841 gives green 2 << 2 = 8. Both
    // pixels are opaque, and no alpha layer is made.
    s.compression = 0x35363552;          // "R565"
    s.pixels = {0xFF, 0xFF, 0x41, 0x08}; // 0x0841: 1, 2, 1
    const auto r565 = decode_layers(make_bmp(s));
    ASSERT_TRUE(r565.ok());
    EXPECT_EQ(r565.layers[0].rgba(), (Bytes{0xF8, 0xFC, 0xF8, 255, 8, 8, 8, 255}));
    EXPECT_FALSE(r565.layers[0].alpha);
}

TEST(BmpReader, BitFieldMasks) {
    struct Case {
        const char* what;
        uint32_t header_size;
        uint16_t bits;
        std::vector<uint32_t> masks;
        uint32_t pixel;
        Bytes rgba;
        bool alpha;
    };
    // Widening differs by channel. In the 4-bit case, 0xA0F0 gives green 0xF shifted to 0xF0, but
    // alpha 0xA copied into both halves as 0xAA. The 32-bit defaults take B, G, R, A from the
    // bytes 33 22 11 80.
    const std::vector<Case> cases = {
        {"1-bit alpha set", 56, 16, {0x7C00, 0x03E0, 0x001F, 0x8000}, 0xFC00, {0xF8, 0, 0, 255}, true},
        {"4-bit alpha widened", 56, 16, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0xA0F0, {0, 0xF0, 0, 0xAA}, true},
        {"zero colour mask", 56, 16, {0, 0x03E0, 0x001F, 0}, 0x7FFF, {0, 0xF8, 0xF8, 255}, false},
        {"masks all zero: 5-5-5 defaults", 56, 16, {0, 0, 0, 0}, 0x7C1F, {0xF8, 0, 0xF8, 255}, false},
        {"40-byte header reads three masks",
         40,
         16,
         {0xF800, 0x07E0, 0x001F},
         0x07E0,
         {0, 0xFC, 0, 255},
         false},
        {"52-byte header reads three masks",
         52,
         32,
         {0xFF, 0xFF00, 0xFF0000},
         0x00336699,
         {0x99, 0x66, 0x33, 255},
         false},
        {"32-bit defaults carry alpha", 40, 32, {0, 0, 0}, 0x80112233, {0x11, 0x22, 0x33, 0x80}, true},
        {"10-bit channels keep their top 8 bits",
         124,
         32,
         {0x3FF00000, 0x000FFC00, 0x3FF, 0xC0000000},
         0xFFFFFFFF,
         {255, 255, 255, 255},
         true},
    };
    for (const Case& c : cases) {
        BmpSpec s;
        s.header_size = c.header_size;
        s.width = 1;
        s.height = 1;
        s.bits = c.bits;
        s.compression = 3;
        s.masks = c.masks;
        // Stores the pixel little-endian in bits/8 bytes; the resize then pads the single row to 4
        // bytes.
        for (int k = 0; k < c.bits / 8; ++k)
            s.pixels.push_back(static_cast<uint8_t>(c.pixel >> (8 * k)));
        s.pixels.resize(4, 0);
        const auto got = decode_layers(make_bmp(s));
        ASSERT_TRUE(got.ok()) << c.what;
        EXPECT_EQ(got.layers[0].rgba(), c.rgba) << c.what;
        EXPECT_EQ(got.layers[0].alpha != nullptr, c.alpha) << c.what;
    }
}

TEST(BmpReader, AlphaRules) {
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bits = 32;
    // The fourth byte of each 32-bit pixel is its alpha, and both are 0 here.
    s.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
    const Bytes zero_alpha = make_bmp(s);
    EXPECT_FALSE(decode_layers(zero_alpha).layers.at(0).alpha);
    const auto raw = decode_layers(zero_alpha, {{ZELDECPARAM_BMP_RAW_ALPHA, 1, 0}});
    ASSERT_TRUE(raw.layers.at(0).alpha);
    // Stored B, G, R = 1, 2, 3 reads back as R, G, B = 3, 2, 1, and the all-zero alpha is kept as
    // is.
    EXPECT_EQ(raw.layers[0].rgba(), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
    EXPECT_TRUE(decode_layers(zero_alpha, {{ZELDECPARAM_BMP_DIRECT_ALPHA, 1, 0}}).layers.at(0).alpha);

    // A single nonzero alpha byte is enough to make an alpha layer without any parameter.
    s.pixels[3] = 7;
    const Bytes some_alpha = make_bmp(s);
    EXPECT_TRUE(decode_layers(some_alpha).layers.at(0).alpha);
    EXPECT_FALSE(decode_layers(some_alpha, {{ZELDECPARAM_BMP_DIRECT_ALPHA, 0, 0}}).layers.at(0).alpha);
    s.bits = 24;
    // 24-bit rows have no alpha byte, so even direct alpha set to 1 yields none. The 6 bytes of
    // two pixels are padded to 8.
    s.pixels = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_FALSE(decode_layers(make_bmp(s), {{ZELDECPARAM_BMP_DIRECT_ALPHA, 1, 0}}).layers.at(0).alpha);

    // Index images: the fourth palette byte is the index's alpha.
    BmpSpec index = index_spec(2, 1, {0, 3, 0, 0});
    EXPECT_FALSE(decode_layers(make_bmp(index)).layers.at(0).alpha);
    EXPECT_TRUE(decode_layers(make_bmp(index), {{ZELDECPARAM_BMP_INDEX_ALPHA, 1, 0}}).layers.at(0).alpha);
    // Byte 15 is the fourth byte of entry 3. Pixel 1 uses index 3 and so gets alpha 128, while
    // pixel 0 keeps its entry's 0.
    index.palette[15] = 128;
    const auto got = decode_layers(make_bmp(index));
    ASSERT_TRUE(got.layers.at(0).alpha);
    EXPECT_EQ(got.layers[0].rgba(), (Bytes{0, 0, 0, 0, 255, 255, 255, 128}));
    EXPECT_FALSE(decode_layers(make_bmp(index), {{ZELDECPARAM_BMP_INDEX_ALPHA, 0, 0}}).layers.at(0).alpha);

    // Raw parameter numbers: 101 with 1 is accepted, 102 with 3 and 103 with -1 are bad values,
    // and 104 is not a parameter of this reader.
    const auto params = decode_layers(zero_alpha, {{101, 1, 0}, {102, 3, 0}, {103, -1, 0}, {104, 0, 0}});
    EXPECT_EQ(params.param_results, (std::vector<int>{0, ZELERR_BADARG, ZELERR_BADARG, ZELERR_PARAM}));
}

TEST(BmpReader, PackedIndexesAndStrayIndexes) {
    // 0xA5 is 1010 0101 and 0xC0 supplies the last two bits 1 1, most significant bit first. The
    // resize keeps only the first two palette entries.
    BmpSpec one = index_spec(10, 1, {0xA5, 0xC0, 0, 0});
    one.bits = 1;
    one.colours_used = 2;
    one.palette.resize(8);
    EXPECT_EQ(indexes_of(decode_layers(make_bmp(one)).layers.at(0).image.get()),
              (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
    // At 4 bits the high nibble comes first, so 0xAB 0xC0 gives 10, 11, 12. The resize pads the
    // palette to 16 entries with zero bytes.
    BmpSpec four = index_spec(3, 1, {0xAB, 0xC0, 0, 0});
    four.bits = 4;
    four.colours_used = 16;
    four.palette.resize(64);
    EXPECT_EQ(indexes_of(decode_layers(make_bmp(four)).layers.at(0).image.get()), (Bytes{10, 11, 12}));
    // Index 9 past a 4-entry palette reads as black instead of bytes beyond the palette.
    const auto stray = decode_layers(make_bmp(index_spec(2, 1, {9, 3, 0, 0})));
    ASSERT_TRUE(stray.ok());
    // Index 3 is the white entry; its stored fourth byte is 0, yet it reads as 255, as no alpha
    // layer is made.
    EXPECT_EQ(stray.layers[0].rgba(), (Bytes{0, 0, 0, 255, 255, 255, 255, 255}));
}

// --- Reader: run-length data ---

struct RleCase {
    const char* what;
    int width, height;
    uint32_t compression;
    Bytes data;
    // Indexes are listed with the top row first, as indexes_of returns them.
    Bytes indexes; // top row first
};

TEST(BmpReader, RunLengthEscapes) {
    const std::vector<RleCase> cases = {
        {"RLE8 run, end of line", 5, 1, 1, {3, 5, 0, 0}, {5, 5, 5, 0, 0}},
        {"RLE8 run clipped at the row", 3, 1, 1, {9, 2, 0, 0}, {2, 2, 2}},
        {"RLE8 literal with padding", 3, 1, 1, {0, 3, 1, 2, 3, 0, 0, 0}, {1, 2, 3}},
        {"RLE8 literal past the row is dropped", 2, 2, 1, {0, 3, 1, 2, 3, 0, 0, 0, 2, 3, 0, 0}, {3, 3, 1, 2}},
        // Delta: two right and one down: the pixels passed over and the rest of the bottom row are 0.
        {"RLE8 delta", 4, 2, 1, {1, 1, 0, 2, 2, 1, 1, 2, 0, 0}, {0, 0, 0, 2, 1, 0, 0, 0}},
        {"RLE8 delta past the last row ends", 2, 2, 1, {2, 1, 0, 0, 0, 2, 0, 9}, {0, 0, 1, 1}},
        // End of bitmap: the row keeps the previous row's values past what was decoded.
        {"RLE8 end of bitmap", 3, 3, 1, {3, 1, 0, 0, 1, 2, 0, 1}, {0, 0, 0, 2, 1, 1, 1, 1, 1}},
        {"RLE4 alternating run", 5, 1, 2, {5, 0x12, 0, 0}, {1, 2, 1, 2, 1}},
        {"RLE4 literal", 3, 1, 2, {0, 3, 0x12, 0x30, 0, 0}, {1, 2, 3}},
        {"RLE4 vertical move on the last row is ignored",
         3,
         1,
         2,
         {1, 0x10, 0, 2, 1, 5, 1, 0x20, 0, 0},
         {1, 0, 2}},
        {"RLE1: 0,2 is a literal of two pixels", 4, 1, 2, {0, 2, 0x10, 0, 2, 0x01, 0, 0}, {1, 0, 0, 1}},
    };
    for (const RleCase& c : cases) {
        BmpSpec s = index_spec(c.width, c.height, c.data, c.compression);
        // The fourth letter of the name tells the RLE4 cases from the RLE1 ones, which share
        // compression 2. Each depth gets a palette of 2 or 16 entries, padded with zero bytes;
        // RLE8 cases also get 16.
        if (c.compression == 2 && c.what[3] == '4') {
            s.bits = 4;
            s.colours_used = 16;
            s.palette.resize(64);
        } else if (c.compression == 2) {
            s.bits = 1;
            s.colours_used = 2;
            s.palette.resize(8);
        } else {
            s.colours_used = 16;
            s.palette.resize(64);
        }
        const auto got = decode_layers(make_bmp(s));
        ASSERT_TRUE(got.ok()) << c.what << " " << got.init << " " << got.execute;
        EXPECT_EQ(indexes_of(got.layers[0].image.get()), c.indexes) << c.what;
    }
}

// --- Writer ---

std::vector<std::array<uint8_t, 3>> palette_of(int n) {
    // 255 - i differs for every i below 256, so all the entries are distinct colours.
    std::vector<std::array<uint8_t, 3>> p;
    for (int i = 0; i < n; ++i)
        p.push_back(
            {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    return p;
}

// Random indexes with runs and alternating pairs, as real pictures have.
Bytes patterned_indexes(size_t n, int colours, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        // Each segment picks two colours and a length of 1 to 300. Kind 0 repeats a, kind 1
        // alternates a and b, and kinds 2 and 3 draw every value afresh. The last segment is cut
        // at n.
        const auto a = static_cast<uint8_t>(rng() % static_cast<unsigned>(colours));
        const auto b = static_cast<uint8_t>(rng() % static_cast<unsigned>(colours));
        const unsigned kind = rng() % 4, len = 1 + rng() % 300;
        for (unsigned i = 0; i < len && v.size() < n; ++i)
            v.push_back(kind == 0 ? a : kind == 1 ? (i & 1 ? b : a) : static_cast<uint8_t>(rng() % colours));
    }
    return v;
}

TEST(BmpWriter, IndexDepthsAndColourCounts) {
    struct Case {
        int colours;
        bool rle;
        uint16_t bits;
        uint32_t compression;
        uint32_t colours_used;
    };
    // Two colours give 1 bit, or RLE4 at 4 bits when run-length coding is asked for. 3 to 16
    // colours give 4 bits, and more give 8. The colours-used field is 0 only where the palette
    // fills the whole depth, for example 16 colours at 4 bits.
    for (const Case c : {Case{2, false, 1, 0, 0}, Case{2, true, 4, 2, 2}, Case{3, false, 4, 0, 3},
                         Case{16, false, 4, 0, 0}, Case{17, true, 8, 1, 17}, Case{256, false, 8, 0, 0}}) {
        SCOPED_TRACE(c.colours);
        // A width of 37 leaves every row of each depth padded: 5 bytes become 8 at 1 bit, 19
        // become 20 at 4 bits, and 37 become 40 at 8 bits.
        const Bytes pixels = patterned_indexes(37 * 5, c.colours, 5);
        auto image = make_index_image(37, 5, palette_of(c.colours), pixels);
        const auto out = encode_layer(ZELFMT_BMP, image.get(), nullptr, {{ZELENCPARAM_BMP_RLE, c.rle, 0}});
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(out.bytes[28] | out.bytes[29] << 8, c.bits);
        EXPECT_EQ(rd32(out.bytes, 30), c.compression);
        EXPECT_EQ(rd32(out.bytes, 46), c.colours_used);
        // 54 is the file header plus the 40-byte info header; each palette entry follows as 4
        // bytes.
        EXPECT_EQ(rd32(out.bytes, 10), 54u + 4u * static_cast<uint32_t>(c.colours));
        // The size fields hold the real sizes, also after run-length coding.
        EXPECT_EQ(rd32(out.bytes, 2), out.bytes.size());
        EXPECT_EQ(rd32(out.bytes, 34), out.bytes.size() - rd32(out.bytes, 10));
        const auto back = decode_layers(out.bytes);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(indexes_of(back.layers[0].image.get()), pixels);
        EXPECT_EQ(back.layers[0].rgba(), codectest::to_rgba(image.get(), nullptr));
    }
}

TEST(BmpWriter, RunLengthRoundTripsWithAndWithoutTransparentIndex) {
    for (const int colours : {5, 16, 100, 256}) {
        for (const int transparent : {-1, 0, 3}) {
            SCOPED_TRACE(std::to_string(colours) + " colours, transparent " + std::to_string(transparent));
            const int width = 301, height = 9;
            // The seed depends on both loop values, so each combination gets its own pixels.
            const Bytes pixels = patterned_indexes(static_cast<size_t>(width) * height, colours,
                                                   static_cast<unsigned>(colours + transparent));
            auto image = make_index_image(width, height, palette_of(colours), pixels);
            const auto out = encode_layer(
                ZELFMT_BMP, image.get(), nullptr,
                {{ZELENCPARAM_BMP_RLE, 1, 0}, {ZELENCPARAM_BMP_TRANSPARENT_INDEX, transparent, 0}});
            ASSERT_EQ(out.result, 0);
            const auto back = decode_layers(out.bytes);
            ASSERT_TRUE(back.ok());
            // Skipped pixels come back as index 0.
            Bytes want = pixels;
            // p is promoted to int and lies in 0..255, so a transparent value of -1 never matches
            // and leaves `want` unchanged.
            for (auto& p : want)
                p = p == transparent ? 0 : p;
            EXPECT_EQ(indexes_of(back.layers[0].image.get()), want);
        }
    }
}

// Walks RLE8 data and collects every stored pixel value.
Bytes stored_rle8_pixels(const Bytes& file) {
    Bytes stored;
    // Reads code pairs from the pixel offset on. A run adds its value once and skips nothing more,
    // and 0 0 (end of line) falls through to the next pair.
    for (size_t i = rd32(file, 10); i + 1 < file.size();) {
        const uint8_t n = file[i], v = file[i + 1];
        i += 2;
        if (n > 0) {
            stored.push_back(v);
        } else if (v == 2) {
            // A delta carries two more bytes, its moves right and down.
            i += 2;
        } else if (v >= 3) {
            stored.insert(stored.end(), file.begin() + static_cast<ptrdiff_t>(i),
                          file.begin() + static_cast<ptrdiff_t>(i + v));
            // Literal values are followed by one pad byte when their count is odd, so the next
            // code starts on an even boundary.
            i += v + (v & 1);
        } else if (v == 1) {
            break;
        }
    }
    return stored;
}

TEST(BmpWriter, TransparentIndexIsNeverStored) {
    const Bytes pixels = patterned_indexes(64 * 16, 100, 9);
    auto image = make_index_image(64, 16, palette_of(100), pixels);
    const auto out = encode_layer(ZELFMT_BMP, image.get(), nullptr,
                                  {{ZELENCPARAM_BMP_RLE, 1, 0}, {ZELENCPARAM_BMP_TRANSPARENT_INDEX, 0, 0}});
    ASSERT_EQ(out.result, 0);
    const Bytes stored = stored_rle8_pixels(out.bytes);
    EXPECT_FALSE(stored.empty());
    // Index 0 does occur in the source, checked below, yet neither a run nor a literal ever stores
    // it.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 0), 0);
    EXPECT_GT(std::count(pixels.begin(), pixels.end(), 0), 0);
}

TEST(BmpWriter, RunLengthCodesOfOneRow) {
    struct Case {
        const char* what;
        Bytes row;
        bool four;
        Bytes data; // the row's codes, end of line included
    };
    // Fewer than three values are written as runs of one, as in "two singles". A literal ends
    // where four equal values begin, so they become a run. Odd-length RLE4 literals are padded to
    // a whole 16-bit word.
    const std::vector<Case> cases = {
        {"RLE8 run", {7, 7, 7}, false, {3, 7, 0, 0}},
        {"RLE8 two singles", {1, 2}, false, {1, 1, 1, 2, 0, 0}},
        {"RLE8 literal stops before four equal",
         {1, 2, 3, 4, 4, 4, 4},
         false,
         {0, 3, 1, 2, 3, 0, 4, 4, 0, 0}},
        {"RLE8 single before three equal", {1, 4, 4, 4}, false, {1, 1, 3, 4, 0, 0}},
        {"RLE4 alternating run", {1, 2, 1, 2, 1}, true, {5, 0x12, 0, 0}},
        {"RLE4 three alternating", {1, 2, 1}, true, {3, 0x12, 0, 0}},
        {"RLE4 literal", {1, 2, 3, 4}, true, {0, 4, 0x12, 0x34, 0, 0}},
        {"RLE4 odd literal pads", {1, 2, 3, 4, 5, 6}, true, {0, 6, 0x12, 0x34, 0x56, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto image =
            make_index_image(static_cast<int>(c.row.size()), 1, palette_of(c.four ? 16 : 200), c.row);
        const auto out = encode_layer(ZELFMT_BMP, image.get(), nullptr, {{ZELENCPARAM_BMP_RLE, 1, 0}});
        ASSERT_EQ(out.result, 0);
        const size_t at = rd32(out.bytes, 10);
        Bytes want = c.data;
        // The image is one row, so its end-of-line code is followed only by the end-of-bitmap code
        // 0 1.
        want.insert(want.end(), {0, 1});
        EXPECT_EQ(Bytes(out.bytes.begin() + static_cast<ptrdiff_t>(at), out.bytes.end()), want) << c.what;
    }
}

struct LayoutCase {
    const char* what;
    codectest::ParamList params;
    uint16_t bits;
    uint32_t compression;
    uint32_t info_size;
    std::vector<uint32_t> masks;
    // What reading back gives for (r, g, b, a); alpha -1: no alpha image.
    std::function<std::array<int, 4>(int r, int g, int b, int a)> back;
};

TEST(BmpWriter, EveryDirectLayoutRoundTrips) {
    const auto exact = [](int r, int g, int b, int a) { return std::array<int, 4>{r, g, b, a}; };
    const auto opaque = [](int r, int g, int b, int) { return std::array<int, 4>{r, g, b, -1}; };
    const std::vector<LayoutCase> cases = {
        {"103=0", {{103, 0, 0}}, 24, 0, 40, {}, opaque},
        {"103=1 x555",
         {{103, 1, 0}},
         16,
         0,
         40,
         {},
         [](int r, int g, int b, int) {
             return std::array<int, 4>{r & 0xF8, g & 0xF8, b & 0xF8, -1};
         }},
        {"103=2 565",
         {{103, 2, 0}},
         16,
         3,
         40,
         {0xF800, 0x07E0, 0x001F},
         [](int r, int g, int b, int) {
             return std::array<int, 4>{r & 0xF8, g & 0xFC, b & 0xF8, -1};
         }},
        {"103=3 1555",
         {{103, 3, 0}},
         16,
         0,
         40,
         {},
         [](int r, int g, int b, int a) {
             return std::array<int, 4>{r & 0xF8, g & 0xF8, b & 0xF8, a >= 128 ? 255 : 0};
         }},
        {"103=4", {{103, 4, 0}}, 32, 0, 40, {}, exact},
        {"103=5", {}, 32, 0, 40, {}, exact},
        {"103=6 alone", {{103, 6, 0}}, 24, 0, 40, {}, opaque},
        {"104=0", {{103, 6, 0}, {104, 0, 0}}, 32, 0, 40, {}, exact},
        {"104=1",
         {{103, 6, 0}, {104, 1, 0}},
         16,
         3,
         56,
         {0xF800, 0x07E0, 0x001F, 0},
         [](int r, int g, int b, int) {
             return std::array<int, 4>{r & 0xF8, g & 0xFC, b & 0xF8, -1};
         }},
        {"104=2",
         {{103, 6, 0}, {104, 2, 0}},
         16,
         3,
         56,
         {0x7C00, 0x03E0, 0x001F, 0x8000},
         [](int r, int g, int b, int a) {
             return std::array<int, 4>{r & 0xF8, g & 0xF8, b & 0xF8, a >= 128 ? 255 : 0};
         }},
        {"104=3",
         {{103, 6, 0}, {104, 3, 0}},
         16,
         3,
         56,
         {0x0F00, 0x00F0, 0x000F, 0xF000},
         [](int r, int g, int b, int a) {
             // 4 bits per channel: colours keep their top nibble, while alpha has it copied down.
             // For example, 0xA7 reads back as 0xA0 | 0x0A = 0xAA.
             return std::array<int, 4>{r & 0xF0, g & 0xF0, b & 0xF0, (a & 0xF0) | (a >> 4)};
         }},
        {"104=4", {{103, 6, 0}, {104, 4, 0}}, 32, 3, 56, {0xFF0000, 0xFF00, 0xFF, 0}, opaque},
        {"104=5", {{103, 6, 0}, {104, 5, 0}}, 32, 3, 56, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, exact},
    };
    const int width = 7, height = 3;
    std::mt19937 rng(4);
    // Fixed seed 4: the same random pixels and alphas feed every layout.
    Bytes rgb(static_cast<size_t>(width) * height * 3), alpha(static_cast<size_t>(width) * height);
    for (auto& v : rgb)
        v = static_cast<uint8_t>(rng());
    for (auto& v : alpha)
        v = static_cast<uint8_t>(rng());
    auto image = codectest::make_rgb_image(width, height, rgb);
    auto alpha_image = codectest::make_alpha_image(width, height, alpha);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = encode_layer(ZELFMT_BMP, image.get(), alpha_image.get(), c.params);
        ASSERT_EQ(out.result, 0);
        for (const int r : out.param_results)
            EXPECT_EQ(r, 0);
        EXPECT_EQ(out.bytes[28] | out.bytes[29] << 8, c.bits);
        EXPECT_EQ(rd32(out.bytes, 30), c.compression);
        EXPECT_EQ(rd32(out.bytes, 14), c.info_size);
        // Byte 54 is just past a 40-byte header, or the mask area inside a 56-byte one, so masks
        // are found there in both cases.
        for (size_t i = 0; i < c.masks.size(); ++i)
            EXPECT_EQ(rd32(out.bytes, 54 + 4 * i), c.masks[i]) << i;
        // For example, 103=2 gives 14 + 40 + 12 = 66, while each 104 layout gives 14 + 56 = 70, as
        // the masks then sit inside the header.
        EXPECT_EQ(rd32(out.bytes, 10), 14 + c.info_size + (c.info_size == 40 ? 4 * c.masks.size() : 0));
        EXPECT_EQ(rd32(out.bytes, 2), out.bytes.size());
        const auto back = decode_layers(out.bytes);
        ASSERT_TRUE(back.ok());
        const Bytes got = back.layers[0].rgba();
        bool any_alpha = false;
        // Colour channels are checked for every pixel; alpha only where the layout keeps it. Every
        // pixel of a layout either has alpha or has none.
        for (size_t p = 0; p < alpha.size(); ++p) {
            const auto want = c.back(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2], alpha[p]);
            ASSERT_EQ((std::array<int, 3>{got[4 * p], got[4 * p + 1], got[4 * p + 2]}),
                      (std::array<int, 3>{want[0], want[1], want[2]}))
                << p;
            any_alpha = any_alpha || want[3] >= 0;
            if (want[3] >= 0) {
                ASSERT_EQ(got[4 * p + 3], want[3]) << p;
            }
        }
        EXPECT_EQ(back.layers[0].alpha != nullptr, any_alpha);
    }
}

TEST(BmpWriter, LayoutParametersAndOpaqueLayers) {
    auto image = codectest::make_rgb_image(2, 1, {1, 2, 3, 4, 5, 6});
    // A second 104 is refused: the first one moved 103 away from 6.
    const auto twice =
        encode_layer(ZELFMT_BMP, image.get(), nullptr, {{103, 6, 0}, {104, 2, 0}, {104, 5, 0}});
    EXPECT_EQ(twice.param_results, (std::vector<int>{0, 0, ZELERR_BADARG}));
    // 54 + 12 is the fourth mask, the alpha mask. 0x8000 shows that the 104=2 layout stayed in
    // force.
    EXPECT_EQ(rd32(twice.bytes, 54 + 12), 0x8000u);
    // 104 before any 103=6 is refused; 103=7, 102=3, and 105 with 256 or -2 are out of range; 106
    // is not a writer parameter.
    const auto refused =
        encode_layer(ZELFMT_BMP, image.get(), nullptr,
                     {{104, 1, 0}, {103, 7, 0}, {102, 3, 0}, {105, 256, 0}, {105, -2, 0}, {106, 0, 0}});
    EXPECT_EQ(refused.param_results, (std::vector<int>{ZELERR_BADARG, ZELERR_BADARG, ZELERR_BADARG,
                                                       ZELERR_BADARG, ZELERR_BADARG, ZELERR_PARAM}));
    // Opaque layers get alpha 0 in the alpha layouts.
    const auto zero = encode_layer(ZELFMT_BMP, image.get(), nullptr, {{103, 6, 0}, {104, 5, 0}});
    ASSERT_EQ(zero.result, 0);
    // With the 56-byte header, pixel data starts at 70. Each pixel is B, G, R, then alpha 0 from a
    // layer with no alpha image; 8 bytes need no padding.
    EXPECT_EQ(Bytes(zero.bytes.begin() + 70, zero.bytes.end()), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
}

TEST(BmpWriter, PaletteAlphaByte) {
    auto image = make_index_image(2, 1, palette_of(3), {0, 2});
    // The alpha table gives entry 2 the value 30.
    auto table = codectest::make_alpha_table({10, 20, 30});
    struct Case {
        long mode;
        bool with_alpha;
        uint8_t fourth; // of entry 2
    };
    for (const Case c :
         {Case{0, true, 0}, Case{1, true, 30}, Case{2, true, 30}, Case{2, false, 0}, Case{1, false, 0}}) {
        const auto out = encode_layer(ZELFMT_BMP, image.get(), c.with_alpha ? table.get() : nullptr,
                                      {{ZELENCPARAM_BMP_PALETTE_ALPHA, c.mode, 0}});
        ASSERT_EQ(out.result, 0);
        // Palette entries start at 54, 4 bytes each, so offset 54 + 8 + 3 is entry 2's fourth
        // byte.
        EXPECT_EQ(out.bytes[54 + 8 + 3], c.fourth) << c.mode << c.with_alpha;
    }
}

} // namespace

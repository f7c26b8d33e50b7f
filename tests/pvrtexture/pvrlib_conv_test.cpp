#include "os/folders.h"
#include "pvrtexture/pvrlib_conv.h"
#include "test_support.h"
#include "texkit/byte_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

uint32_t le32(const uint8_t* d, size_t at) {
    return texkit::load_le32(d + at);
}

// A BGRA chain of `levels` levels, each side halved while at least 2, filled by fill(level, x, y, pixel).
template <class Fill> std::vector<uint8_t> chain(uint32_t w, uint32_t h, uint32_t levels, Fill fill) {
    std::vector<uint8_t> out;
    for (uint32_t level = 0; level < std::max(levels, 1u); ++level) {
        const size_t start = out.size();
        out.resize(start + size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                fill(level, x, y, &out[start + (size_t(y) * w + x) * 4]);
        w = std::max(w / 2, 1u);
        h = std::max(h / 2, 1u);
    }
    return out;
}

std::vector<uint8_t> noise_chain(uint32_t w, uint32_t h, uint32_t levels) {
    uint32_t seed = w * 31 + h;
    return chain(w, h, levels, [&](uint32_t, uint32_t, uint32_t, uint8_t* p) {
        for (int c = 0; c < 4; ++c) {
            seed = seed * 1664525u + 1013904223u;
            p[c] = uint8_t(seed >> 24);
        }
    });
}

struct Image {
    PvrlibBuffer data;
    size_t size = 0;
};

Image encode(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, int32_t format, uint32_t levels,
             int32_t v3, int gen_mipmap = 0, int flip = 0) {
    pvrlib_set_option(gen_mipmap, 10, flip, 1);
    uint8_t* out = nullptr;
    Image image;
    if (pvrlib_conv_mem_to_pvr_mem(bgra.data(), w, h, &out, &image.size, format, levels, nullptr, nullptr,
                                   v3))
        image.data.reset(out);
    return image;
}

struct Decoded {
    bool ok = false;
    std::vector<uint8_t> bgra;
    uint32_t w = 0, h = 0, levels = 0;
};

Decoded decode(const uint8_t* pvr, size_t size) {
    Decoded d;
    uint8_t* out = nullptr;
    d.ok = pvrlib_conv_pvr_mem_to_mem(pvr, size, &out, &d.w, &d.h, &d.levels);
    if (d.ok) {
        const PvrlibBuffer owned(out);
        size_t bytes = 0;
        for (uint32_t l = 0, w = d.w, h = d.h; l < d.levels;
             ++l, w = std::max(w / 2, 1u), h = std::max(h / 2, 1u))
            bytes += size_t(w) * h * 4;
        d.bgra.assign(out, out + bytes);
    }
    return d;
}

// Entries of the temporary folder: a conversion works in memory and leaves it as it was.
size_t temp_entries() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(os::temp_folder(), ec); !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// The file image of every format the kit converts has exactly the size zelpvr07 announces, for each
// header kind, flip and level choice a caller can make (the padded sizes are what the encoder passes; a
// caller passing several levels sets use_mipmaps).
TEST(PvrlibConv, FileImageSizeMatchesZelpvr07) {
    const size_t before = temp_entries();
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},  {5, 3},   {6, 4},    {12, 12},
                                                   {16, 8}, {64, 64}, {256, 64}, {8, 128}};
    size_t checked = 0;
    for (int32_t format : {0, 1, 3, 4, 5})
        for (int32_t v3 : {0, 1})
            for (int32_t flip : {0, 1})
                for (int32_t gen : {0, 1})
                    for (uint32_t levels : {1u, 2u, 3u, 12u})
                        for (const auto& [w0, h0] : sizes) {
                            ZELPVR_ENCODE_OPTION o;
                            zelpvr06(&o);
                            o.format = format, o.v3_header = v3, o.flip = flip, o.gen_mipmap = gen;
                            o.use_mipmaps = levels > 1;
                            const size_t expected = zelpvr07(w0, h0, levels, &o);
                            ASSERT_GT(expected, 0u);
                            uint32_t w = w0, h = h0;
                            if (format == 0)
                                w = round_up_pow2(w0, 16), h = round_up_pow2(h0, 8);
                            if (format == 1)
                                w = round_up_pow2(w0, 8), h = round_up_pow2(h0, 8);
                            const Image image =
                                encode(noise_chain(w, h, levels), w, h, format, levels, v3, gen, flip);
                            ASSERT_TRUE(image.data) << format << " " << w << "x" << h;
                            EXPECT_EQ(image.size, expected)
                                << "format " << format << (v3 ? " v3" : " legacy") << (flip ? " flipped" : "")
                                << (gen ? " generated" : "") << " levels " << levels << " " << w0 << "x"
                                << h0;
                            ++checked;
                        }
    EXPECT_EQ(checked, 5u * 2 * 2 * 2 * 4 * 8);
    EXPECT_EQ(temp_entries(), before);
}

TEST(PvrlibConv, LevelsTakenFromTheChain) {
    const size_t before = temp_entries();
    // 128 x 64 with three levels: 128 x 64, 64 x 32, 32 x 16 in the file.
    const Image a = encode(noise_chain(128, 64, 3), 128, 64, 1, 3, 1);
    ASSERT_TRUE(a.data);
    EXPECT_EQ(le32(a.data.get(), 44), 3u);
    EXPECT_EQ(a.size, 52u + (128 * 64 + 64 * 32 + 32 * 16) / 2);
    // 16 x 4 asking for 8 levels stops at 4 x 1.
    const Image b = encode(noise_chain(16, 4, 8), 16, 4, 5, 8, 1);
    ASSERT_TRUE(b.data);
    EXPECT_EQ(le32(b.data.get(), 44), 3u);
    // No power of two, no PVRTC.
    EXPECT_FALSE(encode(noise_chain(96, 64, 1), 96, 64, 1, 1, 1).data);
    // ETC: its own writers, 8 or 16 bytes per 4 x 4 block.
    for (const auto& [format, bytes] : {std::pair{2, 16 * 8}, {6, 16 * 8}, {7, 16 * 16}, {8, 16 * 8}}) {
        const Image etc = encode(noise_chain(16, 16, 1), 16, 16, format, 1, 1);
        ASSERT_TRUE(etc.data) << format;
        EXPECT_EQ(etc.size, 52u + bytes) << format;
    }
    EXPECT_EQ(temp_entries(), before);
}

// Legacy PVRTC files record the number of levels including the top one, unless the kit generated them.
TEST(PvrlibConv, LegacyPvrtcMipCountWord) {
    const Image three = encode(noise_chain(32, 32, 3), 32, 32, 1, 3, 0);
    ASSERT_TRUE(three.data);
    EXPECT_EQ(le32(three.data.get(), 12), 3u);
    EXPECT_EQ(le32(three.data.get(), 16) & 0x100, 0x100u);
    const Image one = encode(noise_chain(32, 32, 1), 32, 32, 0, 1, 0);
    EXPECT_EQ(le32(one.data.get(), 12), 0u);
    const Image generated = encode(noise_chain(32, 32, 1), 32, 32, 1, 1, 0, 1);
    EXPECT_EQ(le32(generated.data.get(), 12), 5u); // six levels, 32 down to 1
}

// BGRA values that every 16-bit path keeps exactly (multiples of 17 survive 4 bits, rounded or cut).
std::vector<uint8_t> exact4444_chain(uint32_t w, uint32_t h, uint32_t levels) {
    return chain(w, h, levels, [](uint32_t level, uint32_t x, uint32_t y, uint8_t* p) {
        p[0] = uint8_t(17 * ((x + level) % 16)), p[1] = uint8_t(17 * (y % 16)),
        p[2] = uint8_t(17 * ((x * y) % 16));
        p[3] = uint8_t(255 - 17 * ((x + y) % 3));
    });
}

// Whatever the header kind and orientation, decoding gives back the chain top row first.
TEST(PvrlibConv, SixteenBitRoundTripTopRowFirst) {
    for (int32_t v3 : {0, 1})
        for (int flip : {0, 1})
            for (uint32_t levels : {1u, 3u}) {
                SCOPED_TRACE(testing::Message()
                             << (v3 ? "v3" : "legacy") << (flip ? " flipped" : "") << " levels " << levels);
                const auto src = exact4444_chain(16, 8, levels);
                const Image image = encode(src, 16, 8, 3, levels, v3, 0, flip);
                ASSERT_TRUE(image.data);
                const Decoded d = decode(image.data.get(), image.size);
                ASSERT_TRUE(d.ok);
                EXPECT_EQ(d.w, 16u);
                EXPECT_EQ(d.h, 8u);
                EXPECT_EQ(d.levels, levels);
                EXPECT_EQ(d.bgra, src);
            }
}

TEST(PvrlibConv, PvrtcRoundTripTopRowFirst) {
    // Top half red, bottom half blue; the rows meeting at the middle and the wrapped edges blend.
    const auto src = chain(32, 32, 1, [](uint32_t, uint32_t, uint32_t y, uint8_t* p) {
        p[0] = y < 16 ? 0 : 255, p[1] = 0, p[2] = y < 16 ? 255 : 0, p[3] = 255;
    });
    for (int32_t format : {0, 1})
        for (int32_t v3 : {0, 1})
            for (int flip : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << (v3 ? " v3" : " legacy") << (flip ? " flipped" : ""));
                const Image image = encode(src, 32, 32, format, 1, v3, 0, flip);
                ASSERT_TRUE(image.data);
                if (!v3) {
                    EXPECT_EQ(le32(image.data.get(), 16) & 0x10000, flip ? 0x10000u : 0u);
                }
                const Decoded d = decode(image.data.get(), image.size);
                ASSERT_TRUE(d.ok);
                for (uint32_t y : {6u, 8u, 10u, 22u, 24u, 26u})
                    for (uint32_t x = 0; x < 32; ++x) {
                        const uint8_t* p = &d.bgra[(y * 32 + x) * 4];
                        EXPECT_NEAR(p[2], src[(y * 32 + x) * 4 + 2], 8) << x << "," << y;
                        EXPECT_NEAR(p[0], src[(y * 32 + x) * 4], 8) << x << "," << y;
                    }
            }
}

TEST(PvrlibConv, DecodeRefusals) {
    const Image image = encode(exact4444_chain(16, 16, 1), 16, 16, 1, 1, 0);
    ASSERT_TRUE(image.data);
    std::vector<uint8_t> file(image.data.get(), image.data.get() + image.size);

    EXPECT_TRUE(decode(file.data(), file.size()).ok);
    EXPECT_FALSE(decode(file.data(), file.size() - 1).ok) << "short data";
    EXPECT_FALSE(decode(file.data(), 0).ok);
    EXPECT_FALSE(decode(nullptr, file.size()).ok);
    auto type14 = file;
    type14[16] = 14;
    EXPECT_FALSE(decode(type14.data(), type14.size()).ok) << "pixel type 14";
    auto type20 = file;
    type20[16] = 0x14; // accepted by the header check, but no format the kit decodes
    EXPECT_FALSE(decode(type20.data(), type20.size()).ok) << "pixel type 20";

    const Image v3 = encode(exact4444_chain(16, 16, 1), 16, 16, 1, 1, 1);
    std::vector<uint8_t> unknown(v3.data.get(), v3.data.get() + v3.size);
    unknown[8] = 5; // PVRTC II, which nothing here decodes
    EXPECT_FALSE(decode(unknown.data(), unknown.size()).ok) << "undecodable format";
    auto wide = std::vector<uint8_t>(v3.data.get(), v3.data.get() + v3.size);
    wide[29] = 0x20; // width 8192 + 16
    EXPECT_FALSE(decode(wide.data(), wide.size()).ok) << "too wide";
}

TEST(PvrlibConv, Legacy16BitWriter) {
    const fs::path file = os::temp_folder() / "w16.pvr";
    // 5 x 3 with three levels: 5 x 3, 2 x 1 and 1 x 0 pixels.
    const auto src =
        chain(5, 3, 3, [](uint32_t, uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 255; });
    pvrlib_set_option(0, 10, 0, 1);
    ASSERT_TRUE(save_pvr2_16bit(file, 5, src.data(), 5, 3, 3));
    const auto bytes = testsupport::read_file(file);
    ASSERT_EQ(bytes.size(), 52u + 34);
    const uint32_t expected[13] = {52, 3, 5, 3, 19 | 0x100, 34, 16, 0xF800, 0x07E0, 0x001F, 0, 0x21525650, 1};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(le32(bytes.data(), size_t(i) * 4), expected[i]) << "word " << i;

    struct {
        int32_t format;
        uint8_t bgra[4];
        uint16_t word;
        bool alpha_flag;
    } cases[] = {
        {3, {0x1F, 0x2F, 0x3F, 0xFF}, 0x321F, false},
        {3, {0, 0, 0, 254}, 0x000F, true},
        {4, {0xFF, 0x07, 0x80, 0x80}, 0x8000 | 0x3E | 1, true},
        {4, {8, 8, 8, 127}, 0x0842, true},
        {5, {0xFF, 0x04, 0x08, 0x00}, 0x0800 | 0x0020 | 0x1F, true},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> px(c.bgra, c.bgra + 4);
        ASSERT_TRUE(save_pvr2_16bit(file, c.format, px.data(), 1, 1, 1));
        const auto one = testsupport::read_file(file);
        ASSERT_EQ(one.size(), 54u);
        EXPECT_EQ(one[52] | one[53] << 8, c.word) << "format " << c.format;
        EXPECT_EQ((le32(one.data(), 16) & 0x8000) != 0, c.alpha_flag) << "format " << c.format;
        EXPECT_EQ(le32(one.data(), 16) & 0xFF, uint32_t(16 + (c.format == 5 ? 3 : c.format - 3)));
    }

    // Flipping reverses the rows and sets the flag.
    const auto rows = chain(1, 3, 1, [](uint32_t, uint32_t, uint32_t y, uint8_t* p) {
        p[0] = p[1] = uint8_t(y * 16), p[2] = 0, p[3] = 255;
    });
    pvrlib_set_option(0, 10, 1, 1);
    ASSERT_TRUE(save_pvr2_16bit(file, 3, rows.data(), 1, 3, 1));
    const auto flipped = testsupport::read_file(file);
    EXPECT_EQ(le32(flipped.data(), 16), 16u | 0x10000);
    EXPECT_EQ(flipped[52] | flipped[53] << 8, 0x022F); // the bottom source row (green and blue 32) first
    EXPECT_EQ(flipped[56] | flipped[57] << 8, 0x000F);
    pvrlib_set_option(0, 10, 0, 1);

    EXPECT_FALSE(save_pvr2_16bit(file, 2, src.data(), 5, 3, 1));
    EXPECT_FALSE(save_pvr2_16bit(file, 3, src.data(), 0, 3, 1));
    EXPECT_FALSE(save_pvr2_16bit(file, 3, nullptr, 5, 3, 1));
}

// Nothing goes through the file system: without a temporary folder every encode still succeeds.
TEST(PvrlibConv, EncodesWithoutATemporaryFolder) {
    testsupport::ScopedEnv tmp("TMPDIR", "/nonexistent/brevok-tmp");
    for (int32_t format : {1, 3})
        EXPECT_TRUE(encode(exact4444_chain(16, 16, 1), 16, 16, format, 1, 1).data) << format;
}

// Files are replaced whole: the new bytes appear only once complete, and a refused or failed write leaves
// the old file (or no file) as it was.
TEST(PvrlibConv, WritesReplaceFilesWhole) {
    const fs::path file = os::temp_folder() / "whole.bin";
    std::vector<uint8_t> bytes(1001);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    testsupport::write_text(file, "old contents");
    ASSERT_TRUE(write_mem_to_file(file, bytes.data(), bytes.size()));
    EXPECT_EQ(testsupport::read_file(file), bytes);

    const size_t before = temp_entries();
    EXPECT_FALSE(write_mem_to_file(file, bytes.data(), 0));
    EXPECT_EQ(testsupport::read_file(file), bytes);
    EXPECT_FALSE(write_mem_to_file(os::temp_folder() / "missing" / "x.bin", bytes.data(), bytes.size()));
    EXPECT_FALSE(fs::exists(os::temp_folder() / "missing"));
    // A folder in the way is not replaced, and no temporary file stays beside it.
    fs::create_directory(os::temp_folder() / "folder");
    EXPECT_FALSE(write_mem_to_file(os::temp_folder() / "folder", bytes.data(), bytes.size()));
    EXPECT_TRUE(fs::is_directory(os::temp_folder() / "folder"));
    EXPECT_EQ(temp_entries(), before + 1);
    fs::remove(os::temp_folder() / "folder");
    fs::remove(file);
}

// The path-taking writers make what an ordinary create-or-truncate would, run by an unprivileged user: the
// file a link names (the link stays), an existing file in a folder that takes no new one (in place, cut to
// the new length), and a new file under a umask without owner write (with the mode such a create gives).
TEST(PvrlibConv, WritesWhereAnOrdinaryCreateWould) {
    testsupport::TempDir dir("pvr writes", testsupport::reachable_temp_base());
    fs::create_directory(dir / "ro");
    testsupport::write_text(dir / "ro" / "old.pvr", "an old and longer texture");
    fs::create_symlink("made.pvr", dir / "dangling.pvr");
    testsupport::give_to_unprivileged(dir.path());
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    const std::string bytes = "texture";
    EXPECT_TRUE(testsupport::run_unprivileged(
        [&] {
            return write_mem_to_file(dir / "dangling.pvr", bytes.data(), bytes.size()) &&
                   write_mem_to_file(dir / "ro" / "old.pvr", bytes.data(), bytes.size()) &&
                   write_mem_to_file(dir / "new.pvr", bytes.data(), bytes.size());
        },
        0222));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.pvr"));
    EXPECT_EQ(testsupport::read_text(dir / "made.pvr"), bytes);
    EXPECT_EQ(testsupport::read_text(dir / "ro" / "old.pvr"), bytes);
    EXPECT_EQ(testsupport::read_text(dir / "new.pvr"), bytes);
    EXPECT_EQ(fs::status(dir / "new.pvr").permissions(), fs::perms(0444));
    EXPECT_EQ(testsupport::count_entries(dir.path()), 4) << "no temporary file left";
}

TEST(PvrlibConv, Helpers) {
    const uint8_t src[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t dst[12] = {};
    dst[11] = 0xEE;
    conv_bgra_to_rgba(dst, src, 11);
    const uint8_t expected[12] = {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 0xEE};
    EXPECT_EQ(std::memcmp(dst, expected, 12), 0);
    uint8_t in_place[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    conv_bgra_to_rgba(in_place, in_place, 8);
    EXPECT_EQ(in_place[0], 3);
    EXPECT_EQ(in_place[6], 5);

    EXPECT_EQ(calc_mip_count(1, 1), 1u);
    EXPECT_EQ(calc_mip_count(64, 64), 7u);
    EXPECT_EQ(calc_mip_count(256, 64), 7u);
    EXPECT_EQ(calc_mip_count(12, 12), 3u);
    EXPECT_EQ(calc_mip_count(5, 4), 1u);
    for (uint32_t v : {1u, 2u, 64u, 8192u})
        EXPECT_TRUE(is_power_of_2(v)) << v;
    for (uint32_t v : {0u, 3u, 96u, 16384u})
        EXPECT_FALSE(is_power_of_2(v)) << v;
}

} // namespace

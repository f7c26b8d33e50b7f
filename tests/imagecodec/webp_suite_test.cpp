// The WebP reader against the shared WebP material: every still file decodes to exactly what libwebp's own
// RGBA decode gives, to the MD5 of dwebp's PAM output where the manifest lists one and to its lossless PNG
// twin; animated files pass the probe and are refused by the decode; broken files end cleanly.
#include "layer_codec_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <webp/decode.h>

namespace fs = std::filesystem;

namespace {

// MD5 (RFC 1321) as lower-case hex, for the manifest's dwebp checksums.
std::string md5_hex(const std::vector<uint8_t>& message) {
    static constexpr uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // Padding adds a 0x80 byte, then zeros up to 56 mod 64, then the length in bits as eight bytes
    // low first. This makes the total a multiple of 64; an empty message becomes one 64-byte
    // block.
    std::vector<uint8_t> m = message;
    const uint64_t bits = uint64_t{message.size()} * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 0; i < 8; ++i)
        m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[16];
        // Each 64-byte block is read as sixteen 32-bit words, low byte first.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{m[block + 4 * i]} | uint32_t{m[block + 4 * i + 1]} << 8 |
                   uint32_t{m[block + 4 * i + 2]} << 16 | uint32_t{m[block + 4 * i + 3]} << 24;
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // There are sixty-four steps in four rounds of sixteen, each round with its own mixing
        // function and its own order g over the message words. The registers shift along a <- d <-
        // c <- b, and b gains the rotated sum.
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16)
                f = (b & c) | (~b & d), g = i;
            else if (i < 32)
                f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48)
                f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else
                f = c ^ (b | ~d), g = (7 * i) % 16;
            const uint32_t t = d;
            d = c;
            c = b;
            const uint32_t x = a + f + k[i] + w[g];
            b = b + (x << r[i] | x >> (32 - r[i]));
            a = t;
        }
        // Each block's result is added to the running state, which carries over to the next block.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::string hex;
    char part[3];
    // The digest is the four state words written low byte first, two hex digits per byte, 32
    // characters in all.
    for (uint32_t v : h)
        for (int i = 0; i < 4; ++i) {
            std::snprintf(part, sizeof part, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
            hex += part;
        }
    return hex;
}

// What dwebp -pam writes for an RGBA picture.
std::vector<uint8_t> pam(int width, int height, const std::vector<uint8_t>& rgba) {
    // The header must match dwebp's byte for byte, because the MD5 is taken over the header and
    // the pixels together.
    const std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

// The RGBA pixels of a PAM file (after its ENDHDR line), or empty.
std::vector<uint8_t> pam_pixels(const fs::path& path) {
    const std::vector<uint8_t> bytes = testsupport::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t end = text.find("ENDHDR\n");
    // 7 is the length of "ENDHDR\n" itself; a file without that line gives an empty vector.
    return end == std::string::npos ? std::vector<uint8_t>{}
                                    : std::vector<uint8_t>(bytes.begin() + long(end) + 7, bytes.end());
}

TEST(WebPSuite, Md5OfTheTestHarness) {
    // Known digests of the empty message and of "abc" check the MD5 code itself before it is used
    // on the manifest.
    EXPECT_EQ(md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex({'a', 'b', 'c'}), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(WebPSuite, EveryFileOfTheManifest) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/webp");
    int decoded = 0, same_as_libwebp = 0, md5 = 0, exact = 0, approximate = 0, animated = 0, refused = 0,
        absent = 0;
    // Columns are looked up by name, and a missing one reads as empty. A row without expect
    // therefore falls into the branch for broken files.
    for (const suitetest::ManifestRow& row : suitetest::read_manifest_by_column(dir / "manifest.tsv")) {
        const std::string& file = row["file"];
        const std::string& expect = row["expect"];
        SCOPED_TRACE(file);
        // Listed files that are not present are counted as absent rather than failing.
        if (!fs::exists(dir / file)) {
            ++absent;
            continue;
        }
        const codectest::LayerDecode got = codectest::decode_layers_file(dir / file);
        // rfind at position 0 tests for a prefix. Files whose expect begins with "animated" must
        // pass initialisation and then be refused with ZELERR_INVALID by execute.
        if (expect.rfind("animated", 0) == 0) {
            EXPECT_EQ(got.init, 0) << "an animated file has a valid header";
            EXPECT_EQ(got.execute, ZELERR_INVALID);
            ++animated;
            continue;
        }
        // Anything not starting with "decode" is treated as broken. Success and refusal both pass,
        // and only refusals are counted.
        if (expect.rfind("decode", 0) != 0) {
            refused += !got.ok(); // either answer is right; it must only end cleanly
            continue;
        }
        ASSERT_TRUE(got.ok()) << "init " << got.init << " execute " << got.execute;
        ++decoded;
        // The first layer must match the manifest size and arrive as 24 bits, with any alpha in a
        // separate image.
        const auto [w, h] = suitetest::size_of(row["width_x_height"]);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biWidth, w);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biHeight, h);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biBitCount, 24);
        const std::vector<uint8_t> pixels = got.layers.at(0).rgba();

        // libwebp's own decode of the same bytes is the oracle for every file.
        const std::vector<uint8_t> bytes = testsupport::read_file(dir / file);
        WebPBitstreamFeatures features{};
        ASSERT_EQ(WebPGetFeatures(bytes.data(), bytes.size(), &features), VP8_STATUS_OK);
        // The alpha image must be present exactly when libwebp reports alpha in the bitstream.
        EXPECT_EQ(got.layers.at(0).alpha != nullptr, features.has_alpha != 0);
        int lw = 0, lh = 0;
        uint8_t* plain = WebPDecodeRGBA(bytes.data(), bytes.size(), &lw, &lh);
        ASSERT_NE(plain, nullptr);
        // WebPDecodeRGBA returns lw * lh * 4 bytes, which are copied before WebPFree releases
        // them.
        const std::vector<uint8_t> oracle(plain, plain + size_t(lw) * size_t(lh) * 4);
        WebPFree(plain);
        EXPECT_TRUE(pixels == oracle) << "differs from libwebp's RGBA decode";
        same_as_libwebp += pixels == oracle;

        const std::string& reference = row["reference"];
        const fs::path folder = (dir / file).parent_path();
        if (reference.rfind("md5 of dwebp -pam output: ", 0) == 0) {
            // 26 is the length of the prefix "md5 of dwebp -pam output: ", and the next 32
            // characters are the hex digest. The hash is taken over a PAM rebuilt from the decoded
            // pixels at the manifest size.
            EXPECT_EQ(md5_hex(pam(w, h, pixels)), reference.substr(26, 32));
            ++md5;
        } else if (reference.find("exact") != std::string::npos) {
            // "X.png (exact)", "decodes exactly to X.pam / X.png": the first named file.
            const size_t to = reference.find("exactly to ");
            // 11 skips "exactly to "; without that phrase the name starts at the beginning. The
            // name ends at the first space, so "decodes exactly to X.pam / X.png" gives "X.pam".
            std::string name = reference.substr(to == std::string::npos ? 0 : to + 11);
            name = name.substr(0, name.find(' '));
            const std::vector<uint8_t> want =
                name.ends_with(".pam") ? pam_pixels(folder / name)
                                       : codectest::decode_layers_file(folder / name).layers.at(0).rgba();
            EXPECT_TRUE(pixels == want) << "differs from " << name;
            ++exact;
        } else if (reference.find("approximate") != std::string::npos) {
            // The twin is the reference's first word, and a PSNR of at least 25 over all RGBA
            // values is accepted.
            const std::string name = reference.substr(0, reference.find(' '));
            const suitetest::Difference diff = suitetest::difference(
                pixels, codectest::decode_layers_file(folder / name).layers.at(0).rgba());
            EXPECT_GE(diff.psnr, 25) << name;
            ++approximate;
        }
    }
    // The totals are only printed; of them, just the decoded count is asserted below.
    std::printf("decoded %d (identical to libwebp %d, dwebp MD5 %d, exact twin %d, approximate %d), animated "
                "probed and refused %d, broken files refused %d, absent %d\n",
                decoded, same_as_libwebp, md5, exact, approximate, animated, refused, absent);
    // More than 40 files must decode, so a run where most files are absent or refused still fails.
    EXPECT_GT(decoded, 40);
}

} // namespace

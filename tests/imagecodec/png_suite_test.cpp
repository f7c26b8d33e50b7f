// The PNG reader against PngSuite and the extra odd-width, transparency and corrupt files of the shared
// conformance folder: every file that must decode gives its size and reference pixels, every file that must
// be refused is refused, nothing crashes.
#include "png_test_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Row {
    std::string file, expect, width, height, bit_depth, references;
};

std::vector<Row> read_manifest(const fs::path& dir) {
    std::vector<Row> rows;
    for (const auto& f : suitetest::read_manifest(dir / "manifest.tsv")) {
        if (f.size() >= 9)
            rows.push_back(Row{f[0], f[1], f[2], f[3], f[5], f[8]});
    }
    return rows;
}

// The JSON references: one flat array of numbers; 16-bit references are reduced to 8 bits the way the
// reader does it (the high byte).
std::vector<uint8_t> read_json(const fs::path& path, bool sixteen_bit) {
    const std::string text = testsupport::read_text(path);
    std::vector<uint8_t> values;
    for (size_t i = 0; i < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            size_t end = i;
            const unsigned long v = std::stoul(text.substr(i), &end);
            values.push_back(static_cast<uint8_t>(sixteen_bit ? v >> 8 : v));
            i += end;
        } else {
            ++i;
        }
    }
    return values;
}

// The body of "NAME {...}", or empty.
std::string block(const std::string& text, const std::string& name) {
    const size_t open = text.find(name + " {");
    if (open == std::string::npos)
        return {};
    const size_t from = text.find('{', open) + 1;
    return text.substr(from, text.find('}', from) - from);
}

// The number after "key:" in text, or fallback.
int value_of(const std::string& text, const std::string& key, int fallback) {
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? fallback : std::stoi(text.substr(at + key.size() + 1));
}

// All numbers in a text.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    for (size_t i = 0; i < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            size_t used = 0;
            out.push_back(std::stoi(text.substr(i), &used));
            i += used;
        } else {
            ++i;
        }
    }
    return out;
}

// The SNG references (text dumps): IHDR, PLTE, tRNS and the hex pixel rows, turned into RGBA8.
std::vector<uint8_t> read_sng(const fs::path& path) {
    const std::string text = testsupport::read_text(path);
    const std::string header = block(text, "IHDR");
    const int width = value_of(header, "width", 0), height = value_of(header, "height", 0);
    const int depth = value_of(header, "bitdepth", 8);
    const bool palette = header.find("palette") != std::string::npos;
    const bool colour = header.find("color") != std::string::npos && !palette;
    const bool alpha = header.find("alpha") != std::string::npos;
    const int channels = (colour ? 3 : 1) + (alpha ? 1 : 0);

    // PLTE lines read "(r,g,b)     # rgb = (0x..,0x..,0x..)": the decimal part before the comment.
    std::vector<std::array<int, 3>> plte;
    std::stringstream plte_lines(block(text, "PLTE"));
    for (std::string line; std::getline(plte_lines, line);) {
        const std::vector<int> rgb = numbers(line.substr(0, line.find('#')));
        if (rgb.size() == 3)
            plte.push_back({rgb[0], rgb[1], rgb[2]});
    }
    const std::string trns = block(text, "tRNS");
    const int trns_grey = value_of(trns, "gray", -1);
    const int trns_r = value_of(trns, "red", -1), trns_g = value_of(trns, "green", -1),
              trns_b = value_of(trns, "blue", -1);
    const std::vector<int> trns_list =
        trns.find(':') == std::string::npos ? numbers(trns) : std::vector<int>{};
    const size_t image_at = text.find("pixels hex");
    std::stringstream pixels(text.substr(image_at + 10));
    const auto scale = [&](uint32_t v) -> uint8_t {
        if (depth == 16)
            return static_cast<uint8_t>(v >> 8);
        return static_cast<uint8_t>(v * 255 / ((1u << depth) - 1));
    };
    std::vector<uint8_t> out;
    std::string line;
    for (int y = 0; y < height;) {
        if (!std::getline(pixels, line))
            break;
        std::string hex;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        if (hex.empty())
            continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const auto sample = [&](size_t index) -> uint32_t {
            if (depth == 16)
                return uint32_t{bytes.at(2 * index)} << 8 | bytes.at(2 * index + 1);
            const size_t bit = index * depth;
            return (bytes.at(bit / 8) >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        };
        for (int x = 0; x < width; ++x) {
            const size_t s = static_cast<size_t>(x) * channels;
            if (palette) {
                const uint32_t i = sample(s);
                const auto c = i < plte.size() ? plte[i] : std::array<int, 3>{0, 0, 0};
                out.insert(out.end(), {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                                       static_cast<uint8_t>(c[2]),
                                       static_cast<uint8_t>(i < trns_list.size() ? trns_list[i] : 255)});
            } else if (colour) {
                const uint32_t r = sample(s), g = sample(s + 1), b = sample(s + 2);
                const bool clear = static_cast<int>(r) == trns_r && static_cast<int>(g) == trns_g &&
                                   static_cast<int>(b) == trns_b;
                out.insert(out.end(), {scale(r), scale(g), scale(b),
                                       static_cast<uint8_t>(alpha   ? scale(sample(s + 3))
                                                            : clear ? 0
                                                                    : 255)});
            } else {
                const uint32_t v = sample(s);
                const uint8_t a = alpha ? scale(sample(s + 1)) : static_cast<int>(v) == trns_grey ? 0 : 255;
                out.insert(out.end(), {scale(v), scale(v), scale(v), a});
            }
        }
        ++y;
    }
    return out;
}

TEST(PngSuite, EveryFileOfTheManifest) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/pngsuite");
    int decoded = 0, compared = 0, refused = 0, skipped = 0;
    for (const Row& row : read_manifest(dir)) {
        SCOPED_TRACE(row.file);
        if (!fs::exists(dir / row.file)) {
            ++skipped; // rows naming files that are not shipped
            continue;
        }
        const pngtest::Decoded got = pngtest::decode_file(dir / row.file);
        const bool must_decode = row.expect.rfind("decode", 0) == 0;
        if (row.expect == "reject") {
            EXPECT_FALSE(got.ok()) << "accepted a file that must be refused";
            refused += !got.ok();
            continue;
        }
        if (!must_decode)
            continue; // either answer is right; it must only not crash
        ASSERT_TRUE(got.ok()) << "init " << got.init << " execute " << got.execute;
        ++decoded;
        EXPECT_EQ(got.image->bmiHeader.biWidth, std::stoi(row.width));
        EXPECT_EQ(got.image->bmiHeader.biHeight, std::stoi(row.height));
        const std::vector<uint8_t> pixels = got.rgba(); // checks every index against the palette too
        if (row.references == "-")
            continue;
        // 16-bit files list the full-precision reference first.
        const std::string reference = row.references.substr(0, row.references.find(' '));
        const bool sixteen_bit = row.bit_depth == "16";
        const std::vector<uint8_t> want =
            reference.ends_with(".sng") ? read_sng(dir / reference) : read_json(dir / reference, sixteen_bit);
        ASSERT_EQ(pixels.size(), want.size());
        EXPECT_TRUE(pixels == want) << suitetest::first_difference(pixels, want,
                                                                   got.image->bmiHeader.biWidth);
        ++compared;
    }
    std::printf("decoded %d (compared %d), refused %d, absent %d\n", decoded, compared, refused, skipped);
    EXPECT_GT(compared, 150);
}

} // namespace

// The BMP reader against the two shared BMP suites. Every file that must decode gives the reference
// pixels, every file that must be refused is refused, and nothing crashes; the files where this reader
// differs on purpose are listed with the reason. Prints per suite: decoded exactly, refused as expected,
// and the rest with reasons.
#include "layer_codec_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using suitetest::Summary;

uint32_t rd32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size()
               ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24
               : 0;
}

// Channel masks (red, green, blue, alpha) of a direct-colour BMP, as the reader uses them; empty for index
// images.
std::vector<uint32_t> channel_masks(const std::vector<uint8_t>& file) {
    const uint32_t header = rd32(file, 14);
    const unsigned bits = header == 12 ? (file[24] | file[25] << 8) : (file[28] | file[29] << 8);
    const uint32_t compression = header >= 36 ? rd32(file, 30) : 0;
    if (bits <= 8)
        return {};
    if (compression == 3) {
        std::vector<uint32_t> m = {rd32(file, 54), rd32(file, 58), rd32(file, 62),
                                   header >= 56 ? rd32(file, 66) : 0};
        if (header == 52)
            m[3] = 0;
        if ((m[0] | m[1] | m[2] | m[3]) == 0)
            return bits == 16 ? std::vector<uint32_t>{0x7C00, 0x3E0, 0x1F, 0}
                              : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
        return m;
    }
    if (bits == 16)
        return {0x7C00, 0x3E0, 0x1F, 0x8000};
    return {0xFF0000, 0xFF00, 0xFF, bits == 32 ? 0xFF000000u : 0u};
}

// A full-precision reference value as this reader gives it for a channel of `mask`: colour channels keep
// their top bits (narrow ones not widened), alpha is widened by repeating its bits.
uint8_t as_read(uint8_t ref, uint32_t mask, bool alpha) {
    if (mask == 0)
        return alpha ? 255 : 0;
    const int n = 32 - std::countl_zero(mask) - std::countr_zero(mask);
    if (n == 8)
        return ref;
    const auto v = static_cast<uint32_t>(std::lround(ref * ((1u << n) - 1) / 255.0));
    if (n > 8)
        return static_cast<uint8_t>(v >> (n - 8));
    uint32_t out = v << (8 - n);
    if (alpha) {
        for (int k = n; k < 8; k *= 2)
            out |= out >> k;
    }
    return static_cast<uint8_t>(out);
}

std::vector<uint8_t> reference_as_read(std::vector<uint8_t> ref, const std::vector<uint32_t>& masks) {
    if (masks.empty())
        return ref;
    for (size_t i = 0; i + 3 < ref.size(); i += 4) {
        for (int c = 0; c < 4; ++c)
            ref[i + static_cast<size_t>(c)] =
                as_read(ref[i + static_cast<size_t>(c)], masks[static_cast<size_t>(c)], c == 3);
    }
    return ref;
}

std::vector<uint8_t> rgba_of(const fs::path& path) {
    const auto got = codectest::decode_layers_file(path);
    return got.ok() ? got.layers[0].rgba() : std::vector<uint8_t>{};
}

// Channels wider than 8 bits lose precision in the 8-bit references: compare those within one level.
int tolerance_for(const std::vector<uint32_t>& masks) {
    for (const uint32_t m : masks) {
        if (m && 32 - std::countl_zero(m) - std::countr_zero(m) > 8)
            return 1;
    }
    return 0;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string w; ss >> w;)
        out.push_back(w);
    return out;
}

// Files where this reader's result differs from the suite's expectation, on purpose, with the reason.
const std::map<std::string, std::string> kBmpsuiteDifferences = {
    {"q/pal4rlecut.bmp", "after an end-of-bitmap escape the row keeps the previous row's pixels"},
    {"q/pal8rlecut.bmp", "after an end-of-bitmap escape the row keeps the previous row's pixels"},
    {"q/rgb24prof2.bmp", "colour profiles are not applied"},
    {"q/rgb24rle24.bmp", "24-bit run-length (OS/2 BI_RLE24) is not supported"},
    {"q/pal1huffmsb.bmp", "OS/2 Huffman 1D is not supported"},
    {"q/rgb24jpeg.bmp", "JPEG payloads are not supported"},
    {"q/rgb24png.bmp", "PNG payloads are not supported"},
    {"q/rgba32abf.bmp", "BI_ALPHABITFIELDS (6) is not supported"},
    {"q/rgba64.bmp", "64-bit pixels are not supported"},
};

// Files of the second suite where the result differs from the suite's expectation.
const std::map<std::string, std::string> kBmptestsuiteDifferences = {
    {"valid/8bpp-1x64000.bmp", "refused: a side above 12800 pixels"},
    {"valid/rle8-64000x1.bmp", "refused: a side above 12800 pixels"},
    {"valid/555-320x240.bmp", "bit 15 of x-5-5-5 pixels is alpha, and some pixels have it set"},
    {"valid/555-321x240.bmp", "bit 15 of x-5-5-5 pixels is alpha, and some pixels have it set"},
    {"valid/rle4-delta-320x240.bmp", "pixels a delta passes over are index 0 (not black in this palette)"},
    {"valid/rle8-delta-320x240.bmp", "pixels a delta passes over are index 0 (not black in this palette)"},
    {"corrupt/8bpp-colorsimportant-large.bmp", "decoded: the colours-important field is not used"},
    {"corrupt/8bpp-colorsused-large.bmp", "decoded: a colours-used count above 2^bits reads 2^bits entries"},
    {"corrupt/palette-too-big.bmp", "decoded: a colours-used count above 2^bits reads 2^bits entries"},
    {"corrupt/rle4-no-end-of-line-marker.bmp", "decoded: runs past a row's end are clipped"},
    {"corrupt/rle8-no-end-of-line-marker.bmp", "decoded: runs past a row's end are clipped"},
    {"corrupt/rle8-deltaleavesimage.bmp", "decoded: an RLE8 delta past the last row ends the bitmap"},
};

std::string refusal(const codectest::LayerDecode& got) {
    return "refused (" + std::to_string(got.init ? got.init : got.execute) + ")";
}

TEST(BmpSuite, Bmpsuite) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/bmpsuite");
    Summary summary("bmpsuite");
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv")) {
        if (row.size() < 7)
            continue;
        const std::string& file = row[0];
        SCOPED_TRACE(file);
        const std::string& category = row[1];
        const auto got = codectest::decode_layers_file(dir / file);
        const auto known = kBmpsuiteDifferences.find(file);
        if (category == "bad") {
            // Refused, or decoded best effort; either way without a crash (the sanitizer build checks).
            if (got.ok())
                summary.other(file, "decoded best effort");
            else
                ++summary.refused;
            continue;
        }
        std::string outcome;
        if (!got.ok()) {
            outcome = refusal(got);
        } else {
            const std::vector<uint8_t> bytes = testsupport::read_file(dir / file);
            const auto masks = channel_masks(bytes);
            const auto rgba = got.layers[0].rgba();
            for (const std::string& reference : words(row[6])) {
                if (!reference.ends_with(".png"))
                    continue;
                const std::string difference = suitetest::first_difference(
                    rgba, reference_as_read(rgba_of(dir / reference), masks),
                    got.layers[0].image->bmiHeader.biWidth, true, tolerance_for(masks));
                if (difference.empty()) {
                    outcome.clear();
                    break;
                }
                if (outcome.empty())
                    outcome = "differs from " + reference + ": " + difference;
            }
        }
        if (outcome.empty()) {
            EXPECT_EQ(known, kBmpsuiteDifferences.end()) << "listed as different but decodes exactly";
            ++summary.exact;
            continue;
        }
        ASSERT_NE(known, kBmpsuiteDifferences.end()) << outcome;
        summary.other(file, known->second + (got.ok() ? "" : ", " + refusal(got)));
    }
    summary.print();
}

TEST(BmpSuite, Bmptestsuite) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/bmptestsuite");
    Summary summary("bmptestsuite");
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv")) {
        if (row.size() < 4)
            continue;
        const std::string& file = row[0];
        SCOPED_TRACE(file);
        const std::string& category = row[1];
        const auto got = codectest::decode_layers_file(dir / file);
        const auto known = kBmptestsuiteDifferences.find(file);
        if (category == "questionable") {
            summary.other(file, got.ok() ? "decoded (allowed)" : refusal(got) + " (allowed)");
            continue;
        }
        if (known != kBmptestsuiteDifferences.end()) {
            EXPECT_EQ(got.ok(), category != "valid" || known->second.rfind("refused", 0) != 0)
                << known->second;
            summary.other(file, known->second);
            continue;
        }
        if (category == "corrupt") {
            EXPECT_FALSE(got.ok()) << "a corrupt file was accepted";
            ++summary.refused;
            continue;
        }
        ASSERT_TRUE(got.ok()) << "a valid file was refused: " << got.init << " " << got.execute;
        const auto& image = got.layers[0].image;
        const std::string size = words(row[3]).at(0);
        EXPECT_EQ(std::to_string(image->bmiHeader.biWidth) + "x" + std::to_string(image->bmiHeader.biHeight),
                  size);
        // The suite has no reference pictures; files of one size show one picture, so the 24-bit file of that
        // size is the reference of the others that can hold its colours (1-bit files are black and white, the
        // "alternate" file is a dither).
        const fs::path twin = dir / "valid" / ("24bpp-" + size + ".bmp");
        if (!fs::exists(twin) || file.find("1bpp") != std::string::npos ||
            file.find("alternate") != std::string::npos) {
            summary.other(file, "decoded at the manifest's size; no reference picture");
            continue;
        }
        const auto masks = channel_masks(testsupport::read_file(dir / file));
        const std::string difference =
            suitetest::first_difference(got.layers[0].rgba(), reference_as_read(rgba_of(twin), masks),
                                        image->bmiHeader.biWidth, false, tolerance_for(masks));
        EXPECT_EQ(difference, "") << "against " << twin.filename();
        ++summary.exact;
    }
    summary.print();
}

} // namespace

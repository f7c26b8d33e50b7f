// The JPEG reader against the shared JPEG material: every file that must decode does, at its size and
// close to its reference picture; colour spaces that cannot become RGB probe and are then refused; files
// that must be refused are; the crash files end without a crash, hang or huge allocation.
#include "layer_codec_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}
bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// RGBA pictures as grey levels (0.299 R + 0.587 G + 0.114 B) in all three channels.
std::vector<uint8_t> as_grey(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const auto g =
            static_cast<uint8_t>(0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2] + 0.5);
        rgba[i] = rgba[i + 1] = rgba[i + 2] = g;
    }
    return rgba;
}

TEST(JpegSuite, EveryFileOfTheManifest) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/jpeg");
    std::set<std::string> loose;
    {
        std::ifstream in(dir / "reftest" / "disabled.list");
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                loose.insert("reftest/" + line);
    }
    int decoded = 0, compared = 0, twins = 0, refused = 0, cmyk_refused = 0, crash_files = 0, absent = 0;
    double worst_psnr = 99;
    for (const suitetest::ManifestRow& row : suitetest::read_manifest_by_column(dir / "manifest.tsv")) {
        const std::string& file = row["file"];
        const std::string& expect = row["expect"];
        SCOPED_TRACE(file);
        if (!fs::exists(dir / file)) {
            ++absent;
            continue;
        }
        const codectest::LayerDecode got = codectest::decode_layers_file(dir / file);
        if (contains(expect, "or sniff and decode")) {
            // A PNG named .jpg: the decoder finds its real format; refusing it would be right too.
            if (got.ok()) {
                EXPECT_EQ(got.layers.at(0).image->bmiHeader.biWidth, 6);
            }
            continue;
        }
        if (starts_with(expect, "reject")) {
            EXPECT_FALSE(got.ok()) << "accepted a file that must be refused";
            refused += !got.ok();
            continue;
        }
        if (!starts_with(expect, "decode")) {
            ++crash_files; // either answer is right; it must only end cleanly
            continue;
        }
        const std::string& colour = row["jpeg_colour"];
        if (colour.find("cmyk") != std::string::npos || colour.find("ycck") != std::string::npos ||
            starts_with(colour, "other")) {
            // Colour spaces libjpeg cannot turn into RGB: a 24-bit image at the probe, refused by the decode.
            EXPECT_EQ(got.init, 0);
            EXPECT_EQ(got.bits, 24);
            EXPECT_EQ(got.execute, ZELERR_INVALID);
            ++cmyk_refused;
            continue;
        }
        ASSERT_TRUE(got.ok()) << "init " << got.init << " execute " << got.execute;
        ++decoded;
        const auto [w, h] = suitetest::size_of(row["width_x_height"]);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biWidth, w);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biHeight, h);
        EXPECT_EQ(got.layers.at(0).image->bmiHeader.biBitCount,
                  colour.find("gray") != std::string::npos ? 8 : 24);
        const std::string reference = row["reference"].substr(0, row["reference"].find(' '));
        if (reference == "-" || !fs::exists(dir / reference))
            continue;
        const codectest::LayerDecode want = codectest::decode_layers_file(dir / reference);
        ASSERT_TRUE(want.ok()) << reference;
        if (want.layers.at(0).image->bmiHeader.biWidth != w ||
            want.layers.at(0).image->bmiHeader.biHeight != h)
            continue; // a reference of another scale
        // How close depends on where the reference came from: libjpeg itself (within 3 levels, its IDCT
        // variants differ by a level or two), another decoder, or the source picture of a lossy encode.
        const bool grey = got.layers.at(0).image->bmiHeader.biBitCount == 8;
        const std::vector<uint8_t> want_rgba =
            grey ? as_grey(want.layers.at(0).rgba()) : want.layers.at(0).rgba();
        const suitetest::Difference diff = suitetest::difference(got.layers.at(0).rgba(), want_rgba, 3);
        const std::string& note = row["note"];
        if (contains(note, "within 3 levels") || contains(row["reference"], "decoded-by-djpeg")) {
            EXPECT_LE(diff.over * 10000, diff.values) << "values more than 3 levels off: " << diff.over;
            EXPECT_LE(diff.max, 8);
        } else if (contains(row["reference"], "approximate")) {
            EXPECT_GE(diff.psnr, contains(note, "coarser picture") ? 19 : 25);
        } else {
            EXPECT_GE(diff.psnr, 28);
        }
        worst_psnr = std::min(worst_psnr, diff.psnr);
        ++compared;
        // A progressive file decodes exactly like its baseline twin.
        const size_t at = file.find(".progressive.");
        if (at != std::string::npos && contains(note, "pixel-identical")) {
            const std::string twin = file.substr(0, at) + file.substr(at + 12);
            const codectest::LayerDecode baseline = codectest::decode_layers_file(dir / twin);
            ASSERT_TRUE(baseline.ok()) << twin;
            EXPECT_TRUE(baseline.layers.at(0).rgba() == got.layers.at(0).rgba()) << "differs from " << twin;
            ++twins;
        }
    }
    std::printf(
        "decoded %d (compared with a reference %d, worst PSNR %.1f dB; progressive = baseline %d), "
        "CMYK/YCCK/2-channel probed and refused %d, refused %d, crash files ended cleanly %d, absent %d\n",
        decoded, compared, worst_psnr, twins, cmyk_refused, refused, crash_files, absent);
    EXPECT_GT(compared, 60);
}

} // namespace

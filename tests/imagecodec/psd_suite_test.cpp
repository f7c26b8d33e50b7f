// The PSD reader against the shared PSD material: every version-1 document decodes (its layers, and its
// composite when asked to skip them) at its size and with its layer count; 8-bit composites are close to a
// second reader's; large-document (version 2) files and compressed (ZIP) composites are refused; the fuzz
// documents end cleanly.
#include "psd_test_util.h"
#include "suite_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(PsdSuite, EveryFileOfTheManifest) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/psd");
    int decoded = 0, compared = 0, layered = 0, nothing_shown = 0, large_refused = 0, zip_refused = 0,
        zip_layers_refused = 0, fuzz_refused = 0, fuzz_decoded = 0, absent = 0;
    double worst_psnr = 99;
    for (const suitetest::ManifestRow& row : suitetest::read_manifest_by_column(dir / "manifest.tsv")) {
        const std::string& file = row["file"];
        const std::string& expect = row["expect"];
        SCOPED_TRACE(file);
        if (!fs::exists(dir / file)) {
            ++absent;
            continue;
        }
        const std::vector<uint8_t> bytes = testsupport::read_file(dir / file);
        const codectest::LayerDecode got = codectest::decode_layers(bytes);
        if (contains(expect, "must not crash")) {
            // Either answer is right; the decode must only end cleanly.
            got.ok() ? ++fuzz_decoded : ++fuzz_refused;
            continue;
        }
        if (expect.rfind("PSB", 0) == 0) {
            EXPECT_EQ(got.init, ZELERR_INVALID) << "a version-2 document";
            ++large_refused;
            continue;
        }
        if (contains(row["merged_image_compression"], "ZIP")) {
            EXPECT_FALSE(got.ok()) << "a ZIP-compressed composite";
            ++zip_refused;
            continue;
        }
        std::string reference; // "a/b.psd" -> "a__b.psd"
        for (char c : file)
            reference += c == '/' ? std::string("__") : std::string(1, c);
        const fs::path ref = dir / "reference-composite-by-pillow" / (reference + ".png");
        const std::string& mode = row["colour_mode"];
        const bool comparable = row["bits_per_channel"] == "8" && fs::exists(ref) &&
                                (mode == "rgb" || mode == "grayscale" || mode == "indexed");
        const bool layers_in_file = row["layer_count"] != "0";
        // The composite, as delivered when the layers are skipped, unpainted (documents without layers
        // that are not compared deliver it already: spare the second decode).
        const codectest::LayerDecode composite =
            comparable || layers_in_file
                ? codectest::decode_layers(
                      bytes, {{ZELDECPARAM_PSD_SKIP_LAYERS, 1, 0}, {ZELDECPARAM_PSD_PAINT_TRANSPARENT, 0, 0}})
                : codectest::LayerDecode{};
        if (got.init == 0 && got.execute == ZELERR_INVALID && composite.ok()) {
            ++zip_layers_refused; // layer channels in ZIP compression, which the reader refuses
            continue;
        }
        if (got.init != 0 || got.execute != 0) {
            ADD_FAILURE() << "init " << got.init << " execute " << got.execute;
            continue;
        }
        // Every layer hidden or without pixel data: nothing is delivered (the composite stands in only for
        // documents without layers).
        nothing_shown += got.layers.empty();
        ++decoded;
        const auto [w, h] = suitetest::size_of(row["width_x_height"]);
        EXPECT_EQ(got.width, w);
        EXPECT_EQ(got.height, h);
        const int layers = row["layer_count"] == "?" ? -1 : std::stoi(row["layer_count"]);
        EXPECT_EQ(got.layer_count, layers);
        EXPECT_LE(static_cast<int>(got.layers.size()), std::max(layers, 1));
        for (const codectest::Layer& l : got.layers) {
            ASSERT_NE(l.image, nullptr);
            l.rgba(); // every index within its palette
        }
        layered += layers > 0;

        if (!comparable && !layers_in_file)
            continue;
        if (!composite.ok() || composite.layers.size() != 1) {
            ADD_FAILURE() << "composite: execute " << composite.execute << " layers "
                          << composite.layers.size();
            continue;
        }
        const codectest::Layer& picture = composite.layers[0];
        EXPECT_EQ(picture.image->bmiHeader.biWidth, w);
        EXPECT_EQ(picture.image->bmiHeader.biHeight, h);
        if (!comparable)
            continue;
        const codectest::LayerDecode want = codectest::decode_layers_file(ref);
        ASSERT_TRUE(want.ok()) << ref;
        std::vector<uint8_t> pixels = picture.rgba();
        std::vector<uint8_t> expected = want.layers.at(0).rgba();
        if (!want.layers.at(0).alpha) // the second reader drops the extra channels of some documents
            for (size_t i = 3; i < pixels.size(); i += 4)
                pixels[i] = 255;
        const suitetest::Difference diff = suitetest::difference(pixels, expected, 1);
        EXPECT_EQ(diff.over, 0u) << "max difference " << diff.max;
        worst_psnr = std::min(worst_psnr, diff.psnr);
        ++compared;
    }
    std::printf(
        "decoded %d (with layers %d, of which %d show no layer; composites compared %d, worst PSNR "
        "%.1f dB), version 2 refused %d, ZIP composites refused %d, ZIP layer channels refused %d, fuzz "
        "files refused %d / decoded %d, absent %d\n",
        decoded, layered, nothing_shown, compared, worst_psnr, large_refused, zip_refused, zip_layers_refused,
        fuzz_refused, fuzz_decoded, absent);
    EXPECT_GT(compared, 30);
}

} // namespace

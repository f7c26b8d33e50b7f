// The GIF reader against the shared GIF suites: Robert Ancell's GIF test suite, the Wuffs files with exact
// palette indexes and its hand-made edge cases, and the animated-GIF collection. Still files are read as
// they are (one layer per image), and composed in colour once more; animated ones with composition into
// 24-bit layers with alpha; all compared with the reference frames; transparent pixels compare by alpha
// alone. Files where the reader differs on purpose are listed with the reason. Prints per suite: decoded
// exactly, refused as expected, the rest.
#include "layer_codec_util.h"
#include "suite_util.h"
#include "test_support.h"

#include "imagecodec/decoder/zeldecoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using codectest::LayerDecode;
using suitetest::Summary;

// Reference frames as RGBA: raw .rgba (of the given size), .png, or .nie (16-byte header, then BGRA).
std::vector<uint8_t> reference_rgba(const fs::path& path) {
    // A missing reference gives an empty vector, which compare_frames reports as "no reference".
    if (!fs::exists(path))
        return {};
    if (path.extension() == ".png") {
        // PNG references go through the same layer decoder, and the first layer's RGBA is used.
        const auto got = codectest::decode_layers_file(path);
        return got.ok() ? got.layers[0].rgba() : std::vector<uint8_t>{};
    }
    std::vector<uint8_t> bytes = testsupport::read_file(path);
    if (path.extension() == ".nie") {
        // std::min keeps a file shorter than the 16-byte header from erasing past its end.
        bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(16, bytes.size()));
        // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA: 10,20,30,255 becomes
        // 30,20,10,255. The i + 3 bound leaves a trailing partial pixel alone.
        for (size_t i = 0; i + 3 < bytes.size(); i += 4)
            std::swap(bytes[i], bytes[i + 2]);
    }
    // .rgba files are already raw RGBA and are returned unchanged.
    return bytes;
}

// The frame references of a manifest field: "a.rgba(delay 50) b.rgba(delay -)" or "gifs/frames/x-0.png ...";
// "name.00000{0..3}.nie" is expanded.
std::vector<std::string> reference_names(const std::string& field) {
    std::vector<std::string> out;
    std::stringstream words(field);
    // Splitting on whitespace cuts "a.rgba(delay 50)" into "a.rgba(delay" and "50)". Cutting at
    // '(' turns the first into "a.rgba", and the second has no accepted extension, so it is
    // dropped.
    for (std::string word; words >> word;) {
        const std::string name = word.substr(0, word.find('('));
        const size_t open = name.find('{'), dots = name.find(".."), close = name.find('}');
        if (open != std::string::npos && dots != std::string::npos && close != std::string::npos) {
            // For "x.00000{0..3}.nie", first is read after '{' as 0 and last after ".." as 3,
            // giving x.000000.nie through x.000003.nie. This brace form is the only way a name
            // without a listed extension, such as .indexes, gets through.
            const int first = std::stoi(name.substr(open + 1)), last = std::stoi(name.substr(dots + 2));
            for (int i = first; i <= last; ++i)
                out.push_back(name.substr(0, open) + std::to_string(i) + name.substr(close + 1));
        } else if (name.ends_with(".rgba") || name.ends_with(".png") || name.ends_with(".nie")) {
            out.push_back(name);
        }
    }
    return out;
}

// Compares the delivered layers with the reference frames; "" when every frame matches.
std::string compare_frames(const LayerDecode& got, const fs::path& folder,
                           const std::vector<std::string>& refs) {
    // A layer-count mismatch is reported before any pixels are compared.
    if (got.layers.size() != refs.size())
        return std::to_string(got.layers.size()) + " layers for " + std::to_string(refs.size()) + " frames";
    for (size_t i = 0; i < refs.size(); ++i) {
        const auto want = reference_rgba(folder / refs[i]);
        if (want.empty())
            return "no reference " + refs[i];
        const auto& image = got.layers[i].image;
        const std::string difference =
            suitetest::first_difference(got.layers[i].rgba(), want, image->bmiHeader.biWidth, true);
        // The message names the frame index and its size, so a failure points at one frame.
        if (!difference.empty())
            return "frame " + std::to_string(i) + " (" + std::to_string(image->bmiHeader.biWidth) + "x" +
                   std::to_string(image->bmiHeader.biHeight) + "): " + difference;
    }
    return {};
}

// Still files keep their layers as they are; animated files are composed.
LayerDecode decode_for_frames(const fs::path& path, size_t frames) {
    // The number of reference frames, not the file, picks the mode. More than one frame gives a
    // composed reading, and one frame gives the plain per-image reading.
    if (frames > 1)
        return codectest::decode_layers_file(path, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
    return codectest::decode_layers_file(path, {{ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0}});
}

std::string refusal(const LayerDecode& got) {
    // The init status is shown when it is nonzero, otherwise the execute status.
    return "refused (" + std::to_string(got.init ? got.init : got.execute) + ")";
}

const std::string kOwnSize = "each image is a layer of its own size, not placed on the logical screen";
const std::string kNoComposition =
    "without graphic control extensions the file is not animated: read as it is, one layer per image";

// Keys are file names inside gif-test-suite. An entry whose file then matches fails at 327, so the
// list must follow the reader's behaviour.
const std::map<std::string, std::string> kGifTestSuiteDifferences = {
    {"no-data.gif", "an image without data keeps its frame as allocated (index 0, opaque)"},
    {"image-zero-width.gif", "refused: a frame of width 0"},
    {"image-zero-height.gif", "refused: a frame of height 0"},
    {"image-zero-size.gif", "refused: a frame of width and height 0"},
    {"image-inside-bg.gif", kOwnSize},
    {"image-overlap-bg.gif", kOwnSize + "; the screen grows to cover the frame"},
    {"image-outside-bg.gif", kOwnSize + "; the screen grows to cover the frame"},
    {"images-combine.gif", kNoComposition},
    {"images-overlap.gif", kNoComposition},
    {"high-color.gif", kNoComposition},
    {"missing-pixels.gif", "pixels the data does not reach stay index 0, opaque"},
    {"invalid-colors.gif", "decoded: indexes past the colour table read as black"},
    {"max-width.gif", "refused: the screen width 65535 reads as a negative 16-bit value"},
    {"max-height.gif", "refused: the screen height 65535 reads as a negative 16-bit value"},
    {"animation-multi-image.gif", "one layer per image, not per displayed frame"},
    {"animation-multi-image-explicit-zero-delay.gif", "one layer per image, not per displayed frame"},
    {"plain-text.gif", "the suite leaves it open"},
    {"max-codes.gif", "refused: an LZW minimum code size above 8 (here 11)"},
    {"dispose-restore-previous.gif", "one layer per image, not per displayed frame"},
};

TEST(GifSuite, GifTestSuite) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/gif");
    const fs::path folder = dir / "gif-test-suite";
    Summary summary("gif-test-suite");
    for (const auto& row : suitetest::read_manifest(dir / "gif-test-suite-manifest.tsv")) {
        // Rows with fewer than 8 columns cannot name reference frames and are skipped.
        if (row.size() < 8)
            continue;
        const std::string& file = row[0];
        SCOPED_TRACE(file);
        const auto refs = reference_names(row[7]);
        // A description starting with "no image" marks a file the suite expects to show nothing,
        // so a successful decode is the failure there.
        const bool must_refuse = row[1].rfind("no image", 0) == 0;
        const auto got = decode_for_frames(folder / file, refs.size());
        const auto known = kGifTestSuiteDifferences.find(file);
        std::string outcome;
        if (must_refuse)
            outcome = got.ok() ? "decoded a file that has no image" : "";
        else
            outcome = got.ok() ? compare_frames(got, folder, refs) : refusal(got);
        if (outcome.empty()) {
            EXPECT_EQ(known, kGifTestSuiteDifferences.end()) << "listed as different but matches";
            // Each matching file counts as either refused-as-expected or exact.
            must_refuse ? ++summary.refused : ++summary.exact;
            continue;
        }
        // An unlisted difference fails the test and is also recorded in the summary.
        if (known == kGifTestSuiteDifferences.end()) {
            ADD_FAILURE() << outcome;
            summary.other(file, "unexpected: " + outcome);
            continue;
        }
        summary.other(file, known->second);
    }
    summary.print();
}

// Still files composed in colour (303 with b): the last layer is the picture the suite shows, placed on the
// screen, also where the plain reading gives one layer per image at its own size.
TEST(GifSuite, StillFilesComposedInColourShowTheirPicture) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/gif");
    const fs::path folder = dir / "gif-test-suite";
    // The screen grows to cover the frame, where the reference clips it.
    const std::set<std::string> grown = {"image-overlap-bg.gif", "image-outside-bg.gif"};
    int compared = 0;
    for (const auto& row : suitetest::read_manifest(dir / "gif-test-suite-manifest.tsv")) {
        // Only single-frame rows are used, minus the two files whose screen grows.
        const auto refs = row.size() >= 8 ? reference_names(row[7]) : std::vector<std::string>{};
        if (refs.size() != 1 || grown.contains(row[0]))
            continue;
        SCOPED_TRACE(row[0]);
        LayerDecode got = codectest::decode_layers_file(folder / row[0], {{ZELDECPARAM_GIF_COMPOSE, 1, 1}});
        const auto known = kGifTestSuiteDifferences.find(row[0]);
        if (!got.ok()) {
            // When composition refuses a file, the plain reading must refuse it too.
            EXPECT_FALSE(decode_for_frames(folder / row[0], 1).ok()) << "refused only when composed";
            continue;
        }
        // Only the last layer is kept. Its size must equal the logical screen's width and height.
        got.layers.erase(got.layers.begin(), got.layers.end() - 1);
        EXPECT_EQ(got.layers[0].image->bmiHeader.biWidth, got.width);
        EXPECT_EQ(got.layers[0].image->bmiHeader.biHeight, got.height);
        // Pixels are compared only for unlisted files, image-inside-bg.gif, and files listed just
        // for lacking composition. The remaining files are checked for size alone.
        if (known == kGifTestSuiteDifferences.end() || row[0] == "image-inside-bg.gif" ||
            known->second == kNoComposition) {
            EXPECT_EQ(compare_frames(got, folder, refs), "");
            ++compared;
        }
    }
    std::printf("[ gif-test-suite ] %d still files composed in colour show their reference picture\n",
                compared);
}

TEST(GifSuite, WuffsFiles) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/gif");
    Summary summary("gif wuffs-with-indexes and wuffs-artificial");
    for (const auto& entry : fs::directory_iterator(dir / "wuffs-with-indexes")) {
        if (entry.path().extension() != ".gif")
            continue;
        const std::string file = entry.path().filename().string();
        SCOPED_TRACE(file);
        const auto got = codectest::decode_layers_file(entry.path());
        // Every one of these is a real picture; the truncated one keeps what it has.
        ASSERT_TRUE(got.ok()) << refusal(got);
        fs::path indexes = entry.path();
        indexes.replace_extension(".indexes");
        if (!fs::exists(indexes)) {
            // Without an .indexes file the decode is only recorded, not counted as exact.
            summary.other(file, "decoded, " + std::to_string(got.layers.size()) + " layer(s); no reference");
            continue;
        }
        BITMAPINFO* image = got.layers[0].image.get();
        std::vector<uint8_t> decoded;
        // Taking biWidth bytes from each row, one byte per palette index, builds the same tightly
        // packed array as the .indexes file.
        for (int y = 0; y < image->bmiHeader.biHeight; ++y) {
            const uint8_t* row = zel::img_y_adr(image, static_cast<unsigned>(y));
            decoded.insert(decoded.end(), row, row + image->bmiHeader.biWidth);
        }
        EXPECT_EQ(decoded, testsupport::read_file(indexes));
        fs::path palette = entry.path();
        palette.replace_extension(".palette");
        const auto want_palette =
            fs::exists(palette) ? testsupport::read_file(palette) : std::vector<uint8_t>{};
        const RGBQUAD* pal = zelDIBPalette(image);
        // The .palette file holds 4 bytes per entry, compared in blue, green, red order. Without
        // that file, entry i must be the grey (i, i, i), so entry 5 must be 5,5,5.
        for (int i = 0; i < zelDIBPaletteCount(image); ++i) {
            const uint8_t grey = static_cast<uint8_t>(i);
            const size_t at = 4 * static_cast<size_t>(i);
            const std::array<uint8_t, 3> want =
                want_palette.empty()
                    ? std::array<uint8_t, 3>{grey, grey, grey}
                    : std::array<uint8_t, 3>{want_palette[at], want_palette[at + 1], want_palette[at + 2]};
            EXPECT_EQ((std::array<uint8_t, 3>{pal[i].rgbBlue, pal[i].rgbGreen, pal[i].rgbRed}), want) << i;
        }
        ++summary.exact;
    }
    // The hand-made edge cases have no agreed picture: each must be read or refused cleanly.
    for (const auto& entry : fs::directory_iterator(dir / "wuffs-artificial")) {
        if (entry.path().extension() != ".gif")
            continue;
        const auto got = codectest::decode_layers_file(entry.path());
        const std::string file = entry.path().filename().string();
        // no-frames.gif is the one file that must be refused. The others are only recorded,
        // whatever the outcome.
        if (file == "no-frames.gif") {
            EXPECT_FALSE(got.ok());
            ++summary.refused;
            continue;
        }
        summary.other(file, got.ok() ? "decoded, " + std::to_string(got.layers.size()) + " layer(s)"
                                     : refusal(got));
    }
    summary.print();
}

// Keys are relative to the animated-gif folder. The first five reach into the GIF test suite.
const std::map<std::string, std::string> kAnimatedDifferences = {
    {"../gif/gif-test-suite/animation-multi-image.gif", "one layer per image, not per displayed frame"},
    {"../gif/gif-test-suite/animation-multi-image-explicit-zero-delay.gif",
     "one layer per image, not per displayed frame"},
    {"../gif/gif-test-suite/images-combine.gif", kNoComposition},
    {"../gif/gif-test-suite/images-overlap.gif", kNoComposition},
    {"../gif/gif-test-suite/dispose-restore-previous.gif", "one layer per image, not per displayed frame"},
    {"wuffs/gifplayer-muybridge.gif", "at most 256 layers: the file ends after the 256th of its 380 frames"},
    {"peterdn-gif-test-suite/gifs/animated_transparent_loop_frames_out_of_bounds.gif",
     "the screen grows to cover frames outside it (the reference clips them to 100x100)"},
};

TEST(GifSuite, AnimatedGif) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/animated-gif");
    Summary summary("animated-gif");
    for (const auto& row : suitetest::read_manifest(dir / "manifest.tsv")) {
        if (row.size() < 6)
            continue;
        const std::string& file = row[0];
        SCOPED_TRACE(file);
        const fs::path path = dir / file;
        const auto known = kAnimatedDifferences.find(file);
        // A "reject" row that still decodes is recorded as best effort, not as a failure.
        if (row[1].rfind("reject", 0) == 0) {
            const auto got = codectest::decode_layers_file(path);
            got.ok() ? summary.other(file, "decoded best effort") : void(++summary.refused);
            continue;
        }
        // Column 3 holds the frame count, and std::stoul throws if it is not a number.
        const size_t frames = static_cast<size_t>(std::stoul(row[3]));
        auto refs = reference_names(row[5]);
        // The muybridge frames are palette indexes: compare the 8-bit canvas.
        if (!refs.empty() && refs[0].ends_with(".indexes"))
            refs.clear();
        std::string outcome;
        LayerDecode got = decode_for_frames(path, frames);
        if (!got.ok()) {
            outcome = refusal(got);
        } else if (got.layers.size() != frames) {
            outcome = std::to_string(got.layers.size()) + " layers for " + std::to_string(frames) + " frames";
        } else if (file.find("muybridge.gif") != std::string::npos &&
                   file.find("player") == std::string::npos) {
            // The file is read again with composition value 0, and each canvas layer is compared
            // with its index file. With %03zu, frame 7 becomes wuffs/muybridge-frame-007.indexes.
            const auto canvas = codectest::decode_layers_file(path, {{ZELDECPARAM_GIF_COMPOSE, 1, 0}});
            for (size_t i = 0; i < frames && outcome.empty() && canvas.ok(); ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "wuffs/muybridge-frame-%03zu.indexes", i);
                BITMAPINFO* image = canvas.layers[i].image.get();
                std::vector<uint8_t> decoded;
                for (int y = 0; y < image->bmiHeader.biHeight; ++y) {
                    const uint8_t* r = zel::img_y_adr(image, static_cast<unsigned>(y));
                    decoded.insert(decoded.end(), r, r + image->bmiHeader.biWidth);
                }
                if (decoded != testsupport::read_file(dir / name))
                    outcome = std::string("8-bit canvas differs from ") + name;
            }
        } else if (!refs.empty()) {
            // Names are first resolved beside the file. peterdn and wuffs names are relative to
            // their suite root or to dir, so those results replace the first.
            outcome = compare_frames(got, path.parent_path(), refs);
            if (file.rfind("peterdn", 0) == 0)
                outcome = compare_frames(got, dir / "peterdn-gif-test-suite", refs);
            if (file.rfind("wuffs", 0) == 0)
                outcome = compare_frames(got, dir, refs);
        } else {
            // A decode with no reference frames is recorded but not counted as exact.
            summary.other(file, "decoded, " + std::to_string(frames) + " layer(s); no reference frames");
            continue;
        }
        if (outcome.empty()) {
            EXPECT_EQ(known, kAnimatedDifferences.end()) << "listed as different but matches";
            ++summary.exact;
            continue;
        }
        if (known == kAnimatedDifferences.end()) {
            ADD_FAILURE() << outcome;
            summary.other(file, "unexpected: " + outcome);
            continue;
        }
        summary.other(file, known->second);
    }
    summary.print();
}

} // namespace

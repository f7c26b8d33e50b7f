// The image I/O helper of brevok-inspect reads every format of the decoder table, BMP and GIF included.
#include "imageio/imageio.h"
#include "layer_codec_util.h"
#include "test_support.h"

#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

namespace {

// Encodes one layer with a single encoder parameter triple and writes the bytes; a failed ASSERT
// here returns only from this helper, not from the test.
void write(const std::filesystem::path& path, int format, BITMAPINFO* image, BITMAPINFO* alpha,
           unsigned param, long a, long b) {
    const auto out = codectest::encode_layer(format, image, alpha, {{param, a, b}});
    ASSERT_EQ(out.result, 0);
    testsupport::write_file(path, out.bytes.data(), out.bytes.size());
}

TEST(ImageIo, ReadsBmpAndGifSources) {
    testsupport::TempDir dir;
    // 2 x 1: red, then green half transparent.
    BITMAPINFO* colour = zelDIBAlloc(2, 1, 24, 0);
    BITMAPINFO* alpha = zelDIBAllocAlpha(2, 1, 24);
    // DIB pixels are stored as BGR, so pixel 0 is red and pixel 1 green; with alpha 255 and 128
    // the load must give {255,0,0,255, 0,255,0,128}.
    const uint8_t bgr[] = {0, 0, 255, 0, 255, 0};
    std::copy(bgr, bgr + 6, zelDIBBits(colour));
    zelDIBBits(alpha)[0] = 255;
    zelDIBBits(alpha)[1] = 128;
    write(dir / "rgba.bmp", ZELFMT_BMP, colour, alpha, ZELENCPARAM_BMP_LAYOUT, 4, 0);
    const auto bmp = imageio::load(dir / "rgba.bmp");
    ASSERT_TRUE(bmp);
    EXPECT_TRUE(bmp->has_alpha);
    EXPECT_EQ(bmp->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));

    // A GIF whose index 1 is transparent.
    BITMAPINFO* index = zelDIBAlloc(2, 1, 8, 2);
    // RGBQUAD fields run blue, green, red, reserved, so entry 0 is red and entry 1 blue.
    zelDIBPalette(index)[0] = RGBQUAD{0, 0, 255, 0};
    zelDIBPalette(index)[1] = RGBQUAD{255, 0, 0, 0};
    zelDIBBits(index)[1] = 1;
    write(dir / "clear.gif", ZELFMT_GIF, index, nullptr, ZELENCPARAM_GIF_TRANSPARENT, 1, 1);
    const auto gif = imageio::load(dir / "clear.gif");
    ASSERT_TRUE(gif);
    EXPECT_TRUE(gif->has_alpha);
    // Pixel 1 keeps its palette colour blue but gets alpha 0, while pixel 0 stays opaque red.
    EXPECT_EQ(gif->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 0}));
    zelDIBFree(colour);
    zelDIBFree(alpha);
    zelDIBFree(index);
}

} // namespace

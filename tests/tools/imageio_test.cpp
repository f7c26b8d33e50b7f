// The image I/O helper of brevok-inspect reads every format of the decoder table, BMP and GIF included.
#include "imageio/imageio.h"
#include "test_support.h"

#include "imagecodec/zelencoder.h"

#include <gtest/gtest.h>

namespace {

struct Layer {
    BITMAPINFO* image;
    BITMAPINFO* alpha;
    static int supply(ZELLAYER* layer, unsigned index) {
        auto* self = static_cast<Layer*>(layer->user);
        if (index != 0)
            return ZELERR_NOLAYER;
        layer->image = self->image;
        layer->alpha = self->alpha;
        return 0;
    }
};

void write(const std::filesystem::path& path, int format, BITMAPINFO* image, BITMAPINFO* alpha,
           unsigned param, long a, long b) {
    ZELENCODER e = zelCreateEncoder(format);
    Layer layer{image, alpha};
    ASSERT_EQ(zelEncoderInitializeFromFile(e, path.wstring().c_str()), 0);
    ASSERT_EQ(zelSetEncoderParam(e, param, a, b), 0);
    zelSetEncoderLayerCallback(e, Layer::supply, &layer);
    ASSERT_EQ(zelEncoderExecute(e), 0);
    zelCloseEncoder(e);
}

TEST(ImageIo, ReadsBmpAndGifSources) {
    testsupport::TempDir dir;
    // 2 x 1: red, then green half transparent.
    BITMAPINFO* colour = zelDIBAlloc(2, 1, 24, 0);
    BITMAPINFO* alpha = zelDIBAllocAlpha(2, 1, 24);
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
    zelDIBPalette(index)[0] = RGBQUAD{0, 0, 255, 0};
    zelDIBPalette(index)[1] = RGBQUAD{255, 0, 0, 0};
    zelDIBBits(index)[1] = 1;
    write(dir / "clear.gif", ZELFMT_GIF, index, nullptr, ZELENCPARAM_GIF_TRANSPARENT, 1, 1);
    const auto gif = imageio::load(dir / "clear.gif");
    ASSERT_TRUE(gif);
    EXPECT_TRUE(gif->has_alpha);
    EXPECT_EQ(gif->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 0}));
    zelDIBFree(colour);
    zelDIBFree(alpha);
    zelDIBFree(index);
}

} // namespace

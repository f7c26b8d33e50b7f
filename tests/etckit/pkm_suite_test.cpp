// The public PKM samples (ETC1, ETC2 RGB, RGBA and punch-through files made by other encoders) decode
// close to the pictures they were made from. The samples are lossy, so the check is a PSNR floor a
// little below what a correct decoder shows; a decoder that misreads a mode loses far more than that.
#include "etckit/etc.h"
#include "test_support.h"
#include "texkit_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Sample {
    const char* file;
    const char* picture;
    int data_type; // of the PKM header
    double min_rgb_psnr;
    double min_alpha_psnr; // 0: not checked
};

etckit::Format format_of(int data_type) {
    switch (data_type) {
    case 0:
        return etckit::Format::Etc1;
    case 1:
        return etckit::Format::Etc2Rgb;
    case 3:
        return etckit::Format::Etc2Rgba;
    default:
        return etckit::Format::Etc2RgbA1;
    }
}

int be16(const std::vector<uint8_t>& d, size_t at) {
    return d[at] << 8 | d[at + 1];
}

double psnr(double squared_error, double count) {
    return squared_error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * count / squared_error);
}

class PkmSuite : public ::testing::TestWithParam<Sample> {};

TEST_P(PkmSuite, DecodesCloseToItsPicture) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/pkm");
    const Sample& s = GetParam();
    const std::vector<uint8_t> file = testsupport::read_file(dir / s.file);
    ASSERT_GE(file.size(), 16u);
    ASSERT_EQ(std::string(file.begin(), file.begin() + 4), "PKM ");
    ASSERT_EQ(be16(file, 6), s.data_type);
    const uint32_t ext_w = be16(file, 8), ext_h = be16(file, 10), w = be16(file, 12), h = be16(file, 14);
    const etckit::Format format = format_of(s.data_type);
    ASSERT_EQ(file.size() - 16, etckit::image_bytes(format, ext_w, ext_h));

    std::vector<uint8_t> rgba(size_t(ext_w) * ext_h * 4);
    ASSERT_TRUE(etckit::decode_image(format, file.data() + 16, file.size() - 16, ext_w, ext_h, rgba.data()));
    const auto picture = texkit_test::read_png_rgba(dir / s.picture);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, w);
    ASSERT_EQ(picture->height, h);

    double rgb_error = 0, alpha_error = 0, visible = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* d = &rgba[(size_t(y) * ext_w + x) * 4];
            const uint8_t* p = &picture->pixels[(size_t(y) * w + x) * 4];
            if (format == etckit::Format::Etc2RgbA1) {
                // Punch-through: fully opaque or transparent black, following the picture's alpha.
                ASSERT_TRUE(d[3] == 0 || d[3] == 255);
                if (d[3] == 0) {
                    EXPECT_EQ(d[0] + d[1] + d[2], 0);
                }
                alpha_error += (d[3] == 255) != (p[3] >= 128);
            } else {
                alpha_error += double(d[3] - p[3]) * (d[3] - p[3]);
            }
            // Colour counts where the picture shows it.
            const double weight =
                format == etckit::Format::Etc2Rgb || format == etckit::Format::Etc1 ? 1 : p[3] / 255.0;
            if (format == etckit::Format::Etc2RgbA1 && (d[3] == 0 || p[3] < 128))
                continue;
            for (int c = 0; c < 3; ++c)
                rgb_error += weight * (d[c] - p[c]) * (d[c] - p[c]);
            visible += weight;
        }
    EXPECT_GE(psnr(rgb_error, 3 * visible), s.min_rgb_psnr);
    if (format == etckit::Format::Etc2RgbA1) {
        EXPECT_LE(alpha_error, 0.02 * w * h) << "pixels whose opacity differs from the picture's";
    } else if (s.min_alpha_psnr > 0) {
        EXPECT_GE(psnr(alpha_error, double(w) * h), s.min_alpha_psnr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PkmSuite,
    // Floors 1 dB below what these files show (27.7, 24.7, 30.8, 29.1, 29.3 / 38.1 alpha, 28.7).
    ::testing::Values(Sample{"bricks-color.etc1.pkm", "bricks-color.png", 0, 26.7, 0},
                      Sample{"bricks-color.etc1s.pkm", "bricks-color.png", 0, 23.7, 0},
                      Sample{"bricks-color.etc2.pkm", "bricks-color.png", 1, 29.8, 0},
                      Sample{"mona-lisa.21x32.etc2.pkm", "mona-lisa.21x32.png", 1, 28.1, 0},
                      Sample{"hippopotamus.masked-with-muybridge.etc2.bgra-nonpremul.pkm",
                             "hippopotamus.masked-with-muybridge.png", 3, 28.3, 37.0},
                      Sample{"hippopotamus.masked-with-muybridge.etc2.bgra-binary.pkm",
                             "hippopotamus.masked-with-muybridge.png", 4, 27.7, 0}),
    [](const auto& info) {
        std::string name = info.param.file;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace

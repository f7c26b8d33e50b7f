/*
 * Decodes image files into top-down RGBA Image values and encodes Image values as PNG through the
 * codec library's callback-driven decoder and encoder, and measures PSNR between two images. load
 * creates a decoder, opens the file, asks GIFs for frame alpha, then registers take_first_layer,
 * which converts the first delivered layer into an optional owned by load. save_png goes the other
 * way: it builds bottom-up BGR and alpha DIBs from the Image and hands them to the encoder through
 * supply_layer. The unique_ptr deleters release decoders, encoders and DIBs on every return path.
 */
#include "imageio/imageio.h"

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"
#include "os/text.h"

#include <cmath>
#include <memory>

namespace imageio {

namespace {

// These deleters let unique_ptr close library handles on each early return.
struct DecoderCloser {
    void operator()(ZELDECODER_IMPL* d) const { zelCloseDecoder(d); }
};
struct EncoderCloser {
    void operator()(ZELENCODER_IMPL* e) const { zelCloseEncoder(e); }
};
struct ImageFree {
    void operator()(BITMAPINFO* image) const { zelDIBFree(image); }
};
using DibPtr = std::unique_ptr<BITMAPINFO, ImageFree>;

// Converts the delivered layer while the decoder still owns it.
int take_first_layer(ZELLAYER* layer, unsigned index) {
    // layer->user is the &result registered in load, so what is stored here is what load returns.
    auto* out = static_cast<std::optional<Image>*>(layer->user);
    // When nothing is stored, out stays nullopt and load returns nullopt.
    if (index != 0 || !layer->image)
        return 1; // only the first layer is wanted
    BITMAPINFO* image = layer->image;
    BITMAPINFO* alpha = layer->alpha;
    const int width = image->bmiHeader.biWidth;
    const int height = image->bmiHeader.biHeight;
    const int bits = image->bmiHeader.biBitCount;
    // Only 8-bit palette and 24-bit layers are converted; other depths and non-positive sizes
    // leave out empty.
    if (width <= 0 || height <= 0 || (bits != 8 && bits != 24))
        return 1;
    Image result(uint32_t(width), uint32_t(height), alpha != nullptr);
    const RGBQUAD* palette = bits == 8 ? zelDIBPalette(image) : nullptr;
    const int palette_count = bits == 8 ? zelDIBPaletteCount(image) : 0;
    const RGBQUAD* alpha_table = alpha && bits == 8 ? zelDIBPalette(alpha) : nullptr;
    const int stride = zelDIBWidthBytes(image);
    const int alpha_stride = alpha ? zelDIBWidthBytes(alpha) : 0;
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom-up.
        const uint8_t* row = zelDIBBits(image) + size_t(height - 1 - y) * stride;
        const uint8_t* alpha_row =
            alpha && bits == 24 ? zelDIBBits(alpha) + size_t(height - 1 - y) * alpha_stride : nullptr;
        for (int x = 0; x < width; ++x) {
            uint8_t* p = result.at(uint32_t(x), uint32_t(y));
            if (bits == 8) {
                const int index = row[x];
                // An index at or past palette_count leaves red, green and blue at 0, since Image's
                // vector starts zeroed.
                if (index < palette_count) {
                    p[0] = palette[index].rgbRed;
                    p[1] = palette[index].rgbGreen;
                    p[2] = palette[index].rgbBlue;
                }
                // For palette layers the alpha DIB's palette maps each index to an alpha held in
                // rgbBlue.
                p[3] = alpha_table ? alpha_table[index].rgbBlue : 255;
            } else {
                // 24-bit rows hold BGR, so bytes are swapped into RGB order.
                p[0] = row[x * 3 + 2];
                p[1] = row[x * 3 + 1];
                p[2] = row[x * 3];
                p[3] = alpha_row ? alpha_row[x] : 255;
            }
        }
    }
    *out = std::move(result);
    return 0;
}

// Carries the prepared DIBs to supply_layer through layer->user; save_png's DibPtrs keep owning
// them.
struct Source {
    const Image* image;
    BITMAPINFO* colour;
    BITMAPINFO* alpha;
};

int supply_layer(ZELLAYER* layer, unsigned index) {
    auto* source = static_cast<Source*>(layer->user);
    // Only one layer is offered; any other index answers ZELERR_NOLAYER.
    if (index != 0)
        return ZELERR_NOLAYER;
    layer->image = source->colour;
    layer->image_size = zelDIBSize(source->colour);
    if (source->alpha) {
        layer->alpha = source->alpha;
        layer->alpha_size = zelDIBSize(source->alpha);
    }
    return 0;
}

// count is the number of samples; an MSE of 1 gives 10·log10(65025) ≈ 48.13 dB, zero error gives
// 99 and no samples give 0.
double psnr(double squared_error_sum, double count) {
    if (count <= 0)
        return 0;
    const double mse = squared_error_sum / count;
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

std::optional<Image> load(const std::filesystem::path& path, int* error) {
    int unused = 0;
    // rc binds to the caller's int or a local, so the assignments below need no null checks.
    int& rc = error ? *error : unused;
    std::unique_ptr<ZELDECODER_IMPL, DecoderCloser> decoder(zelCreateDecoder());
    if (!decoder) {
        rc = ZELERR_MEMORY;
        return std::nullopt;
    }
    std::optional<Image> result;
    const std::wstring wide = os::from_path(path);
    if ((rc = zelDecoderInitializeFromFile(decoder.get(), wide.c_str())) != 0)
        return std::nullopt;
    // A GIF's transparent colour is its alpha.
    int format = 0;
    // If the format query fails, GIF alpha is simply not requested.
    if (zelDecoderGetDocInfo(decoder.get(), ZELDOCINFO_FORMAT, &format, 0) == 0 && format == ZELFMT_GIF)
        zelSetDecoderParam(decoder.get(), ZELDECPARAM_GIF_FRAME_ALPHA, 1, 0);
    // rc keeps the code of the first call that fails; execution is skipped when registration
    // fails.
    if ((rc = zelSetDecoderLayerCallback(decoder.get(), take_first_layer, &result)) != 0 ||
        (rc = zelDecoderExecute(decoder.get())) != 0)
        return std::nullopt;
    return result;
}

bool save_png(const std::filesystem::path& path, const Image& image) {
    // The buffer must match the size exactly: a 2 x 1 image needs 8 bytes.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
        return false;
    DibPtr colour(zelDIBAlloc(int(image.width), int(image.height), 24, 0));
    // Without has_alpha no alpha DIB is made, so the PNG is RGB and the alpha bytes are dropped.
    DibPtr alpha(image.has_alpha ? zelDIBAllocAlpha(int(image.width), int(image.height), 24) : nullptr);
    if (!colour || (image.has_alpha && !alpha))
        return false;
    const int stride = zelDIBWidthBytes(colour.get());
    const int alpha_stride = alpha ? zelDIBWidthBytes(alpha.get()) : 0;
    for (uint32_t y = 0; y < image.height; ++y) {
        // Image rows are top-down and DIB rows bottom-up, so row y goes to stored row height-1-y.
        uint8_t* row = zelDIBBits(colour.get()) + size_t(image.height - 1 - y) * stride;
        uint8_t* alpha_row =
            alpha ? zelDIBBits(alpha.get()) + size_t(image.height - 1 - y) * alpha_stride : nullptr;
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = image.at(x, y);
            row[x * 3] = p[2];
            row[x * 3 + 1] = p[1];
            row[x * 3 + 2] = p[0];
            if (alpha_row)
                alpha_row[x] = p[3];
        }
    }
    std::unique_ptr<ZELENCODER_IMPL, EncoderCloser> encoder(zelCreateEncoder(ZELFMT_PNG));
    if (!encoder)
        return false;
    // source lives on this frame until zelEncoderExecute returns, which is when supply_layer reads
    // it.
    Source source{&image, colour.get(), alpha.get()};
    const std::wstring wide = os::from_path(path);
    return zelEncoderInitializeFromFile(encoder.get(), wide.c_str()) == 0 &&
           zelSetEncoderLayerCallback(encoder.get(), supply_layer, &source) == 0 &&
           zelEncoderExecute(encoder.get()) == 0;
}

std::optional<Quality> compare(const Image& reference, const Image& test) {
    // A test image smaller than the reference, or an empty reference, gives nullopt.
    if (test.width < reference.width || test.height < reference.height || reference.rgba.empty())
        return std::nullopt;
    double rgb = 0, alpha = 0, weighted = 0, weight = 0;
    int max_alpha = 0;
    for (uint32_t y = 0; y < reference.height; ++y) {
        for (uint32_t x = 0; x < reference.width; ++x) {
            const uint8_t* r = reference.at(x, y);
            // test.at uses test's own width, so a larger test image is read only in its top-left
            // area the reference covers.
            const uint8_t* t = test.at(x, y);
            double colour = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = double(r[c]) - t[c];
                colour += d * d;
            }
            const int da = int(r[3]) - t[3];
            rgb += colour;
            alpha += double(da) * da;
            // A pixel with reference alpha 128 adds about half its colour error; a fully
            // transparent one adds nothing.
            weighted += colour * r[3] / 255.0;
            weight += r[3] / 255.0;
            max_alpha = std::max(max_alpha, std::abs(da));
        }
    }
    const double pixels = double(reference.width) * reference.height;
    Quality q;
    // Three colour samples per pixel, so the sum is averaged over pixels × 3.
    q.rgb = psnr(rgb, pixels * 3);
    q.alpha = psnr(alpha, pixels);
    // When every reference alpha is 0 the weight is 0 and the weighted result is 99.
    q.weighted_rgb = weight > 0 ? psnr(weighted, weight * 3) : 99.0;
    q.max_alpha_error = max_alpha;
    return q;
}

} // namespace imageio

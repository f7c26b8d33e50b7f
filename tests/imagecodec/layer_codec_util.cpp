/*
 * Runs the library's decoder and encoder entirely in memory and turns what they deliver into plain
 * values for the tests. decode_layers and decode_layers_file each initialise a decoder and pass it
 * to run, which reads the document information, applies parameters, then executes with capture
 * copying each delivered layer into a LayerDecode. encode_layer supplies one image and an optional
 * alpha image through a local layer callback to an encoder that writes into a MemoryWriter.
 * to_rgba flattens 8-bit palette images and 24-bit blue-green-red images into RGBA bytes for
 * comparison, and the make_ functions build small images from pixel lists.
 */
#include "layer_codec_util.h"

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <array>

namespace codectest {

// Walks rows from y = 0 through img_y_adr and appends four bytes per pixel. For an 8-bit image,
// `alpha` is read as a table whose entry i gives the alpha of index i (its rgbBlue). For a 24-bit
// image, `alpha` is read as an image with one byte per pixel.
std::vector<uint8_t> to_rgba(BITMAPINFO* image, BITMAPINFO* alpha) {
    std::vector<uint8_t> out;
    const int w = image->bmiHeader.biWidth, h = image->bmiHeader.biHeight;
    const bool index = image->bmiHeader.biBitCount == 8;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = zel::img_y_adr(image, static_cast<unsigned>(y));
        // Index images take their alpha from the table's palette, so no alpha row is fetched for
        // them.
        const uint8_t* arow = alpha && !index ? zel::img_y_adr(alpha, static_cast<unsigned>(y)) : nullptr;
        for (int x = 0; x < w; ++x) {
            if (index) {
                const uint8_t i = row[x];
                EXPECT_LT(i, zelDIBPaletteCount(image)) << "index past the palette";
                const RGBQUAD& p = zelDIBPalette(image)[i];
                out.insert(out.end(), {p.rgbRed, p.rgbGreen, p.rgbBlue});
                out.push_back(alpha ? zelDIBPalette(alpha)[i].rgbBlue : 255);
            } else {
                // Stored pixels are blue, green, red. For example, the bytes 10, 20, 30 become
                // RGBA 30, 20, 10, 255.
                out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
                out.push_back(arow ? arow[x] : 255);
            }
        }
    }
    return out;
}

namespace {

// `layer->user` is the LayerDecode set up by run. Requiring the index to equal the count captured
// so far means layers must arrive as 0, 1, 2 and so on. Image and alpha are duplicated so the
// LayerDecode holds its own copies.
int capture(ZELLAYER* layer, unsigned index) {
    auto* out = static_cast<LayerDecode*>(layer->user);
    EXPECT_EQ(index, out->layers.size());
    EXPECT_EQ(layer->image_size, zelDIBSize(layer->image));
    Layer copy;
    copy.image.reset(zelDIBDuplicate(layer->image));
    copy.alpha.reset(layer->alpha ? zelDIBDuplicate(layer->alpha) : nullptr);
    copy.delay = layer->delay;
    copy.invisible = layer->invisible != 0;
    out->layers.push_back(std::move(copy));
    return 0;
}

// Document information and parameters are read only when initialisation succeeded. Parameters are
// set before execute, with their results kept in the same order. The decoder is closed on every
// path, including a failed initialisation.
LayerDecode run(ZELDECODER d, int init, const ParamList& params) {
    LayerDecode out;
    out.init = init;
    if (init == 0) {
        zelDecoderGetDocInfo(d, ZELDOCINFO_FORMAT, &out.format, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_WIDTH, &out.width, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_HEIGHT, &out.height, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_BITCOUNT, &out.bits, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_LAYERCOUNT, &out.layer_count, 0);
        for (const auto& [type, a, b] : params)
            out.param_results.push_back(zelSetDecoderParam(d, type, a, b));
        zelSetDecoderLayerCallback(d, capture, &out);
        out.execute = zelDecoderExecute(d);
    }
    zelCloseDecoder(d);
    return out;
}

} // namespace

LayerDecode decode_layers(const std::vector<uint8_t>& bytes, const ParamList& params, const wchar_t* name) {
    // The stream lives on the heap because the decoder's release callback deletes it when the
    // decoder is done with it.
    auto* stream = new MemoryReader;
    stream->bytes = bytes;
    ZELDECODER d = zelCreateDecoder();
    const int init = zelDecoderInitialize(
        d, stream, static_cast<unsigned>(bytes.size()), MemoryReader::read, MemoryReader::setpos,
        [](void* s) { delete static_cast<MemoryReader*>(s); }, name);
    if (init == ZELERR_BADARG)
        delete stream; // refused before the decoder took it
    return run(d, init, params);
}

// Has no stream to own, since the decoder opens the file itself.
LayerDecode decode_layers_file(const std::filesystem::path& path, const ParamList& params) {
    ZELDECODER d = zelCreateDecoder();
    const int init = zelDecoderInitializeFromFile(d, path.wstring().c_str());
    return run(d, init, params);
}

// Source lives on this stack frame until execute returns. Its callback reports a layer only for
// index 0, so exactly one layer is encoded. If initialisation fails, parameters and execute are
// skipped and `result` holds the initialisation error.
Encoded encode_layer(int format, BITMAPINFO* image, BITMAPINFO* alpha, const ParamList& params) {
    struct Source {
        BITMAPINFO* image;
        BITMAPINFO* alpha;
        static int callback(ZELLAYER* layer, unsigned index) {
            auto* self = static_cast<Source*>(layer->user);
            if (index != 0)
                return ZELERR_NOLAYER;
            layer->image = self->image;
            layer->alpha = self->alpha;
            return 0;
        }
    } source{image, alpha};
    MemoryWriter stream;
    Encoded out;
    ZELENCODER e = zelCreateEncoder(format);
    out.result = zelEncoderInitialize(e, &stream, MemoryWriter::write, MemoryWriter::setpos, nullptr, L"out");
    if (out.result == 0) {
        for (const auto& [type, a, b] : params)
            out.param_results.push_back(zelSetEncoderParam(e, type, a, b));
        zelSetEncoderLayerCallback(e, Source::callback, &source);
        out.result = zelEncoderExecute(e);
    }
    zelCloseEncoder(e);
    // Whatever the writer collected is returned even when encoding failed.
    out.bytes = std::move(stream.bytes);
    return out;
}

// The palette has one entry per list colour, with at most 256 filled, and each stored as blue,
// green, red. indexes.at throws if the list holds fewer than width x height entries.
zel::DibHandle make_index_image(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                                const std::vector<uint8_t>& indexes) {
    zel::DibHandle image(zelDIBAlloc(width, height, 8, static_cast<unsigned>(palette.size())));
    RGBQUAD* pal = zelDIBPalette(image.get());
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        pal[i] = RGBQUAD{palette[i][2], palette[i][1], palette[i][0], 0};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = zel::img_y_adr(image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < width; ++x)
            row[x] = indexes.at(static_cast<size_t>(y) * width + x);
    }
    return image;
}

// Reverses each RGB triple into blue-green-red storage. For example, the input 1, 2, 3 is stored
// as 3, 2, 1.
zel::DibHandle make_rgb_image(int width, int height, const std::vector<uint8_t>& rgb) {
    zel::DibHandle image(zelDIBAlloc(width, height, 24, 0));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = zel::img_y_adr(image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < width; ++x) {
            const size_t i = (static_cast<size_t>(y) * width + x) * 3;
            row[3 * x] = rgb.at(i + 2);
            row[3 * x + 1] = rgb.at(i + 1);
            row[3 * x + 2] = rgb.at(i);
        }
    }
    return image;
}

// Writes one alpha byte per pixel, row by row, and throws through .at() if the list is short.
zel::DibHandle make_alpha_image(int width, int height, const std::vector<uint8_t>& alpha) {
    zel::DibHandle image(zelDIBAllocAlpha(width, height, 24));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = zel::img_y_adr(image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < width; ++x)
            row[x] = alpha.at(static_cast<size_t>(y) * width + x);
    }
    return image;
}

// A 1 x 1 image whose 256 palette entries carry the alpha in each colour channel; to_rgba reads
// the blue one. For example, {0, 128} gives entries 0 and 128, and entries 2 to 255 hold 255.
zel::DibHandle make_alpha_table(const std::vector<uint8_t>& alpha) {
    zel::DibHandle table(zelDIBAllocAlpha(1, 1, 8));
    RGBQUAD* pal = zelDIBPalette(table.get());
    for (size_t i = 0; i < 256; ++i) {
        const uint8_t a = i < alpha.size() ? alpha[i] : 255;
        pal[i] = RGBQUAD{a, a, a, 0};
    }
    return table;
}

} // namespace codectest

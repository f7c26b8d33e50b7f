/*
 * Builds small test layers as DIBs, encodes one layer into a memory stream, and decodes a memory
 * stream or a file while capturing what the decoder delivers. encode and decode follow the same
 * order: create, then initialise, and only when initialisation returned 0 set callbacks and
 * execute; then close in every case and return a result struct. The callback structs in the
 * anonymous namespace get their state back through the user pointer or long they were registered
 * with, so that state must outlive the execute. pkm_file and le32 build and read raw bytes for
 * format tests.
 */
#include "pvr_test_util.h"

#include "layer_codec_util.h"

#include "imagecodec/decoder/zeldecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace pvrtest {

using zel::DibHandle;

// Pixels are read at y * width + x, so rgb must hold width * height triples, and alpha must too
// when it is not empty.
Layer rgb_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& rgb,
                const std::vector<uint8_t>& alpha) {
    Layer layer{DibHandle(zelDIBAlloc(width, height, 24, 0)), nullptr};
    if (!alpha.empty())
        layer.alpha.reset(zelDIBAllocAlpha(width, height, 24));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = zel::img_y_adr(layer.image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < width; ++x) {
            const auto& p = rgb[static_cast<size_t>(y * width + x)];
            // Each DIB pixel is stored blue, green, red, so the triple's last component goes to
            // the first byte.
            row[3 * x] = p[2];
            row[3 * x + 1] = p[1];
            row[3 * x + 2] = p[0];
            // Alpha is one byte per pixel in the separate alpha DIB, at the same x as the colour.
            if (layer.alpha)
                zel::img_y_adr(layer.alpha.get(), static_cast<unsigned>(y))[x] =
                    alpha[static_cast<size_t>(y * width + x)];
        }
    }
    return layer;
}

Layer index_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                  const std::vector<uint8_t>& indexes, const std::vector<uint8_t>& alpha) {
    const auto colours = static_cast<unsigned>(palette.size());
    Layer layer{DibHandle(zelDIBAlloc(width, height, 8, colours)), nullptr};
    RGBQUAD* pal = zelDIBPalette(layer.image.get());
    for (size_t i = 0; i < palette.size(); ++i)
        pal[i] = RGBQUAD{palette[i][2], palette[i][1], palette[i][0], 0};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = zel::img_y_adr(layer.image.get(), static_cast<unsigned>(y));
        for (int x = 0; x < width; ++x)
            row[x] = indexes[static_cast<size_t>(y * width + x)];
    }
    if (!alpha.empty()) {
        // For an 8-bit layer only the alpha DIB's table is filled: entry i gets alpha[i] in all
        // three colour fields. Its pixel bytes are not written here.
        layer.alpha.reset(zelDIBAllocAlpha(width, height, 8));
        RGBQUAD* table = zelDIBPalette(layer.alpha.get());
        for (size_t i = 0; i < alpha.size(); ++i)
            table[i] = RGBQUAD{alpha[i], alpha[i], alpha[i], 0};
    }
    return layer;
}

Layer picture(int width, int height, bool with_alpha) {
    std::vector<std::array<uint8_t, 3>> rgb;
    std::vector<uint8_t> alpha;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // For an 8x8 picture at x 4, y 0, fx is 0.5 and fy is 0, giving red 40 + 90 = 130,
            // green 220 and blue 128 + 100 sin(3.14), about 128.
            const double fx = double(x) / width, fy = double(y) / height;
            rgb.push_back({static_cast<uint8_t>(40 + 180 * fx), static_cast<uint8_t>(220 - 160 * fy),
                           static_cast<uint8_t>(128 + 100 * std::sin(6.28 * (fx + fy)))});
            // fx and fy stay below 1, so alpha stays below 255, and it is 0 along the first row
            // and column.
            if (with_alpha)
                alpha.push_back(static_cast<uint8_t>(255 * fx * fy));
        }
    }
    return rgb_layer(width, height, rgb, alpha);
}

std::vector<uint8_t> rgba(BITMAPINFO* image, BITMAPINFO* alpha) {
    return codectest::to_rgba(image, alpha);
}

namespace {

struct Source {
    const Layer* layer;
    // Index 0 is the one layer, and any other index answers ZELERR_NOLAYER, so a single layer is
    // offered.
    static int callback(ZELLAYER* record, unsigned index) {
        auto* self = static_cast<Source*>(record->user);
        if (index != 0)
            return ZELERR_NOLAYER;
        record->image = self->layer->image.get();
        record->alpha = self->layer->alpha.get();
        return 0;
    }
};

struct EncoderProgress {
    ProgressPlan plan;
    std::vector<unsigned>* reported;
    // The percentage is recorded before the check, so the list size is the 1-based call number. A
    // cancel_at_call of 0 can therefore never match. On the matching call the callback throws or
    // returns true to cancel.
    static bool callback(long user, unsigned percent) {
        auto* self = reinterpret_cast<EncoderProgress*>(user);
        self->reported->push_back(percent);
        if (static_cast<int>(self->reported->size()) != self->plan.cancel_at_call)
            return false;
        if (self->plan.raise)
            throw std::runtime_error("progress callback failed");
        return true;
    }
};

struct DecoderProgress {
    static bool callback(long user, unsigned percent) {
        reinterpret_cast<std::vector<unsigned>*>(user)->push_back(percent);
        return false;
    }
};

struct Capture {
    // Each delivered layer raises the count but replaces the kept copies, so after several layers
    // only the last one's images remain.
    static int callback(ZELLAYER* layer, unsigned) {
        auto* out = static_cast<Decoded*>(layer->user);
        ++out->layers;
        out->image.reset(zelDIBDuplicate(layer->image));
        out->alpha.reset(layer->alpha ? zelDIBDuplicate(layer->alpha) : nullptr);
        // The size the layer record states must equal the size computed from its DIB.
        EXPECT_EQ(layer->image_size, zelDIBSize(layer->image));
        return 0;
    }
};

// When init is not 0, nothing is queried or executed and execute stays -1, but the decoder is
// still closed.
Decoded run(ZELDECODER d, int init) {
    Decoded out;
    out.init = init;
    if (init == 0) {
        zelDecoderGetDocInfo(d, ZELDOCINFO_WIDTH, &out.width, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_HEIGHT, &out.height, 0);
        zelSetDecoderLayerCallback(d, Capture::callback, &out);
        zelSetDecoderProgressCallback(d, DecoderProgress::callback, reinterpret_cast<long>(&out.reported));
        out.execute = zelDecoderExecute(d);
    }
    zelCloseDecoder(d);
    return out;
}

} // namespace

Encoded encode(int format, const Layer& layer, const EncoderParams& params, ProgressPlan plan) {
    // The writer stream is local and is given no close function. Its bytes are moved out only
    // after the encoder is closed, so bytes written while closing are kept.
    codectest::MemoryWriter stream;
    Encoded out;
    Source source{&layer};
    EncoderProgress progress{plan, &out.reported};
    ZELENCODER e = zelCreateEncoder(format);
    out.init = zelEncoderInitialize(e, &stream, codectest::MemoryWriter::write,
                                    codectest::MemoryWriter::setpos, nullptr, L"out");
    if (out.init == 0) {
        // Parameters go in after initialisation and before the callbacks, and each must be
        // accepted; on failure the triple is printed.
        for (const auto& [type, a, b] : params)
            EXPECT_EQ(zelSetEncoderParam(e, type, a, b), 0) << type << " " << a << " " << b;
        zelSetEncoderLayerCallback(e, Source::callback, &source);
        zelSetEncoderProgressCallback(e, EncoderProgress::callback, reinterpret_cast<long>(&progress));
        out.result = zelEncoderExecute(e);
    }
    zelCloseEncoder(e);
    out.bytes = std::move(stream.bytes);
    return out;
}

Decoded decode(const std::vector<uint8_t>& bytes, const wchar_t* name, unsigned claimed_size) {
    // The reader lives on the heap because the decoder is handed a deleter for it.
    auto* stream = new codectest::MemoryReader;
    stream->bytes = bytes;
    ZELDECODER d = zelCreateDecoder();
    // 0 means the real byte count; any other value tells the decoder a stream size different from
    // the bytes present.
    const unsigned size = claimed_size ? claimed_size : static_cast<unsigned>(bytes.size());
    const int init = zelDecoderInitialize(
        d, stream, size, codectest::MemoryReader::read, codectest::MemoryReader::setpos,
        [](void* s) { delete static_cast<codectest::MemoryReader*>(s); }, name);
    if (init == ZELERR_BADARG)
        delete stream; // refused before the decoder took it
    return run(d, init);
}

Decoded decode_file(const std::filesystem::path& path) {
    ZELDECODER d = zelCreateDecoder();
    return run(d, zelDecoderInitializeFromFile(d, path.wstring().c_str()));
}

size_t pkm_data_size(unsigned data_type, unsigned ext_width, unsigned ext_height) {
    // Blocks are 4x4 and counted rounded up on each axis, at 16 bytes for data type 3 and 8
    // otherwise. A 10x6 extent gives 3 * 2 = 6 blocks: 48 bytes, or 96 for type 3.
    return size_t{(ext_width + 3) / 4} * ((ext_height + 3) / 4) * (data_type == 3 ? 16 : 8);
}

std::vector<uint8_t> pkm_file(const char* magic, const char* version, unsigned data_type, unsigned ext_width,
                              unsigned ext_height, unsigned width, unsigned height, size_t data_bytes) {
    std::vector<uint8_t> out;
    // Magic and version are copied without their terminating zeros. With the ten field bytes
    // below, the header is 16 bytes only when the two hold six characters together.
    for (const char* text : {magic, version})
        for (size_t i = 0; i < std::strlen(text); ++i)
            out.push_back(static_cast<uint8_t>(text[i]));
    // Each field takes two bytes, high byte first: 0x0123 becomes 0x01, 0x23, and bits above 16
    // are dropped.
    for (const unsigned v : {data_type, ext_width, ext_height, width, height}) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    for (size_t i = 0; i < data_bytes; ++i)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t offset) {
    // Bytes are combined low first: 01 02 03 04 gives 0x04030201. at() throws std::out_of_range
    // when fewer than four bytes follow offset.
    return uint32_t{b.at(offset)} | uint32_t{b.at(offset + 1)} << 8 | uint32_t{b.at(offset + 2)} << 16 |
           uint32_t{b.at(offset + 3)} << 24;
}

} // namespace pvrtest

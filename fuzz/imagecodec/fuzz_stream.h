// Shared by the decoder fuzz targets: the input as a decoder stream, and a layer callback that reads the
// delivered images to their last byte so that a wrong size shows up under the sanitizers.
#pragma once

#include "imagecodec/decoder/zeldecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace fuzzing {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static bool read(void* stream, void* buffer, unsigned n, unsigned* got) {
        auto* in = static_cast<Input*>(stream);
        const size_t k = std::min<size_t>(n, in->size - in->pos);
        std::memcpy(buffer, in->data + in->pos, k);
        in->pos += k;
        *got = static_cast<unsigned>(k);
        return true;
    }
    static bool setpos(void* stream, unsigned position) {
        auto* in = static_cast<Input*>(stream);
        if (position > in->size)
            return false;
        in->pos = position;
        return true;
    }
};

inline volatile unsigned g_sink;

// Reads a byte of every page of the block and its last byte: enough for the sanitizers to see a size
// that is wrong, without reading every byte of large layers.
inline unsigned sum(const BITMAPINFO* image, unsigned size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    unsigned total = 0;
    for (unsigned i = 0; i < size; i += 4096)
        total += bytes[i];
    return size ? total + bytes[size - 1] : total;
}

inline int touch_layer(ZELLAYER* layer, unsigned) {
    if (layer->image)
        g_sink = sum(layer->image, layer->image_size);
    if (layer->alpha)
        g_sink = sum(layer->alpha, layer->alpha_size);
    return 0;
}

struct Param {
    unsigned type;
    long a, b;
};

// Initialises a decoder over the input (optionally narrowed to some formats), sets the given parameters
// and executes it twice: the interface allows a second execute, which must not trip over what the first
// one left in the decoder.
inline void decode(const uint8_t* data, size_t size, const int* formats, long format_count,
                   std::initializer_list<Param> params = {}) {
    if (size == 0 || size > (size_t{1} << 26))
        return;
    ZELDECODER decoder = zelCreateDecoder();
    if (!decoder)
        return;
    Input input{data, size, 0};
    zelSetDecoderParam(decoder, ZELDECPARAM_FORMATS, reinterpret_cast<long>(formats), format_count);
    if (zelDecoderInitialize(decoder, &input, static_cast<unsigned>(size), Input::read, Input::setpos,
                             nullptr, L"fuzz") == 0) {
        int value = 0;
        for (unsigned type = 1; type <= 7; ++type)
            zelDecoderGetDocInfo(decoder, type, &value, 0);
        for (const Param& p : params)
            zelSetDecoderParam(decoder, p.type, p.a, p.b);
        zelSetDecoderLayerCallback(decoder, touch_layer, nullptr);
        zelDecoderExecute(decoder);
        zelDecoderExecute(decoder);
    }
    zelCloseDecoder(decoder);
}

} // namespace fuzzing

// The layer queue that joins a decoder and an encoder inside the converter: the decoder's callback keeps
// copies of the layers it is given, the encoder's callback hands them back out.
#pragma once

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <deque>
#include <memory>
#include <utility>

namespace converter {

// Owns its images (colour and optional alpha) and releases them when it goes.
struct LayerQueue {
    std::deque<std::pair<BITMAPINFO*, BITMAPINFO*>> layers;
    // A layer could not be kept: the delivery was stopped and the call must not go on with what is left.
    bool failed = false;

    LayerQueue() = default;
    LayerQueue(const LayerQueue&) = delete;
    LayerQueue& operator=(const LayerQueue&) = delete;
    ~LayerQueue() { clear(); }

    void clear();
    bool empty() const { return layers.empty(); }
    BITMAPINFO* first_image() const { return layers.empty() ? nullptr : layers.front().first; }
    BITMAPINFO* first_alpha() const { return layers.empty() ? nullptr : layers.front().second; }
    void drop_alpha();
};

struct DecoderCloser {
    void operator()(ZELDECODER_IMPL* d) const { zelCloseDecoder(d); }
};
struct EncoderCloser {
    void operator()(ZELENCODER_IMPL* e) const { zelCloseEncoder(e); }
};
using DecoderHandle = std::unique_ptr<ZELDECODER_IMPL, DecoderCloser>;
using EncoderHandle = std::unique_ptr<ZELENCODER_IMPL, EncoderCloser>;

// Paints every pixel of a 24-bit image one colour (other bit counts keep their pixels) and sets every pixel
// of the alpha image, when there is one, to 255.
void paint_layer(BITMAPINFO* image, BITMAPINFO* alpha, uint8_t blue, uint8_t green, uint8_t red);

} // namespace converter

// The decoder's layer callback (user data: a LayerQueue): keeps copies of the layer's images.
int layer_collect_callback(ZELLAYER* layer, unsigned index);
// The encoder's layer callback (user data: a LayerQueue): supplies the queued layer of that index.
int layer_supply_callback(ZELLAYER* layer, unsigned index);

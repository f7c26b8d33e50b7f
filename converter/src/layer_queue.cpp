/*
 * Owns decoded layers as pairs of an image and an optional alpha DIB. layer_collect_callback
 * copies each layer the decoder delivers into the queue. layer_supply_callback lends them by index
 * to the encoder. clear, drop_alpha and paint_layer free or change them in place.
 */
#include "layer_queue.h"

#include <algorithm>

namespace converter {

void LayerQueue::clear() {
    for (auto& [image, alpha] : layers) {
        zelDIBFree(image);
        zelDIBFree(alpha);
    }
    layers.clear();
}

void LayerQueue::drop_alpha() {
    for (auto& layer : layers) {
        zelDIBFree(layer.second);
        // Nulled so clear frees nothing twice and the supply callback passes no alpha.
        layer.second = nullptr;
    }
}

void paint_layer(BITMAPINFO* image, BITMAPINFO* alpha, uint8_t blue, uint8_t green, uint8_t red) {
    // Only 24-bit images are painted, as three bytes per pixel in blue, green, red order; the
    // stride steps over row padding.
    if (image && image->bmiHeader.biBitCount == 24) {
        const int width = image->bmiHeader.biWidth;
        const int height = image->bmiHeader.biHeight;
        const int stride = zelDIBWidthBytes(image);
        uint8_t* row = zelDIBBits(image);
        for (int y = 0; y < height; ++y, row += stride) {
            for (int x = 0; x < width; ++x) {
                row[x * 3] = blue;
                row[x * 3 + 1] = green;
                row[x * 3 + 2] = red;
            }
        }
    }
    if (alpha) {
        const int width = alpha->bmiHeader.biWidth;
        const int height = alpha->bmiHeader.biHeight;
        const int stride = zelDIBWidthBytes(alpha);
        uint8_t* row = zelDIBBits(alpha);
        // Each row's first width bytes become 255, fully opaque.
        for (int y = 0; y < height; ++y, row += stride)
            std::fill(row, row + width, uint8_t{255});
    }
}

} // namespace converter

int layer_collect_callback(ZELLAYER* layer, unsigned) {
    auto* queue = static_cast<converter::LayerQueue*>(layer ? layer->user : nullptr);
    if (!queue || !layer->image)
        return ZELERR_BADARG;
    BITMAPINFO* alpha = nullptr;
    // Any failed copy sets failed, which convert_texture treats as an unreadable source.
    if (layer->alpha && !(alpha = zelDIBDuplicate(layer->alpha))) {
        queue->failed = true;
        return ZELERR_MEMORY;
    }
    BITMAPINFO* image = zelDIBDuplicate(layer->image);
    if (!image) {
        zelDIBFree(alpha);
        queue->failed = true;
        return ZELERR_MEMORY;
    }
    // Both copies are freed if the vector cannot grow.
    try {
        queue->layers.emplace_back(image, alpha);
    } catch (...) { // nothing may be thrown back into the decoder
        zelDIBFree(image);
        zelDIBFree(alpha);
        queue->failed = true;
        return ZELERR_MEMORY;
    }
    return 0;
}

int layer_supply_callback(ZELLAYER* layer, unsigned index) {
    auto* queue = static_cast<converter::LayerQueue*>(layer ? layer->user : nullptr);
    // Any index past the last layer gets ZELERR_NOLAYER.
    if (!queue || index >= queue->layers.size())
        return ZELERR_NOLAYER;
    const auto& [image, alpha] = queue->layers[index];
    layer->image = image;
    layer->image_size = zelDIBSize(image);
    // Without an alpha image, the layer's alpha fields stay as the encoder set them.
    if (alpha) {
        layer->alpha = alpha;
        layer->alpha_size = zelDIBSize(alpha);
    }
    return 0;
}

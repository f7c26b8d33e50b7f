// The layer list, delivery of layers to the layer callback, and palette remapping.
#include "imagecodec/decoder/decoder_impl.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel {

namespace {

// Takes ownership of a raw image for a layer slot. Null gives an empty pointer, so setting null
// clears the slot. A failed control-block allocation ends in error_abort with ZELERR_MEMORY.
std::shared_ptr<BITMAPINFO> own(BITMAPINFO* image) {
    if (!image)
        return {};
    try {
        return std::shared_ptr<BITMAPINFO>(image, DibDeleter{});
    } catch (...) {
        // shared_ptr releases the image itself when it cannot allocate its control block.
        error_abort(ZELERR_MEMORY);
    }
}

// An index past the end of the list gives null, so the getters below return null and the setters
// do nothing.
ZELDEC_LAYER* layer_at(ZELDECODER_IMPL* d, unsigned index) {
    return index < d->layers.size() ? &d->layers[index] : nullptr;
}

// The palette of an 8-bit image, or null.
RGBQUAD* palette_8bit(BITMAPINFO* image, int& count) {
    if (!image || image->bmiHeader.biBitCount != 8)
        return nullptr;
    count = zelDIBPaletteCount(image);
    return zelDIBPalette(image);
}

} // namespace

void ilLayerAdd(ZELDECODER_IMPL* d) {
    d->layers.emplace_back();
}

unsigned ilGetSize(ZELDECODER_IMPL* d) {
    return static_cast<unsigned>(d->layers.size());
}

BITMAPINFO* ilGetBI(ZELDECODER_IMPL* d, unsigned index) {
    const ZELDEC_LAYER* layer = layer_at(d, index);
    return layer ? layer->image.get() : nullptr;
}

BITMAPINFO* ilGetBIA(ZELDECODER_IMPL* d, unsigned index) {
    const ZELDEC_LAYER* layer = layer_at(d, index);
    return layer ? layer->alpha.get() : nullptr;
}

// Ownership is taken before the index is checked. An image passed with an out-of-range index is
// therefore released when the owning pointer goes out of scope, not kept.
void ilSetBI(ZELDECODER_IMPL* d, unsigned index, BITMAPINFO* image) {
    auto owned = own(image);
    if (ZELDEC_LAYER* layer = layer_at(d, index))
        layer->image = std::move(owned);
}

void ilSetBIA(ZELDECODER_IMPL* d, unsigned index, BITMAPINFO* image) {
    auto owned = own(image);
    if (ZELDEC_LAYER* layer = layer_at(d, index))
        layer->alpha = std::move(owned);
}

// The flag is stored inverted: shown true clears invisible.
void ilSetInvisible(ZELDECODER_IMPL* d, unsigned index, bool shown) {
    if (ZELDEC_LAYER* layer = layer_at(d, index))
        layer->invisible = !shown;
}

void ilSetAnimeFrame(ZELDECODER_IMPL* d, unsigned index, int delay) {
    if (ZELDEC_LAYER* layer = layer_at(d, index))
        layer->delay = delay;
}

void ilSetAnimationMode(ZELDECODER_IMPL* d, int mode) {
    d->animation_mode = mode;
}

void ilSetAnimeLoop(ZELDECODER_IMPL* d, int loops) {
    d->animation_loops = loops;
}

// Delivers every layer in list order, passing its position as the index. The alpha image goes out
// only when the decoder has alpha enabled. The first non-zero callback result stops delivery and
// is returned. With no callback set, nothing is delivered and ZELERR_BADARG is returned.
int call_layercallback(ZELDECODER_IMPL* d) {
    if (!d->layer_callback)
        return ZELERR_BADARG;
    for (unsigned i = 0; i < d->layers.size(); ++i) {
        const ZELDEC_LAYER& layer = d->layers[i];
        ZELLAYER record{};
        record.user = d->layer_user;
        record.name = layer.name.c_str();
        record.image = layer.image.get();
        record.image_size = zelDIBSize(layer.image.get());
        if (layer.alpha && d->has_alpha) {
            record.alpha = layer.alpha.get();
            record.alpha_size = zelDIBSize(layer.alpha.get());
        }
        record.name2 = layer.name2.c_str();
        record.param1 = layer.param1;
        record.param2 = layer.param2;
        record.param3 = layer.param3;
        record.param4 = layer.param4;
        record.invisible = layer.invisible ? 1 : 0;
        record.param5 = layer.param5;
        record.param6 = layer.param6;
        record.delay = layer.delay;
        if (const int rc = d->layer_callback(&record, i))
            return rc;
    }
    return ZELERR_SUCCESS;
}

// Only when the colour image is 8-bit, its palette is first filled from the decoder's palette in
// blue, green, red order. An 8-bit alpha image then gets a grey table where entry i repeats
// alpha_table[i] in all three channels. Name and parameters come from the first layer, if any;
// delay is left at zero.
int call_singleimage_layercallback(ZELDECODER_IMPL* d, unsigned index) {
    if (!d->layer_callback)
        return ZELERR_BADARG;
    BITMAPINFO* image = d->image.get();
    BITMAPINFO* alpha = d->has_alpha ? d->alpha_image.get() : nullptr;
    int count = 0;
    if (RGBQUAD* pal = palette_8bit(image, count)) {
        for (int i = 0; i < count; ++i) {
            const PaletteEntry& p = d->palette[static_cast<size_t>(i)];
            pal[i] = RGBQUAD{p.blue, p.green, p.red, 0};
        }
        int table_count = 0;
        if (RGBQUAD* table = palette_8bit(alpha, table_count)) {
            for (int i = 0; i < table_count; ++i) {
                const uint8_t a = d->alpha_table[static_cast<size_t>(i)];
                table[i] = RGBQUAD{a, a, a, 0};
            }
        }
    }
    ZELLAYER record{};
    record.user = d->layer_user;
    record.image = image;
    record.image_size = zelDIBSize(image);
    if (alpha) {
        record.alpha = alpha;
        record.alpha_size = zelDIBSize(alpha);
    }
    if (!d->layers.empty()) {
        const ZELDEC_LAYER& first = d->layers.front();
        record.name = first.name.c_str();
        record.name2 = first.name2.c_str();
        record.param1 = first.param1;
        record.param2 = first.param2;
        record.param3 = first.param3;
        record.param4 = first.param4;
        record.invisible = first.invisible ? 1 : 0;
        record.param5 = first.param5;
        record.param6 = first.param6;
    }
    return d->layer_callback(&record, index);
}

void RemapImage(BITMAPINFO* image, const uint8_t* map) {
    DibLayout l;
    // A map must cover all 256 byte values, since any pixel byte indexes it. Images that are not
    // 8-bit, or whose layout cannot be read, are left unchanged.
    if (!map || !dib_layout(image, l) || l.bit_count != 8)
        return;
    uint8_t* bits = zelDIBBits(image);
    for (int y = 0; y < l.height; ++y) {
        // The row offset is computed in 64 bits so that y times stride cannot overflow int on tall
        // images.
        uint8_t* row = bits + static_cast<uint64_t>(y) * l.stride;
        for (int x = 0; x < l.width; ++x)
            row[x] = map[row[x]];
    }
}

void RemapImageConvert(BITMAPINFO* image, const uint8_t* map) {
    int count = 0;
    if (!map || !palette_8bit(image, count))
        return;
    // inverse[i]: the first position j whose map entry names old index i; indexes named nowhere go to the
    // palette count (wrapping to 0 for a full palette).
    std::array<uint8_t, 256> inverse;
    // Example with count 3 and map {2,0,1}: inverse[0]=1, inverse[1]=2, inverse[2]=0, and
    // inverse[3..255]=3. A pixel of old index 2 becomes 0.
    for (int i = 0; i < 256; ++i) {
        int j = 0;
        while (j < count && map[j] != i)
            ++j;
        inverse[static_cast<size_t>(i)] = static_cast<uint8_t>(j);
    }
    RemapImage(image, inverse.data());
}

void RemapPalette(BITMAPINFO* image, const uint8_t* map) {
    int count = 0;
    RGBQUAD* pal = palette_8bit(image, count);
    if (!map || !pal)
        return;
    // Entries past the palette read as black, never as bytes beyond it.
    std::array<RGBQUAD, 256> old{};
    std::copy(pal, pal + count, old.begin());
    // New entry i takes old entry map[i]. With map {2,0,1}, the palette becomes old[2], old[0],
    // old[1].
    for (int i = 0; i < count; ++i)
        pal[i] = old[map[i]];
}

// With palette and pixels both set, the picture is kept. A pixel of old index i moves to the j
// where map[j] is i, and new entry j holds old[map[j]], which is old[i].
void RemapPaletteImage(BITMAPINFO* image, const uint8_t* map, bool palette, bool pixels) {
    if (palette)
        RemapPalette(image, map);
    if (pixels)
        RemapImageConvert(image, map);
}

} // namespace zel

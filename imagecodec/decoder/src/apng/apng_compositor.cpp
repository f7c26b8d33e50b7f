// The APNG compositor: draws each decoded frame on a canvas of the animation's size by its blend operation,
// hands the canvas to the frame's layer and then applies the frame's dispose operation. Once per decode it
// decides whether a canvas is needed at all and whether it can stay indexed (the palette canvas: 8-bit
// indexes with the file's palette and tRNS) or must be 24-bit with alpha.
#include "apng_reader.h"

#include "imagecodec/core/apng_shared.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace zel {

namespace {

// A pixel in the canvas's own byte order, blue, green, red, plus an alpha value. Indexed and
// 24-bit frame pixels are both turned into this form before drawing.
struct Rgba {
    uint8_t bgr[3];
    uint8_t alpha;
};

// Clamps a 32-bit dimension to INT_MAX so it fits the int parameters of the allocators. For
// example, 0x80000000 becomes 2147483647.
int side(uint32_t v) {
    return static_cast<int>(std::min<uint32_t>(v, INT_MAX));
}

// An image and (optionally) its alpha, allocated as the compositor needs them; both are cleared: pixels and
// palette entries 0, the alpha of a 24-bit image with its grey ramp.
void alloc_pair(int width, int height, int bits, int colours, bool with_alpha, DibHandle& image,
                DibHandle& alpha) {
    image.reset(zelDIBAlloc(width, height, static_cast<unsigned>(bits), static_cast<unsigned>(colours)));
    if (!image)
        error_abort(ZELERR_MEMORY);
    // The old alpha is dropped even when no new alpha is wanted, so a pair made with with_alpha
    // false never keeps an earlier alpha image.
    alpha.reset();
    if (with_alpha) {
        alpha.reset(zelDIBAllocAlpha(width, height, static_cast<unsigned>(bits)));
        if (!alpha)
            error_abort(ZELERR_MEMORY);
    }
}

bool eight_bit(const BITMAPINFO* image) {
    return image && image->bmiHeader.biBitCount == 8;
}

bool twenty_four_bit(const BITMAPINFO* image) {
    return image && image->bmiHeader.biBitCount == 24;
}

// The colour and alpha of index i of an indexed frame: the file's PLTE and tRNS, or, for grey images, the
// decoder's grey ramp and per-index alpha.
Rgba index_colour(const ZELDEC_APNG* w, unsigned i) {
    const ZELDECODER_IMPL* d = w->decoder;
    // The file's PLTE takes precedence over the decoder's palette. Without tRNS, every PLTE index
    // counts as opaque.
    if (w->palette_count > 0) {
        const PaletteEntry& p = w->palette[i];
        return Rgba{{p.blue, p.green, p.red}, w->has_trns() ? w->trns_alpha[i] : uint8_t{255}};
    }
    const PaletteEntry& p = d->palette[i];
    return Rgba{{p.blue, p.green, p.red}, d->has_alpha ? d->alpha_table[i] : uint8_t{255}};
}

// The index that clears a rectangle of the palette canvas: the first black, fully transparent entry, else
// the first fully transparent one, else 0. Only entries of the canvas palette are considered, so a cleared
// pixel never names a colour the layer does not have.
uint8_t clear_index(const ZELDEC_APNG* w, int palette_entries) {
    // The count is clamped to 1..256, so a canvas reporting no entries still checks index 0, and
    // the loops never read past the 256-entry tables.
    const int n = std::clamp(palette_entries, 1, 256);
    const auto transparent = [&](int i) { return w->trns_alpha[static_cast<size_t>(i)] == 0; };
    // There are two passes. For example, if entry 3 is transparent red and entry 7 is transparent
    // black, the result is 7. If only entry 3 is transparent, the result is 3.
    for (int i = 0; i < n; ++i) {
        const PaletteEntry& p = w->palette[static_cast<size_t>(i)];
        if (transparent(i) && p.red == 0 && p.green == 0 && p.blue == 0)
            return static_cast<uint8_t>(i);
    }
    for (int i = 0; i < n; ++i) {
        if (transparent(i))
            return static_cast<uint8_t>(i);
    }
    return 0;
}

// The part of frame i that lies on the canvas, clipped to the decoded frame's own size.
struct Area {
    int x, y, width, height;
};

Area frame_area(const ZELDEC_APNG* w, const ApngFrameRecord& f, const BITMAPINFO* frame) {
    const int64_t canvas_w = side(w->width), canvas_h = side(w->height);
    // The origin is clamped to the canvas, so the canvas remainder is never negative. For example,
    // canvas width 100, x 90 and record width 20 give an area 10 wide. The max with 0 covers a
    // negative frame width.
    const int64_t x = std::min<int64_t>(f.x, canvas_w), y = std::min<int64_t>(f.y, canvas_h);
    const int64_t width = std::min<int64_t>({f.width, frame->bmiHeader.biWidth, canvas_w - x});
    const int64_t height = std::min<int64_t>({f.height, frame->bmiHeader.biHeight, canvas_h - y});
    return Area{static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::max<int64_t>(width, 0)),
                static_cast<int>(std::max<int64_t>(height, 0))};
}

void draw_on_palette_canvas(const ZELDEC_APNG* w, ApngCanvas& c, const ApngFrameRecord& f) {
    BITMAPINFO* frame = c.frame_colour.get();
    if (!eight_bit(frame) || !eight_bit(c.colour.get()))
        return;
    const Area a = frame_area(w, f, frame);
    // Without tRNS every index is opaque, so blend-over is done as a plain row copy.
    const bool over = f.blend == kBlendOver && w->has_trns();
    for (int j = 0; j < a.height; ++j) {
        const uint8_t* src = img_y_adr(frame, static_cast<unsigned>(j));
        uint8_t* dst = img_y_adr(c.colour.get(), static_cast<unsigned>(a.y + j)) + a.x;
        if (!over) {
            std::memcpy(dst, src, static_cast<size_t>(a.width));
            continue;
        }
        for (int k = 0; k < a.width; ++k) {
            // The palette canvas has only two levels. An index with any non-zero alpha replaces
            // the canvas pixel, even a partly transparent one, and only fully transparent indexes
            // leave the canvas as it was.
            if (w->trns_alpha[src[k]] != 0)
                dst[k] = src[k];
        }
    }
}

void draw_on_rgba_canvas(const ZELDEC_APNG* w, ApngCanvas& c, const ApngFrameRecord& f) {
    BITMAPINFO* frame = c.frame_colour.get();
    BITMAPINFO* frame_alpha = c.frame_alpha.get();
    const bool indexed = eight_bit(frame);
    if (!indexed && !twenty_four_bit(frame))
        return;
    // A 24-bit frame's alpha that differs in size from the frame is ignored, so that frame is
    // drawn as opaque (alpha 255, below).
    if (frame_alpha && !indexed &&
        (frame_alpha->bmiHeader.biWidth != frame->bmiHeader.biWidth ||
         frame_alpha->bmiHeader.biHeight != frame->bmiHeader.biHeight))
        frame_alpha = nullptr;
    const Area a = frame_area(w, f, frame);
    for (int j = 0; j < a.height; ++j) {
        const uint8_t* src = img_y_adr(frame, static_cast<unsigned>(j));
        const uint8_t* src_alpha =
            !indexed && frame_alpha ? img_y_adr(frame_alpha, static_cast<unsigned>(j)) : nullptr;
        // Canvas colour rows hold 3 bytes per pixel and alpha rows 1 byte, hence the 3 * a.x
        // offset against a.x.
        uint8_t* dst = img_y_adr(c.colour.get(), static_cast<unsigned>(a.y + j)) + 3 * a.x;
        uint8_t* dst_alpha = img_y_adr(c.alpha.get(), static_cast<unsigned>(a.y + j)) + a.x;
        for (int k = 0; k < a.width; ++k, dst += 3) {
            Rgba s;
            if (indexed) {
                s = index_colour(w, src[k]);
            } else {
                std::memcpy(s.bgr, src + 3 * k, 3);
                s.alpha = src_alpha ? src_alpha[k] : 255;
            }
            // Source blending overwrites both colour and alpha. Over blending mixes the pixel onto
            // what the canvas already holds.
            if (f.blend == kBlendSource) {
                std::memcpy(dst, s.bgr, 3);
                dst_alpha[k] = s.alpha;
            } else {
                blend_over(dst, dst_alpha[k], s.bgr, s.alpha);
            }
        }
    }
}

// Frame i's rectangle on the canvas, clipped to it.
bool canvas_rect(const ZELDEC_APNG* w, const ApngFrameRecord& f, int64_t& width, int64_t& height) {
    // Unlike frame_area, this neither clamps the origin nor clips to the decoded frame. An origin
    // past the canvas makes the size negative. For example, canvas 100 with x 120 gives false.
    width = std::min<int64_t>(f.width, int64_t{side(w->width)} - f.x);
    height = std::min<int64_t>(f.height, int64_t{side(w->height)} - f.y);
    return width > 0 && height > 0;
}

// Copies frame i's rectangle between canvases (the alpha too on the 24-bit canvas).
void copy_rect(const ZELDEC_APNG* w, BITMAPINFO* dst, BITMAPINFO* dst_alpha, BITMAPINFO* src,
               const BITMAPINFO* src_alpha, const ApngFrameRecord& f) {
    int64_t width = 0, height = 0;
    if (!canvas_rect(w, f, width, height))
        return;
    // The palette canvas needs 1 byte per pixel and no alpha copy, because its transparency lives
    // in the indexes.
    const size_t bpp = w->palette_canvas ? 1 : 3;
    for (int64_t j = f.y; j < f.y + height; ++j) {
        const auto r = static_cast<unsigned>(j);
        std::memcpy(img_y_adr(dst, r) + f.x * bpp, img_y_adr(src, r) + f.x * bpp,
                    static_cast<size_t>(width) * bpp);
        if (!w->palette_canvas)
            std::memcpy(img_y_adr(dst_alpha, r) + f.x, img_y_adr(const_cast<BITMAPINFO*>(src_alpha), r) + f.x,
                        static_cast<size_t>(width));
    }
}

// Clears frame i's rectangle: transparent black, or the clearing index of the palette canvas.
void clear_rect(const ZELDEC_APNG* w, ApngCanvas& c, const ApngFrameRecord& f) {
    int64_t width = 0, height = 0;
    if (!canvas_rect(w, f, width, height))
        return;
    const size_t bpp = w->palette_canvas ? 1 : 3;
    // On the 24-bit canvas the fill of 0 gives black with alpha 0. On the palette canvas the
    // clearing index comes from the canvas's own palette size.
    const uint8_t fill = w->palette_canvas ? clear_index(w, zelDIBPaletteCount(c.colour.get())) : 0;
    for (int64_t j = f.y; j < f.y + height; ++j) {
        const auto r = static_cast<unsigned>(j);
        std::memset(img_y_adr(c.colour.get(), r) + f.x * bpp, fill, static_cast<size_t>(width) * bpp);
        if (!w->palette_canvas)
            std::memset(img_y_adr(c.alpha.get(), r) + f.x, 0, static_cast<size_t>(width));
    }
}

void copy_rows(BITMAPINFO* dst, const BITMAPINFO* src) {
    zelDIBCopyPartial(dst, src, 0, 0);
}

} // namespace

int apng_delay(const ApngFrameRecord& frame) {
    // The delay is delay_num / delay_den seconds, converted to hundredths. A denominator of 0
    // counts as 100. For example, 1/30 gives 3.33, which truncates to 3. The clamp keeps huge
    // values within int.
    const double den = frame.delay_den != 0 ? frame.delay_den : 100.0;
    const double delay = frame.delay_num * 100.0 / den;
    return static_cast<int>(std::clamp(delay, 0.0, static_cast<double>(INT_MAX)));
}

uint64_t apng_layer_bytes(const ZELDEC_APNG* w, unsigned i) {
    // Composed layers are the size of the canvas: 1 byte per pixel on the palette canvas, or 3
    // colour bytes plus 1 alpha byte otherwise. A 100x50 24-bit canvas therefore gives 20000.
    // Uncomposed layers use the frame's own size.
    const uint64_t canvas = uint64_t{w->width} * w->height;
    if (w->compose)
        return w->palette_canvas ? canvas : 4 * canvas;
    const ApngFrameRecord& f = w->frame_table[i % kApngMaxFrames];
    const uint64_t frame = uint64_t{f.width} * f.height;
    return frame * (w->decoder->bit_count > 8 ? 3 : 1) + (w->decoder->has_alpha ? frame : 0);
}

namespace {
// The budget is process-wide and atomic, so a test replacing it and decoders reading it do not
// race. Relaxed order is enough because only the value itself is shared.
std::atomic<uint64_t> layer_budget{kApngLayerBudget};
} // namespace

uint64_t apng_layer_budget() {
    return layer_budget.load(std::memory_order_relaxed);
}

uint64_t replace_apng_layer_budget_for_test(uint64_t bytes) {
    // Passing 0 restores the default. The previous budget is returned so the caller can put it
    // back.
    return layer_budget.exchange(bytes != 0 ? bytes : kApngLayerBudget);
}

void apng_check_work_mode(ZELDEC_APNG* w) {
    w->compose = w->composition;
    // palette_canvas starts false, so every early return below leaves frames composed on a 24-bit
    // canvas, or not composed at all.
    w->palette_canvas = false;
    if (!w->compose || !w->palette_canvas_permitted)
        return;
    const ApngFrameRecord& first = w->frame_table[0];
    bool same_size = true, all_source = true;
    for (int i = 0; i < w->frames; ++i) {
        const ApngFrameRecord& f = w->frame_table[static_cast<size_t>(i)];
        same_size = same_size && f.width == first.width && f.height == first.height;
        all_source = all_source && f.blend == kBlendSource;
    }
    if (same_size && all_source) {
        // Every frame replaces a frame-sized picture whole: each layer is its frame, no canvas needed.
        w->compose = false;
        return;
    }
    // Colour images deeper than 8 bits cannot be held as indexes, so they keep the 24-bit canvas.
    if (w->decoder->bit_count > 8)
        return;
    // Without tRNS, opaque stays true and two_level false. For example, frames of one size with
    // tRNS values {0, 255} are two-level and get the palette canvas. A value of 128 clears both
    // flags, so the canvas is 24-bit.
    bool opaque = true, two_level = w->has_trns(), has_clear = false;
    if (w->has_trns()) {
        for (int i = 0; i < w->trns_count; ++i) {
            const uint8_t a = w->trns_alpha[static_cast<size_t>(i)];
            opaque = opaque && a == 255;
            two_level = two_level && (a == 0 || a == 255);
            has_clear = has_clear || a == 0;
        }
    }
    w->palette_canvas = (all_source && opaque) || (same_size && opaque) || (same_size && two_level) ||
                        (all_source && has_clear) || (two_level && has_clear);
}

void apng_alloc_work_dib(ZELDEC_APNG* w, ApngCanvas& c) {
    if (!w->compose)
        return;
    const int bits = w->palette_canvas ? 8 : 24;
    // The palette size is the file's PLTE count when there is one, otherwise 256 entries.
    const int colours = w->palette_count > 0 ? w->palette_count : 256;
    alloc_pair(side(w->width), side(w->height), bits, colours, true, c.colour, c.alpha);
    // The saved pair has the canvas's size and depth. It holds the rectangle that a
    // dispose-previous frame restores afterwards.
    alloc_pair(side(w->width), side(w->height), bits, colours, true, c.saved_colour, c.saved_alpha);
}

void apng_prepare_layer(ZELDEC_APNG* w, unsigned i) {
    // Frames past the frame table get no layer.
    if (i >= static_cast<unsigned>(kApngMaxFrames))
        return;
    ZELDECODER_IMPL* d = w->decoder;
    // The list grows to at least i + 1 entries, so index i exists before its image is set.
    while (ilGetSize(d) <= i)
        ilLayerAdd(d);
    const ApngFrameRecord& f = w->frame_table[i];
    DibHandle image, alpha;
    if (w->compose && w->palette_canvas) {
        // On the palette canvas, a layer's transparency is stored as the palette of its alpha
        // image, each entry being a grey level taken from tRNS (255 without tRNS).
        alloc_pair(side(w->width), side(w->height), 8, d->colours, true, image, alpha);
        RGBQUAD* pal = zelDIBPalette(image.get());
        RGBQUAD* table = zelDIBPalette(alpha.get());
        const int n = zelDIBPaletteCount(image.get());
        for (int k = 0; k < n; ++k) {
            const auto idx = static_cast<size_t>(k);
            const PaletteEntry& p = w->palette_count > 0 ? w->palette[idx] : d->palette[idx];
            pal[k] = RGBQUAD{p.blue, p.green, p.red, 0};
            const uint8_t a = w->has_trns() ? w->trns_alpha[idx] : uint8_t{255};
            table[k] = RGBQUAD{a, a, a, 0};
        }
    } else if (w->compose) {
        alloc_pair(side(w->width), side(w->height), 24, 0, true, image, alpha);
    } else {
        alloc_pair(side(f.width), side(f.height), d->bit_count, d->colours, d->has_alpha, image, alpha);
    }
    // The layer list takes ownership of both images, so the handles release them instead of
    // freeing them.
    ilSetBI(d, i, image.release());
    ilSetBIA(d, i, alpha.release());
    ilSetAnimeFrame(d, i, apng_delay(f));
}

void apng_compose_frame(ZELDEC_APNG* w, ApngCanvas& c, unsigned i) {
    if (i >= static_cast<unsigned>(kApngMaxFrames) || !c.frame_colour)
        return;
    ZELDECODER_IMPL* d = w->decoder;
    const ApngFrameRecord& f = w->frame_table[i];
    BITMAPINFO* layer = ilGetBI(d, i);
    BITMAPINFO* layer_alpha = ilGetBIA(d, i);
    // Without a canvas, the frame is copied into its own layer, with the decoder's palette. Its
    // alpha comes from alpha_table for indexed layers, from the frame's alpha image, or else is
    // set fully opaque.
    if (!w->compose) {
        BITMAPINFO* frame = c.frame_colour.get();
        // A layer whose depth does not match the decoded frame keeps the cleared images it was
        // given at preparation.
        if (!layer || layer->bmiHeader.biBitCount != frame->bmiHeader.biBitCount)
            return;
        copy_rows(layer, frame);
        const bool indexed = layer->bmiHeader.biBitCount <= 8;
        if (indexed) {
            RGBQUAD* pal = zelDIBPalette(layer);
            for (int k = 0; k < zelDIBPaletteCount(layer); ++k) {
                const PaletteEntry& p = d->palette[static_cast<size_t>(k)];
                pal[k] = RGBQUAD{p.blue, p.green, p.red, 0};
            }
        }
        if (!d->has_alpha || !layer_alpha)
            return;
        if (indexed) {
            RGBQUAD* table = zelDIBPalette(layer_alpha);
            for (int k = 0; k < zelDIBPaletteCount(layer_alpha); ++k) {
                const uint8_t a = d->alpha_table[static_cast<size_t>(k)];
                table[k] = RGBQUAD{a, a, a, 0};
            }
        } else if (c.frame_alpha && eight_bit(layer_alpha)) {
            copy_rows(layer_alpha, c.frame_alpha.get());
        } else {
            for (int y = 0; y < layer_alpha->bmiHeader.biHeight; ++y)
                std::memset(img_y_adr(layer_alpha, static_cast<unsigned>(y)), 255,
                            static_cast<size_t>(layer_alpha->bmiHeader.biWidth));
        }
        return;
    }

    // Only a restore reads the saved canvas, and only inside the frame's rectangle: that is all it keeps.
    const bool restore = f.dispose == kDisposePrevious && i > 0;
    if (restore)
        copy_rect(w, c.saved_colour.get(), c.saved_alpha.get(), c.colour.get(), c.alpha.get(), f);
    if (w->palette_canvas)
        draw_on_palette_canvas(w, c, f);
    else
        draw_on_rgba_canvas(w, c, f);

    // The layer takes a copy of the whole canvas after drawing and before disposal, so a frame's
    // dispose operation only affects the frames after it.
    if (w->palette_canvas) {
        if (eight_bit(layer) && eight_bit(c.colour.get()))
            copy_rows(layer, c.colour.get());
    } else if (twenty_four_bit(layer) && twenty_four_bit(c.colour.get()) && eight_bit(layer_alpha) &&
               eight_bit(c.alpha.get())) {
        copy_rows(layer, c.colour.get());
        copy_rows(layer_alpha, c.alpha.get());
    }

    // The restore puts back the rectangle saved before drawing. Any other non-none dispose clears
    // the frame's rectangle instead.
    if (restore)
        copy_rect(w, c.colour.get(), c.alpha.get(), c.saved_colour.get(), c.saved_alpha.get(), f);
    else if (f.dispose != kDisposeNone)
        clear_rect(w, c, f);
}

} // namespace zel

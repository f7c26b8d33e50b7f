// The APNG frame optimiser. Over the whole sequence it decides how frames are stored (indexed or true colour,
// with or without alpha, with an extra transparent palette index) and picks a colour no frame shows to stand
// for transparency in true-colour frames without alpha. Frame by frame it keeps a canvas with what a player
// shows after the frames written so far, cuts each frame to the rectangle that differs from it and, when that
// makes the frame file smaller, turns runs of pixels that equal the canvas transparent and lets the frame
// blend over the canvas.
//
// The difference rectangle here never shrinks below two rows or columns at the far edge (identical frames
// give the 1 x 1 rectangle at 1, 1); the animated GIF optimiser's rectangle differs on purpose.
#include "apng_writer.h"

#include "../frame_span.h"
#include "imagecodec/core/apng_shared.h"
#include "imagecodec/core/file_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace zel {

namespace {

// Minimum length of a run of canvas-equal pixels that apngw_check_frame_diff turns transparent,
// indexed by level - 1 for levels 1..5; apngw_prepare_frame tries only level 1 for index frames,
// so there a single equal pixel is enough.
constexpr int kIndexedThreshold[5] = {1, 2, 4, 8, 16};
// The same thresholds for true-colour frames: level 1 needs runs of 16 pixels, level 5 runs of 32,
// so higher levels change fewer pixels.
constexpr int kTrueColourThreshold[5] = {16, 20, 24, 28, 32};

bool is_indexed(const BITMAPINFO* image) {
    return image->bmiHeader.biBitCount <= 8;
}

int width_of(const BITMAPINFO* image) {
    return image->bmiHeader.biWidth;
}

int height_of(const BITMAPINFO* image) {
    return image->bmiHeader.biHeight;
}

// The const overload casts the const away only to reach img_y_adr and hands back a read-only row.
const uint8_t* row(const BITMAPINFO* image, int y) {
    return img_y_adr(const_cast<BITMAPINFO*>(image), static_cast<unsigned>(y));
}

uint8_t* row(BITMAPINFO* image, int y) {
    return img_y_adr(image, static_cast<unsigned>(y));
}

// The alpha of index k in an index image's alpha table; 255 without a table, 0 past the table's entries.
uint8_t table_alpha(const BITMAPINFO* table, int k) {
    if (!table)
        return 255;
    // The alpha table stores each index's alpha in rgbBlue; an index at or past the table's count
    // reads as 0, fully transparent.
    return k < zelDIBPaletteCount(table) ? zelDIBPalette(const_cast<BITMAPINFO*>(table))[k].rgbBlue : 0;
}

const RGBQUAD* palette(const BITMAPINFO* image) {
    return zelDIBPalette(const_cast<BITMAPINFO*>(image));
}

// Compares colour only; rgbReserved is ignored.
bool same_rgb(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

// Whether a layer with alpha shows any transparency.
bool shows_transparency(const ZELLAYER& layer) {
    if (!layer.alpha)
        return false;
    // For an index image only the alpha table is examined, so a transparent entry counts even when
    // no pixel uses it.
    if (is_indexed(layer.image)) {
        const int n = zelDIBPaletteCount(layer.image);
        for (int k = 0; k < n; ++k) {
            if (table_alpha(layer.alpha, k) < 255)
                return true;
        }
        return false;
    }
    // True-colour layers scan every alpha byte with the alpha image's own width and height,
    // stopping at the first value below 255.
    for (int y = 0; y < height_of(layer.alpha); ++y) {
        const uint8_t* a = row(layer.alpha, y);
        if (std::any_of(a, a + width_of(layer.alpha), [](uint8_t v) { return v < 255; }))
            return true;
    }
    return false;
}

// Whether every other layer has layer 0's colours and per-index alpha.
bool palette_shared(const ApngEncode& w) {
    // Called only when every layer is indexed; each palette must have layer 0's count, and each
    // entry its RGB and alpha, where a layer without an alpha table reads 255 everywhere.
    const ZELLAYER& first = w.layers[0];
    const int n = zelDIBPaletteCount(first.image);
    for (int i = 1; i < w.frames; ++i) {
        const ZELLAYER& layer = w.layers[static_cast<size_t>(i)];
        if (zelDIBPaletteCount(layer.image) != n)
            return false;
        for (int k = 0; k < n; ++k) {
            if (!same_rgb(palette(layer.image)[k], palette(first.image)[k]) ||
                table_alpha(layer.alpha, k) != table_alpha(first.alpha, k))
                return false;
        }
    }
    return true;
}

struct Rect {
    int x, y, width, height;
};

// The frame and the canvas under it, pixel by pixel: indexes, or colour and (when the frame has it) alpha.
class Compare {
public:
    // Compares a frame placed at x, y on the canvas; bpp_ is 1 byte for indexes and 3 for colour,
    // and an alpha image is kept only for true-colour frames, so index frames compare indexes
    // alone. The frame must have the canvas's bit depth.
    Compare(const ApngEncode& w, const BITMAPINFO* frame, const BITMAPINFO* frame_alpha, int x, int y)
        : w_(w), frame_(frame), alpha_(frame_alpha && !is_indexed(frame) ? frame_alpha : nullptr), x_(x),
          y_(y), bpp_(is_indexed(frame) ? 1 : 3) {}

    // One memcmp over the frame's whole row, then over the matching alpha bytes when the frame has
    // an alpha image.
    bool row_equal(int j) const {
        const size_t n = static_cast<size_t>(width_of(frame_));
        if (std::memcmp(row(frame_, j), canvas_row(j), n * bpp_) != 0)
            return false;
        return !alpha_ || std::memcmp(row(alpha_, j), canvas_alpha_row(j), n) == 0;
    }
    bool pixel_equal(int k, int j) const {
        if (std::memcmp(row(frame_, j) + k * bpp_, canvas_row(j) + k * bpp_, bpp_) != 0)
            return false;
        return !alpha_ || row(alpha_, j)[k] == canvas_alpha_row(j)[k];
    }

private:
    // Canvas row y_ + j, shifted right by x_ pixels of bpp_ bytes.
    const uint8_t* canvas_row(int j) const {
        return row(w_.canvas.get(), y_ + j) + static_cast<size_t>(x_) * bpp_;
    }
    // Read only when alpha_ is set.
    const uint8_t* canvas_alpha_row(int j) const { return row(w_.canvas_alpha.get(), y_ + j) + x_; }

    const ApngEncode& w_;
    const BITMAPINFO* frame_;
    const BITMAPINFO* alpha_;
    int x_, y_;
    size_t bpp_;
};

// The rectangle of the frame (canvas-sized) that differs from the canvas; false when it is the whole frame.
bool apngw_get_diff_rect(const ApngEncode& w, const BITMAPINFO* frame, const BITMAPINFO* frame_alpha,
                         Rect& rect) {
    const int width = width_of(frame), height = height_of(frame);
    // Starts as the whole frame, so the early false return below leaves the uncut rectangle.
    rect = Rect{0, 0, width, height};
    // A frame that is not canvas-sized or has another bit depth cannot be compared pixel by pixel
    // and is never cut.
    if (width != w.canvas_width || height != w.canvas_height ||
        frame->bmiHeader.biBitCount != w.canvas->bmiHeader.biBitCount)
        return false;
    const Compare cmp(w, frame, frame_alpha, 0, 0);

    // The far edge never comes closer than 2 (1 for a frame of one row or column).
    const auto [top, bottom] =
        changed_span(height, height == 1 ? 1 : 2, [&](int y) { return !cmp.row_equal(y); });
    // One flag per column, set when any changed row between top and bottom differs in that column;
    // the column span is then taken from these flags.
    std::vector<bool> differs(static_cast<size_t>(width), false);
    for (int y = top; y < bottom; ++y) {
        // A whole-row memcmp skips unchanged rows before the per-pixel pass.
        if (cmp.row_equal(y))
            continue;
        for (int x = 0; x < width; ++x) {
            // A column already marked is not compared again.
            if (!differs[static_cast<size_t>(x)] && !cmp.pixel_equal(x, y))
                differs[static_cast<size_t>(x)] = true;
        }
    }
    const auto [left, right] =
        changed_span(width, width == 1 ? 1 : 2, [&](int x) { return differs[static_cast<size_t>(x)]; });
    rect = Rect{left, top, right - left, bottom - top};
    // True only when the rectangle is narrower or shorter than the frame; an equal-size rectangle
    // means no cut.
    return rect.width < width || rect.height < height;
}

// The frame cut to the rectangle, with its palette and alpha; 101 when memory runs out.
void apngw_crop_frame(ApngEncode& w, int i, DibHandle& frame, DibHandle& frame_alpha, const Rect& r) {
    // Builds the cut images first and replaces frame and frame_alpha only after every allocation
    // has succeeded, so a raise leaves the caller's handles on the uncut images.
    const int bits = frame->bmiHeader.biBitCount;
    DibHandle cropped(zelDIBAlloc(r.width, r.height, static_cast<unsigned>(bits),
                                  static_cast<unsigned>(zelDIBPaletteCount(frame.get()))));
    if (!cropped)
        error_abort(ZELERR_MEMORY);
    // The copy's offset of -r.x, -r.y is meant to put rectangle corner (r.x, r.y) at the new
    // image's origin.
    zelDIBCopyPalette(cropped.get(), frame.get());
    zelDIBCopyPartial(cropped.get(), frame.get(), -r.x, -r.y);
    DibHandle cropped_alpha;
    if (frame_alpha) {
        // An index frame's alpha is a per-index table that does not depend on the size, so it is
        // duplicated whole; a true-colour frame needs a rectangle-sized alpha image.
        if (bits <= 8) {
            cropped_alpha.reset(zelDIBDuplicate(frame_alpha.get()));
        } else {
            cropped_alpha.reset(zelDIBAllocAlpha(r.width, r.height, 24));
            if (cropped_alpha)
                zelDIBCopyPartial(cropped_alpha.get(), frame_alpha.get(), -r.x, -r.y);
        }
        if (!cropped_alpha)
            error_abort(ZELERR_MEMORY);
    }
    frame = std::move(cropped);
    frame_alpha = std::move(cropped_alpha);
    ApngFrameRect& rec = w.frame_table[static_cast<size_t>(i)];
    // The record now places the cut frame at its rectangle on the canvas, which Compare and
    // apngw_blend read.
    rec.x = r.x, rec.y = r.y, rec.width = r.width, rec.height = r.height;
}

// Turns runs of at least the level's length of pixels that equal the canvas into transparency; true when
// anything changed.
bool apngw_check_frame_diff(ApngEncode& w, int i, BITMAPINFO* frame, BITMAPINFO* frame_alpha, int level) {
    const int width = width_of(frame), height = height_of(frame);
    // Only levels 1..5 index the threshold tables; a 1 x 1 frame is left alone.
    if (level < 1 || level > 5 || (width == 1 && height == 1))
        return false;
    const ApngFrameRect& rec = w.frame_table[static_cast<size_t>(i)];
    const bool indexed = is_indexed(frame);
    int threshold = 0;
    uint8_t fill[3] = {};
    // Index frames need an alpha table that has a transparent index for the fill.
    if (indexed) {
        if (!frame_alpha)
            return false;
        // Only frames without any transparency of their own: over the canvas they must cover it.
        for (int y = 0; y < height; ++y) {
            const uint8_t* p = row(frame, y);
            if (std::any_of(p, p + width, [&](uint8_t k) { return table_alpha(frame_alpha, k) != 255; }))
                return false;
        }
        // The fill is the index from apngw_get_best_tp_pal, limited to the frame's palette count;
        // none gives false.
        const int t = apngw_get_best_tp_pal(frame, frame_alpha, zelDIBPaletteCount(frame));
        if (t < 0)
            return false;
        fill[0] = static_cast<uint8_t>(t);
        threshold = kIndexedThreshold[level - 1];
    } else {
        // True-colour frames are filled only without an alpha image and only when
        // apngw_find_tp_colour found a colour no frame shows; the fill is stored blue, green, red
        // as in the rows.
        if (frame_alpha || !w.tp.found)
            return false;
        fill[0] = w.tp.blue, fill[1] = w.tp.green, fill[2] = w.tp.red;
        threshold = kTrueColourThreshold[level - 1];
    }
    const size_t bpp = indexed ? 1 : 3;
    // Compares against the canvas at the frame's recorded position, colour or index only.
    const Compare cmp(w, frame, nullptr, rec.x, rec.y);
    bool changed = false;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = row(frame, y);
        // Scans each row for runs of pixels equal to the canvas; runs shorter than the threshold
        // stay as they are. Example at true-colour level 1: a run of 15 equal pixels is kept and a
        // run of 16 becomes the fill colour.
        for (int x = 0; x < width;) {
            if (!cmp.pixel_equal(x, y)) {
                ++x;
                continue;
            }
            int end = x + 1;
            while (end < width && cmp.pixel_equal(end, y))
                ++end;
            if (end - x >= threshold) {
                for (int k = x; k < end; ++k)
                    std::memcpy(p + k * bpp, fill, bpp);
                changed = true;
            }
            x = end;
        }
    }
    // Records that the key colour now appears in a written frame, which apngw_blend needs before
    // it treats that colour as transparent.
    if (changed && !indexed)
        w.tp.used = true;
    return changed;
}

// Checks that frame i fits its record and the canvas.
bool fits_canvas(const ApngEncode& w, int i, const BITMAPINFO* frame) {
    const ApngFrameRect& r = w.frame_table[static_cast<size_t>(i)];
    // The frame must have its record's size and lie wholly inside the canvas at a non-negative
    // position.
    return width_of(frame) == r.width && height_of(frame) == r.height && r.x >= 0 && r.y >= 0 &&
           r.x + r.width <= w.canvas_width && r.y + r.height <= w.canvas_height;
}

// The colour and alpha of pixel k of a frame row, as the canvas takes them.
struct Source {
    const uint8_t* bgr;
    uint8_t alpha;
    uint8_t index_bgr[3];
};

// For an index pixel the colour comes from its palette entry and the alpha from the alpha table
// (255 without one); for a true-colour pixel from the three row bytes at 3k and the alpha row (255
// without one).
Source source_pixel(const BITMAPINFO* frame, const BITMAPINFO* frame_alpha, const uint8_t* frame_row,
                    const uint8_t* alpha_row, int k) {
    Source s{};
    if (is_indexed(frame)) {
        const RGBQUAD& q = palette(frame)[frame_row[k]];
        s.index_bgr[0] = q.rgbBlue, s.index_bgr[1] = q.rgbGreen, s.index_bgr[2] = q.rgbRed;
        s.bgr = s.index_bgr;
        s.alpha = table_alpha(frame_alpha, frame_row[k]);
    } else {
        s.bgr = frame_row + 3 * k;
        s.alpha = alpha_row ? alpha_row[k] : 255;
    }
    return s;
}

// Draws frame i onto the canvas at its record: over blends it onto what is there, otherwise it
// replaces colour and alpha. False when the frame does not fit its record, or an index canvas gets
// a true-colour frame.
bool apngw_blend(ApngEncode& w, int i, const BITMAPINFO* frame, const BITMAPINFO* frame_alpha, bool over) {
    if (!fits_canvas(w, i, frame))
        return false;
    const ApngFrameRect& r = w.frame_table[static_cast<size_t>(i)];
    BITMAPINFO* canvas = w.canvas.get();
    if (is_indexed(canvas)) {
        if (!is_indexed(frame))
            return false;
        for (int y = 0; y < r.height; ++y) {
            const uint8_t* src = row(frame, y);
            uint8_t* dst = row(canvas, r.y + y) + r.x;
            for (int x = 0; x < r.width; ++x) {
                // On an index canvas blending is all or nothing: with over and an alpha table only
                // indexes with alpha 0 leave the canvas unchanged, and partial alpha is copied
                // like opaque.
                if (!over || !frame_alpha || table_alpha(frame_alpha, src[x]) != 0)
                    dst[x] = src[x];
            }
        }
        return true;
    }
    // Pixels of the transparent key colour count as alpha 0 only when the frame is blended, has no
    // alpha image, and the key was actually written into some frame.
    const bool key = over && !frame_alpha && !is_indexed(frame) && w.tp.found && w.tp.used;
    const uint8_t tp_bgr[3] = {w.tp.blue, w.tp.green, w.tp.red};
    const BITMAPINFO* pixel_alpha = frame_alpha && !is_indexed(frame) ? frame_alpha : nullptr;
    for (int y = 0; y < r.height; ++y) {
        const uint8_t* src = row(frame, y);
        const uint8_t* src_alpha = pixel_alpha ? row(pixel_alpha, y) : nullptr;
        uint8_t* dst = row(canvas, r.y + y) + 3 * r.x;
        uint8_t* dst_alpha = row(w.canvas_alpha.get(), r.y + y) + r.x;
        for (int x = 0; x < r.width; ++x) {
            Source s = source_pixel(frame, frame_alpha, src, src_alpha, x);
            if (key && std::memcmp(s.bgr, tp_bgr, 3) == 0)
                s.alpha = 0;
            if (over) {
                blend_over(dst + 3 * x, dst_alpha[x], s.bgr, s.alpha);
            } else {
                std::memcpy(dst + 3 * x, s.bgr, 3);
                dst_alpha[x] = s.alpha;
            }
        }
    }
    return true;
}

} // namespace

// Decides once for the whole sequence how frames are stored; kinds is reset first, so each call
// starts from defaults.
void apngw_check_frame_kind(ApngEncode& w) {
    ApngFrameKinds& k = w.kinds;
    k = ApngFrameKinds{};
    const ZELLAYER& first = w.layers[0];
    bool all_true_colour = true, all_indexed = true;
    for (int i = 0; i < w.frames; ++i) {
        const ZELLAYER& layer = w.layers[static_cast<size_t>(i)];
        if (width_of(layer.image) != width_of(first.image) ||
            height_of(layer.image) != height_of(first.image))
            k.sizes_differ = k.write_alpha = true;
        all_true_colour = all_true_colour && !is_indexed(layer.image);
        all_indexed = all_indexed && is_indexed(layer.image);
    }
    if (!all_true_colour) {
        // Mixing index and true-colour layers, or index layers with differing palettes, forces
        // true colour.
        if (!all_indexed || !palette_shared(w)) {
            k.force_true_colour = true;
        } else {
            k.shared_palette = true;
            // With a shared palette and differing sizes, layer 0's table must already hold an
            // index with alpha 0; otherwise one extra index is added when the palette has room
            // (255 entries or fewer), else true colour is forced.
            if (k.sizes_differ) {
                // Areas outside a smaller layer need a transparent index.
                const int n = zelDIBPaletteCount(first.image);
                bool has_clear = false;
                for (int c = 0; c < n && first.alpha; ++c)
                    has_clear = has_clear || table_alpha(first.alpha, c) == 0;
                if (!has_clear) {
                    if (n <= 255)
                        k.extra_transparent_index = true;
                    else
                        k.force_true_colour = true;
                }
            }
        }
    }
    // Alpha is also written when any layer shows transparency of its own.
    for (int i = 0; i < w.frames; ++i)
        k.write_alpha = k.write_alpha || shows_transparency(w.layers[static_cast<size_t>(i)]);
}

void apngw_find_tp_colour(ApngEncode& w) {
    w.tp = ApngTransparentColour{};
    // A key colour is needed only for frame differences, which apply from the second frame on.
    if (!w.params->frame_differences || w.frames <= 1)
        return;
    std::vector<uint64_t> seen;
    try {
        // 2^18 words of 64 bits give one bit for each of the 2^24 colours, 2 MiB; when that memory
        // is missing no key is found and true-colour frames are not filled.
        seen.assign(size_t{1} << 18, 0); // one bit per 24-bit colour
    } catch (const std::bad_alloc&) {
        return;
    }
    const auto mark = [&](uint32_t key) { seen[key >> 6] |= uint64_t{1} << (key & 63); };
    const auto marked = [&](uint32_t key) { return (seen[key >> 6] >> (key & 63)) & 1u; };
    // Marks every colour a frame shows with non-zero alpha, keyed 0xRRGGBB; index images mark
    // their visible palette entries, used or not.
    for (int i = 0; i < w.frames; ++i) {
        const ZELLAYER& layer = w.layers[static_cast<size_t>(i)];
        if (is_indexed(layer.image)) {
            const int n = zelDIBPaletteCount(layer.image);
            for (int c = 0; c < n; ++c) {
                const RGBQUAD& q = palette(layer.image)[c];
                if (table_alpha(layer.alpha, c) != 0)
                    mark(uint32_t{q.rgbRed} << 16 | uint32_t{q.rgbGreen} << 8 | q.rgbBlue);
            }
            continue;
        }
        for (int y = 0; y < height_of(layer.image); ++y) {
            const uint8_t* p = row(layer.image, y);
            const uint8_t* a = layer.alpha ? row(layer.alpha, y) : nullptr;
            for (int x = 0; x < width_of(layer.image); ++x, p += 3) {
                if (!a || a[x] != 0)
                    mark(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
            }
        }
    }
    const auto take = [&](uint32_t key) {
        w.tp.found = true;
        w.tp.red = static_cast<uint8_t>(key >> 16);
        w.tp.green = static_cast<uint8_t>(key >> 8);
        w.tp.blue = static_cast<uint8_t>(key);
    };
    // Greys are tried first: g * 0x010101 gives black for 0, then 0x010101, 0x020202 and so on.
    for (uint32_t g = 0; g < 256; ++g) {
        if (!marked(g * 0x010101u)) {
            take(g * 0x010101u);
            return;
        }
    }
    // Otherwise the lowest unused 24-bit value; when all 2^24 colours are shown, found stays
    // false.
    for (uint32_t key = 0; key < (1u << 24); ++key) {
        if (!marked(key)) {
            take(key);
            return;
        }
    }
}

// Both handles are emptied first and again on any failure, so a false answer never leaves one
// image without the other. A palette is allocated only for 8 bits or fewer.
bool apngw_alloc_dib_image(DibHandle& image, DibHandle& alpha, bool with_alpha, int width, int height,
                           int bits, int colours) {
    image.reset();
    alpha.reset();
    if (width <= 0 || height <= 0)
        return false;
    image.reset(zelDIBAlloc(width, height, static_cast<unsigned>(bits),
                            bits <= 8 ? static_cast<unsigned>(colours) : 0));
    if (image && with_alpha)
        alpha.reset(zelDIBAllocAlpha(width, height, static_cast<unsigned>(bits)));
    if (!image || (with_alpha && !alpha)) {
        image.reset();
        alpha.reset();
        return false;
    }
    return true;
}

void apngw_alloc_work_dib(ApngEncode& w) {
    // The canvas is 8-bit with the shared palette's canvas_colours entries unless true colour was
    // forced, else 24-bit, and always has an alpha image.
    const bool indexed = w.kinds.shared_palette && !w.kinds.force_true_colour;
    if (!apngw_alloc_dib_image(w.canvas, w.canvas_alpha, true, w.canvas_width, w.canvas_height,
                               indexed ? 8 : 24, w.canvas_colours))
        error_abort(ZELERR_MEMORY);
}

// Prefers a black entry with alpha 0, then the lowest index 0..255 with alpha 0, where indexes
// past the alpha table read as 0. Example: a 16-entry table that is all opaque yields 16, kept for
// entries = 20 and refused (-1) for entries = 16.
int apngw_get_best_tp_pal(const BITMAPINFO* image, const BITMAPINFO* alpha, int entries) {
    if (!image || !alpha || !is_indexed(image))
        return -1;
    const int n = zelDIBPaletteCount(image);
    int best = -1;
    for (int k = 0; k < n && best < 0; ++k) {
        const RGBQUAD& q = palette(image)[k];
        if (q.rgbRed == 0 && q.rgbGreen == 0 && q.rgbBlue == 0 && table_alpha(alpha, k) == 0)
            best = k;
    }
    for (int k = 0; k < 256 && best < 0; ++k) {
        if (table_alpha(alpha, k) == 0)
            best = k;
    }
    // An index past the written palette would show as no colour at all.
    return best < entries ? best : -1;
}

bool apngw_copy_layer_image(ApngEncode& /*work*/, BITMAPINFO* frame, BITMAPINFO* frame_alpha,
                            const BITMAPINFO* layer, const BITMAPINFO* layer_alpha) {
    // Refuses a frame with fewer bits than the layer, and an alpha image of more than 8 bits; only
    // the shared top-left area is copied.
    if (frame->bmiHeader.biBitCount < layer->bmiHeader.biBitCount ||
        (layer_alpha && layer_alpha->bmiHeader.biBitCount > 8))
        return false;
    const int width = std::min(width_of(frame), width_of(layer));
    const int height = std::min(height_of(frame), height_of(layer));
    const bool layer_indexed = is_indexed(layer);
    if (!is_indexed(frame)) {
        const BITMAPINFO* pixel_alpha = layer_alpha && !layer_indexed ? layer_alpha : nullptr;
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = row(layer, y);
            const uint8_t* src_alpha = pixel_alpha ? row(pixel_alpha, y) : nullptr;
            uint8_t* dst = row(frame, y);
            uint8_t* dst_alpha = frame_alpha ? row(frame_alpha, y) : nullptr;
            for (int x = 0; x < width; ++x) {
                const Source s = source_pixel(layer, layer_alpha, src, src_alpha, x);
                // Where the frame has alpha, a fully transparent pixel also gets colour 0.
                const bool clear = dst_alpha && s.alpha == 0;
                for (int c = 0; c < 3; ++c)
                    dst[3 * x + c] = clear ? 0 : s.bgr[c];
                if (dst_alpha)
                    dst_alpha[x] = s.alpha;
            }
        }
        return true;
    }
    // An index frame takes only index layers.
    if (!layer_indexed)
        return false;
    const int entries = zelDIBPaletteCount(frame);
    // A smaller layer leaves part of the frame uncovered, so the whole frame is first filled with
    // a transparent index when one exists within the frame's palette.
    if (width_of(frame) != width_of(layer) || height_of(frame) != height_of(layer)) {
        const int t = apngw_get_best_tp_pal(layer, layer_alpha, entries);
        if (t >= 0) {
            for (int y = 0; y < height_of(frame); ++y)
                std::memset(row(frame, y), t, static_cast<size_t>(width_of(frame)));
        }
    }
    for (int y = 0; y < height; ++y)
        std::memcpy(row(frame, y), row(layer, y), static_cast<size_t>(width));
    // The palette is copied up to the smaller of the two counts; the frame's alpha table is
    // rebuilt from the layer's, with 0 for entries past the layer's table and 255 throughout when
    // the layer has none.
    if (frame_alpha) {
        RGBQUAD* pal = zelDIBPalette(frame);
        const int n = std::min(entries, zelDIBPaletteCount(layer));
        std::copy(palette(layer), palette(layer) + n, pal);
        RGBQUAD* table = zelDIBPalette(frame_alpha);
        const int table_n = zelDIBPaletteCount(frame_alpha);
        for (int k = 0; k < table_n; ++k) {
            const uint8_t a = table_alpha(layer_alpha, k);
            table[k] = RGBQUAD{a, a, a, 0};
        }
    }
    return true;
}

bool apngw_prepare_frame(ApngEncode& w, int i, DibHandle& frame, DibHandle& frame_alpha) {
    // The frame must have the canvas's bit depth for comparing and blending.
    if (frame->bmiHeader.biBitCount != w.canvas->bmiHeader.biBitCount)
        return false;
    w.file_holds_frame = false;
    ApngFrameRect& rec = w.frame_table[static_cast<size_t>(i)];
    // Starts from the whole frame at the origin, replacing the canvas; the first frame and runs
    // without frame differences keep that.
    rec = ApngFrameRect{width_of(frame.get()), height_of(frame.get()), 0, 0, 0, 0};
    if (w.params->frame_differences && i > 0) {
        Rect r;
        if (apngw_get_diff_rect(w, frame.get(), frame_alpha.get(), r))
            apngw_crop_frame(w, i, frame, frame_alpha, r);
        // The cut frame is written to its temporary file and its size is the bar to beat; a failed
        // write or size query gives the maximum.
        uint64_t best = std::numeric_limits<uint64_t>::max();
        if (!apngw_save_png_temp(w, i, frame.get(), frame_alpha.get(), false) ||
            !get_filesize(w.frame_names[i], best))
            best = std::numeric_limits<uint64_t>::max();
        bool file_is_frame = best != std::numeric_limits<uint64_t>::max();
        if (w.params->transparent_fill) {
            // Index frames try one level, true-colour frames five, each on a duplicate so the
            // frame itself stays untouched until a level wins by a strictly smaller file.
            const int levels = is_indexed(frame.get()) ? 1 : 5;
            int best_level = 0;
            int last_written = 0;
            for (int level = 1; level <= levels; ++level) {
                DibHandle scratch(zelDIBDuplicate(frame.get()));
                DibHandle scratch_alpha(frame_alpha ? zelDIBDuplicate(frame_alpha.get()) : nullptr);
                if (!scratch || (frame_alpha && !scratch_alpha))
                    break; // no room to try: the frame stays as it is
                if (!apngw_check_frame_diff(w, i, scratch.get(), scratch_alpha.get(), level))
                    continue;
                uint64_t size = 0;
                const bool written = apngw_save_png_temp(w, i, scratch.get(), scratch_alpha.get(), false);
                last_written = level;
                if (written && get_filesize(w.frame_names[i], size) && size < best) {
                    best = size;
                    best_level = level;
                }
            }
            // The winning level is applied again to the real frame, against the same canvas, and
            // the frame then blends over it.
            if (best_level > 0 && apngw_check_frame_diff(w, i, frame.get(), frame_alpha.get(), best_level))
                rec.blend = 1;
            // The temporary file keeps the last level written, so it holds the final frame only
            // when that level was the winner.
            if (last_written != 0)
                file_is_frame = best_level == last_written && rec.blend == 1;
        }
        w.file_holds_frame = file_is_frame;
    }
    return apngw_blend(w, i, frame.get(), frame_alpha.get(), rec.blend == 1);
}

} // namespace zel

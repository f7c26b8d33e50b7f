// The animated GIF writer: every layer of the encoder's layer callback as a frame of one GIF89a file that
// loops forever. Frames are 8-bit images of the first layer's size; the first layer's palette is the global
// colour table and a frame whose palette differs from it carries a local one. On request every frame after
// the first is replaced by what the frame optimiser makes of it (gifa_optimizer.h), drawn over the frame
// before it (disposal 1): it leaves out only pixels that show what the frame before shows, transparency
// included. The image data comes from the GIF writer's LZW coder.
#include "gifa_optimizer.h"

#include "../gif/gif_blocks.h"
#include "../gif/lzw_encoder.h"
#include "imagecodec/encoder/encoder_formats.h"

#include <algorithm>
#include <array>

namespace zel {

namespace {

constexpr int kMaxFrames = 256;
constexpr int kMaxGifSide = 65535; // the format's 16-bit sizes
constexpr int kDefaultDelay = 100;
constexpr int kMinDelay = 6;

// The writer's parameters: plain data in the encoder's work block, made at set-up.
struct ZELENC_GIFA {
    gif::Comment comment;                    // 803
    bool interlace;                          // 801
    std::array<int, kMaxFrames> transparent; // 802: index per frame, -1 none
    std::array<int, kMaxFrames> delay;       // 805: hundredths of a second
    int frame_limit;                         // 804: 0 means 256
    int optimisation;                        // 806: 0 off, 1 rectangle, 2 rectangle and transparency
};

ZELENC_GIFA* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_GIFA*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

// Asks the layer callback for every frame; every one must be an 8-bit image of the first layer's size.
int collect_layers(ZELENCODER_IMPL* e, const ZELENC_GIFA& rec, std::array<ZELLAYER, kMaxFrames>& layers,
                   int& most_colours) {
    const int limit = rec.frame_limit == 0 ? kMaxFrames : rec.frame_limit;
    for (int i = 0; i < limit; ++i) {
        ZELLAYER& layer = layers[static_cast<size_t>(i)];
        const int rc = ask_layer(e, layer, static_cast<unsigned>(i));
        if (rc == ZELERR_NOLAYER)
            return i;
        if (rc != 0 || !layer.image || !layer_usable(layer) || layer.image->bmiHeader.biBitCount != 8 ||
            layer.image->bmiHeader.biWidth != e->width || layer.image->bmiHeader.biHeight != e->height)
            error_abort(ZELERR_MALFORMED);
        most_colours = std::max(most_colours, zelDIBPaletteCount(layer.image));
    }
    return limit;
}

void WriteHeader(ZELENCODER_IMPL* e, const ZELENC_GIFA& rec, int table_bits) {
    gif::put_head(e, table_bits, rec.comment);
    static const uint8_t looping[] = {
        0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
        'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00}; // loop count 0: forever
    put_write(e, looping, sizeof looping);
}

void WriteGraphicControl(ZELENCODER_IMPL* e, bool sub_rectangle, int delay, int transparent) {
    put_byte(e, 0x21);
    put_byte(e, 0xF9);
    put_byte(e, 0x04);
    put_byte(e, (sub_rectangle ? 0x04 : 0x00) | (transparent >= 0 ? 0x01 : 0x00));
    put_word(e, static_cast<unsigned short>(delay));
    put_byte(e, transparent >= 0 ? transparent : 0);
    put_byte(e, 0);
}

// The indexes that let the frame beneath show through: the coder writes an index modulo its code range, and
// readers compare what it wrote with the frame's transparent index.
gifa::SeeThrough see_through(int transparent, int table_bits) {
    gifa::SeeThrough clear{};
    const unsigned mask = (1u << gif::lzw_min_code_size(table_bits)) - 1;
    for (unsigned v = 0; transparent >= 0 && v < clear.size(); ++v)
        clear[v] = (v & mask) == static_cast<unsigned>(transparent);
    return clear;
}

// The bits of the frame's local colour table, or 0 when its palette is the global one.
int local_table_bits(ZELENCODER_IMPL* e, const BITMAPINFO* image, int index) {
    if (index == 0)
        return 0;
    const int n = zelDIBPaletteCount(image);
    const RGBQUAD* pal = zelDIBPalette(const_cast<BITMAPINFO*>(image));
    for (int k = 0; k < n; ++k) {
        const PaletteEntry& g = e->palette[static_cast<size_t>(k)];
        if (pal[k].rgbRed != g.red || pal[k].rgbGreen != g.green || pal[k].rgbBlue != g.blue)
            return gif::table_bits(n);
    }
    return 0;
}

void WriteImageDescriptor(ZELENCODER_IMPL* e, const BITMAPINFO* image, const ZELRECT& rect, bool interlace,
                          int local_bits) {
    put_byte(e, 0x2C);
    put_word(e, static_cast<unsigned short>(rect.left));
    put_word(e, static_cast<unsigned short>(rect.top));
    put_word(e, static_cast<unsigned short>(rect.right - rect.left));
    put_word(e, static_cast<unsigned short>(rect.bottom - rect.top));
    put_byte(e, (interlace ? 0x40 : 0x00) | (local_bits > 0 ? 0x80 | (local_bits - 1) : 0x00));
    if (local_bits == 0)
        return;
    const int n = zelDIBPaletteCount(image);
    const RGBQUAD* pal = zelDIBPalette(const_cast<BITMAPINFO*>(image));
    for (int k = 0; k < (1 << local_bits); ++k) {
        const RGBQUAD q = k < n ? pal[k] : RGBQUAD{0, 0, 0, 0};
        put_byte(e, q.rgbRed);
        put_byte(e, q.rgbGreen);
        put_byte(e, q.rgbBlue);
    }
}

void encode(ZELENCODER_IMPL* e, const ZELENC_GIFA& rec) {
    if (e->width > kMaxGifSide || e->height > kMaxGifSide)
        error_abort(ZELERR_UNSUPPORTED);
    auto layers = std::make_unique<std::array<ZELLAYER, kMaxFrames>>();
    int most_colours = 0;
    const int frames = collect_layers(e, rec, *layers, most_colours);
    const bool interlace = rec.interlace && frames <= 1;
    const int table_bits = gif::table_bits(most_colours);

    WriteHeader(e, rec, table_bits);
    const ZELRECT whole{0, 0, e->width, e->height};
    gifa::SeeThrough clear_before{};
    for (int j = 0; j < frames; ++j) {
        BITMAPINFO* image = (*layers)[static_cast<size_t>(j)].image;
        const int transparent = rec.transparent[static_cast<size_t>(j)];
        const gifa::SeeThrough clear = see_through(transparent, table_bits);
        // The optimiser's frame keeps the layer's palette, so it takes the same colour table.
        const int local_bits = local_table_bits(e, image, j);
        // Unchanged pixels become the transparent index only when the frame's colour table holds it: the
        // coder would fold a larger index into a visible colour of the table.
        const int marker = transparent < (1 << (local_bits > 0 ? local_bits : table_bits)) ? transparent : -1;
        DibHandle optimised;
        ZELRECT rect = whole;
        if (rec.optimisation != 0 && j > 0) {
            const BITMAPINFO* before = (*layers)[static_cast<size_t>(j - 1)].image;
            DibHandle compared;
            if (gifa::comparable_previous(before, clear_before, image, clear, compared))
                gifa::zelenc_gifa_optimize(compared ? compared.get() : before, image, marker, optimised, rect,
                                           rec.optimisation);
        }
        clear_before = clear;
        if (!optimised)
            rect = whole;
        BITMAPINFO* written = optimised ? optimised.get() : image;
        WriteGraphicControl(e, optimised != nullptr, rec.delay[static_cast<size_t>(j)], transparent);
        WriteImageDescriptor(e, written, rect, interlace, local_bits);
        gif::gif_lzw_encode(e, written, table_bits, interlace);
        do_progress(e->progress, static_cast<unsigned>(j + 1), static_cast<unsigned>(frames));
    }
    put_byte(e, 0x3B);
}

} // namespace

void zel_encode_gifa(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0)
        return; // the record holds nothing to release
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_GIFA)))
            error_abort(ZELERR_MEMORY);
        ZELENC_GIFA* rec = record(e);
        rec->transparent.fill(-1);
        rec->delay.fill(kDefaultDelay);
        return;
    }
    encode(e, *record(e));
}

int zelenc_setparam_gifa(ZELENCODER_IMPL* e, unsigned type, long a, long b) {
    auto* rec = static_cast<ZELENC_GIFA*>(e->work);
    if (e->format.id != ZELFMT_ANIMATED_GIF || e->format.encode != zel_encode_gifa || !rec)
        return ZELERR_PARAM;
    const bool frame_index = a >= 0 && a < kMaxFrames;
    switch (type) {
    case ZELENCPARAM_GIFA_INTERLACE:
        rec->interlace = a != 0;
        break;
    case ZELENCPARAM_GIFA_TRANSPARENT:
        if (!frame_index || b < -1 || b > 255)
            return ZELERR_BADARG;
        rec->transparent[static_cast<size_t>(a)] = static_cast<int>(b);
        break;
    case ZELENCPARAM_GIFA_COMMENT:
        gif::store_comment(rec->comment, a);
        break;
    case ZELENCPARAM_GIFA_FRAME_LIMIT:
        if (!frame_index)
            return ZELERR_BADARG;
        rec->frame_limit = static_cast<int>(a);
        break;
    case ZELENCPARAM_GIFA_DELAY:
        if (!frame_index || b > 65535)
            return ZELERR_BADARG;
        rec->delay[static_cast<size_t>(a)] = static_cast<int>(std::max<long>(b, kMinDelay));
        break;
    case ZELENCPARAM_GIFA_OPTIMISE:
        if (a < 0 || a > 2)
            return ZELERR_BADARG;
        rec->optimisation = static_cast<int>(a);
        break;
    default:
        return ZELERR_PARAM;
    }
    return ZELERR_SUCCESS;
}

} // namespace zel

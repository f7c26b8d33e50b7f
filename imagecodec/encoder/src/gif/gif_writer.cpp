// The single-image GIF writer: one 8-bit layer as a GIF89a file with a global colour table, an optional
// comment, an optional transparent index and optionally interlaced rows.
#include "gif_blocks.h"
#include "imagecodec/encoder/encoder_formats.h"
#include "lzw_encoder.h"

namespace zel {

namespace {

constexpr int kMaxGifSide = 65535; // the format's 16-bit sizes

// The writer's work record (plain data in zelMemAlloc memory; it holds nothing that needs releasing: the
// LZW table lives only during an encode).
struct ZELENC_GIF {
    gif::Comment comment; // 305
    bool interlace;       // 301
    bool transparent;     // 302
    int transparent_index;
};

ZELENC_GIF* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_GIF*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

void encode(ZELENCODER_IMPL* e, const ZELENC_GIF& rec) {
    if (e->bit_count != 8)
        error_abort(ZELERR_MALFORMED);
    if (e->width > kMaxGifSide || e->height > kMaxGifSide)
        error_abort(ZELERR_UNSUPPORTED);
    const int bits = gif::table_bits(e->colours);
    gif::put_head(e, bits, rec.comment);
    if (rec.transparent) {
        const uint8_t control[] = {
            0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<uint8_t>(rec.transparent_index), 0x00};
        put_write(e, control, sizeof control);
    }
    put_byte(e, 0x2C);
    put_word(e, 0);
    put_word(e, 0);
    put_word(e, static_cast<unsigned short>(e->width));
    put_word(e, static_cast<unsigned short>(e->height));
    put_byte(e, rec.interlace ? 0x40 : 0x00);
    gif::gif_lzw_encode(e, e->image, bits, rec.interlace);
    put_byte(e, 0x3B);
}

} // namespace

void zel_encode_gif(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0)
        return;
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_GIF)))
            error_abort(ZELERR_MEMORY);
        return;
    }
    encode(e, *record(e));
}

int zelenc_setparam_gif(ZELENCODER_IMPL* e, unsigned type, long a, long b) {
    auto* rec = static_cast<ZELENC_GIF*>(e->work);
    if (e->format.id != ZELFMT_GIF || e->format.encode != zel_encode_gif || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_GIF_INTERLACE:
        rec->interlace = a != 0;
        return ZELERR_SUCCESS;
    case ZELENCPARAM_GIF_TRANSPARENT:
        if (a == 0) {
            rec->transparent = false;
            rec->transparent_index = 0;
            return ZELERR_SUCCESS;
        }
        // The flag is on even when the index is refused: the index given earlier stays.
        rec->transparent = true;
        if (b < 0 || b > 255)
            return ZELERR_BADARG;
        rec->transparent_index = static_cast<int>(b);
        return ZELERR_SUCCESS;
    case ZELENCPARAM_GIF_COMMENT:
        gif::store_comment(rec->comment, a);
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

// The buffered writer and row access of the format writers.
#include "imagecodec/encoder/encoder_impl.h"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {

// Hands the buffered bytes to the write callback; false when it refuses or writes less.
bool drain(ZELENCODER_IMPL* e) {
    // The count is cleared before the callback runs, so the buffer is empty afterwards whether or
    // not the write succeeded; an empty buffer succeeds without calling the callback.
    const unsigned n = e->buffered;
    e->buffered = 0;
    if (n == 0)
        return true;
    unsigned written = 0;
    return e->write && e->write(e->stream, e->write_buffer.data(), n, &written) && written == n;
}

// Aborts with ZELERR_INVALID for a missing image or a row outside 0 to biHeight - 1.
uint8_t* row_of(BITMAPINFO* image, int y) {
    if (!image || y < 0 || y >= image->bmiHeader.biHeight)
        error_abort(ZELERR_INVALID);
    return img_y_adr(image, static_cast<unsigned>(y));
}

} // namespace

void flush_writer(ZELENCODER_IMPL* e) {
    if (!drain(e))
        error_abort(ZELERR_WRITE);
}

void put_word(ZELENCODER_IMPL* e, unsigned short value) {
    if (e->big_endian) {
        // Big-endian 0x1234 goes out as 0x12 then 0x34; little-endian the reverse.
        put_byte(e, value >> 8);
        put_byte(e, value & 0xFF);
    } else {
        put_byte(e, value & 0xFF);
        put_byte(e, value >> 8);
    }
}

void put_long(ZELENCODER_IMPL* e, unsigned value) {
    const auto low = static_cast<unsigned short>(value & 0xFFFF);
    const auto high = static_cast<unsigned short>(value >> 16);
    // The halves follow the same order: 0x12345678 is 12 34 56 78 big-endian and 78 56 34 12
    // little-endian.
    put_word(e, e->big_endian ? high : low);
    put_word(e, e->big_endian ? low : high);
}

void put_write(ZELENCODER_IMPL* e, const void* data, int n) {
    if (n < 0)
        error_abort(ZELERR_MALFORMED);
    const auto* in = static_cast<const uint8_t*>(data);
    auto left = static_cast<unsigned>(n);
    while (left > 0) {
        // Each pass copies at most the free space left in the buffer and flushes once it is full,
        // so write_pos counts bytes taken, some of which may still be buffered.
        const unsigned k = std::min(left, kWriteBufferSize - e->buffered);
        std::memcpy(e->write_buffer.data() + e->buffered, in, k);
        e->buffered += k;
        e->write_pos += k;
        in += k;
        left -= k;
        if (e->buffered == kWriteBufferSize)
            flush_writer(e);
    }
}

void put_rgb(ZELENCODER_IMPL* e, int count, bool bgr, int alpha_mode) {
    // At most 256 entries are written; alpha_mode 1 adds a zero byte per entry, and 2 or more adds
    // the entry's alpha or default_alpha.
    const int n = std::min(count, 256);
    for (int i = 0; i < n; ++i) {
        const PaletteEntry& p = e->palette[static_cast<size_t>(i)];
        put_byte(e, bgr ? p.blue : p.red);
        put_byte(e, p.green);
        put_byte(e, bgr ? p.red : p.blue);
        if (alpha_mode == 1)
            put_byte(e, 0);
        else if (alpha_mode >= 2)
            put_byte(e, e->has_alpha ? e->alpha_table[static_cast<size_t>(i)] : e->default_alpha);
    }
}

void set_byte_order(ZELENCODER_IMPL* e, bool big_endian) {
    e->big_endian = big_endian;
}

bool wr_close(ZELENCODER_IMPL* e) {
    const bool ok = drain(e);
    e->write_pos = 0;
    return ok;
}

unsigned wrpos_get(ZELENCODER_IMPL* e) {
    return e->write_pos;
}

void wrpos_set(ZELENCODER_IMPL* e, unsigned position) {
    // Flushing first puts the buffered bytes at the old position before the stream moves.
    flush_writer(e);
    e->write_pos = position;
    if (!e->setpos || !e->setpos(e->stream, position))
        error_abort(ZELERR_WRITE);
}

uint8_t* y_adr(ZELENCODER_IMPL* e, int y) {
    return row_of(e->image, y);
}

uint8_t* alpha_y_adr(ZELENCODER_IMPL* e, int y) {
    // A null row tells callers the layer has no per-pixel alpha.
    if (!e->has_alpha || !e->alpha_image)
        return nullptr;
    return row_of(e->alpha_image, y);
}

} // namespace zel

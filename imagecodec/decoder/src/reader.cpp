// Stream, image-declaration and line helpers of the format readers.
#include "imagecodec/decoder/decoder_impl.h"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {

// Fills the buffer from the stream; false when the stream delivered nothing.
bool refill(ZELDECODER_IMPL* d) {
    // A short read marks the end so no further callback is made. The min keeps a callback that
    // reports more than it was given from overrunning the buffer. The result is false only when
    // zero bytes arrived.
    unsigned got = 0;
    if (!d->read || !d->read(d->stream, d->read_buffer.data(), kReadBufferSize, &got))
        error_abort(ZELERR_TRUNCATED);
    got = std::min(got, kReadBufferSize);
    d->buffered = got;
    d->buffer_pos = 0;
    if (got < kReadBufferSize)
        d->end_reached = true;
    return got != 0;
}

int end_of_data(ZELDECODER_IMPL* d) {
    // With eof mode off, running out of data aborts. With it on, -1 goes back to the caller as the
    // end marker.
    if (!d->eof_mode)
        error_abort(ZELERR_TRUNCATED);
    return -1;
}

void check_row(int y, int rows) {
    if (y < 0 || y >= rows)
        error_abort(ZELERR_INVALID);
}

} // namespace

int get_byte_refill(ZELDECODER_IMPL* d) {
    // The stream is asked for more only when the buffer is empty and the end has not yet been
    // seen.
    if (d->buffered == 0 && (d->end_reached || !refill(d)))
        return end_of_data(d);
    return get_byte(d);
}

unsigned get_word(ZELDECODER_IMPL* d) {
    // Masking keeps a -1 end marker from spilling into the upper bits. Bytes 0x12 0x34 give 0x1234
    // big-endian and 0x3412 little-endian.
    const unsigned first = static_cast<unsigned>(get_byte(d)) & 0xFF;
    const unsigned second = static_cast<unsigned>(get_byte(d)) & 0xFF;
    return d->big_endian ? (first << 8) | second : first | (second << 8);
}

int get_long(ZELDECODER_IMPL* d) {
    const uint32_t first = get_word(d);
    const uint32_t second = get_word(d);
    // The two words are joined in the same byte order. For example, big-endian 00 01 00 02 gives
    // 0x00010002.
    return static_cast<int>(d->big_endian ? (first << 16) | second : first | (second << 16));
}

// Copies across refills and may return fewer than n bytes when the stream ends partway through.
// read_pos advances only by what was actually copied.
int get_read(ZELDECODER_IMPL* d, void* buffer, int n) {
    if (n < 0)
        error_abort(ZELERR_MALFORMED);
    if (d->buffered == 0 && d->end_reached)
        return end_of_data(d);
    auto* out = static_cast<uint8_t*>(buffer);
    int copied = 0;
    while (copied < n) {
        if (d->buffered == 0 && (d->end_reached || !refill(d)))
            break;
        const unsigned k = std::min(d->buffered, static_cast<unsigned>(n - copied));
        std::memcpy(out + copied, d->read_buffer.data() + d->buffer_pos, k);
        d->buffer_pos += k;
        d->buffered -= k;
        copied += static_cast<int>(k);
    }
    // Nothing at all for a non-empty request is treated as end of data, not as a zero-length
    // success.
    if (copied == 0 && n > 0)
        return end_of_data(d);
    d->read_pos += static_cast<unsigned>(copied);
    return copied;
}

void set_byte_order(ZELDECODER_IMPL* d, bool big_endian) {
    d->big_endian = big_endian;
}

void set_eof_mode(ZELDECODER_IMPL* d, bool on) {
    d->eof_mode = on;
}

bool rd_close(ZELDECODER_IMPL* d) {
    d->buffered = 0;
    d->buffer_pos = 0;
    return true;
}

unsigned rdpos_get(ZELDECODER_IMPL* d) {
    return d->read_pos;
}

unsigned rdfsize_get(ZELDECODER_IMPL* d) {
    return d->stream_size;
}

void rdpos_set(ZELDECODER_IMPL* d, unsigned position) {
    // A forward move that stays within the buffered bytes is served from the buffer. For example,
    // with read_pos at 100 and 50 bytes buffered, position 130 just consumes 30 bytes.
    if (position >= d->read_pos && position - d->read_pos <= d->buffered) {
        const unsigned skip = position - d->read_pos;
        d->buffer_pos += skip;
        d->buffered -= skip;
        d->read_pos = position;
        return;
    }
    d->end_reached = false;
    d->buffered = 0;
    d->buffer_pos = 0;
    // The sum is taken in 64 bits so that base plus position beyond 32 bits aborts instead of
    // wrapping.
    const uint64_t target = uint64_t{d->base} + position;
    if (target > UINT32_MAX || !d->setpos || !d->setpos(d->stream, static_cast<unsigned>(target)))
        error_abort(ZELERR_MALFORMED);
    d->read_pos = position;
}

// Makes base the stream's new position 0 and clears eof mode. A reader that needs eof mode must
// set it again after calling this.
void rdpos_set_skip(ZELDECODER_IMPL* d, int base) {
    if (base < 0)
        error_abort(ZELERR_MALFORMED);
    d->base = static_cast<unsigned>(base);
    d->read_pos = 0;
    d->buffered = 0;
    d->buffer_pos = 0;
    d->end_reached = false;
    d->eof_mode = false;
    if (!d->setpos || !d->setpos(d->stream, d->base))
        error_abort(ZELERR_MALFORMED);
}

void set_size(ZELDECODER_IMPL* d, int width, int height, int bits, int colours) {
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide || bits < 1 || bits > 48 ||
        colours < 0)
        error_abort(ZELERR_INVALID);
    // The shift is done in 64 bits because bits may be up to 48. Bits 8 with 300 colours gives
    // 256, and 0 colours stays 0.
    const int count = static_cast<int>(std::min(uint64_t{1} << bits, static_cast<uint64_t>(colours)));
    // When the size is fixed, nothing is stored. The new facts are only checked so that they do
    // not exceed what was allocated.
    if (d->size_fixed) {
        // The images were allocated from the probe's facts; the decode must not outgrow them.
        if (width > d->width || height > d->height || bits > d->bit_count || count > d->colours)
            error_abort(ZELERR_INVALID);
        return;
    }
    d->width = width;
    d->height = height;
    d->bit_count = bits;
    d->colours = count;
}

void set_alpha(ZELDECODER_IMPL* d, int kind) {
    d->has_alpha = true;
    d->alpha_kind = kind;
}

void reset_alpha(ZELDECODER_IMPL* d) {
    d->has_alpha = false;
    d->alpha_kind = 0;
}

void init_rgb(ZELDECODER_IMPL* d, int bits) {
    // Builds a grey ramp over the first n entries and leaves the rest black. For example, bits 2
    // gives 0, 85, 170, 255. Bits outside 1..8 give the full 256-step ramp.
    const int n = (bits >= 1 && bits <= 8) ? 1 << bits : 256;
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i < n ? i * 255 / (n - 1) : 0);
        d->palette[static_cast<size_t>(i)] = PaletteEntry{grey, grey, grey};
    }
    d->alpha_table.fill(static_cast<uint8_t>(d->default_alpha));
}

void get_rgb(ZELDECODER_IMPL* d, int count, bool bgr, bool with_alpha) {
    if (count < 1)
        return;
    // At most 256 entries are read, each taking 3 bytes, or 4 with alpha. bgr reverses the first
    // three bytes, and the entries after n are cleared.
    const int n = std::min(count, 256);
    for (int i = 0; i < n; ++i) {
        const auto first = static_cast<uint8_t>(get_byte(d));
        const auto second = static_cast<uint8_t>(get_byte(d));
        const auto third = static_cast<uint8_t>(get_byte(d));
        d->palette[static_cast<size_t>(i)] =
            bgr ? PaletteEntry{third, second, first} : PaletteEntry{first, second, third};
        if (with_alpha)
            d->alpha_table[static_cast<size_t>(i)] = static_cast<uint8_t>(get_byte(d));
    }
    for (int i = n; i < 256; ++i)
        d->palette[static_cast<size_t>(i)] = PaletteEntry{0, 0, 0};
}

int vcheck(int min, int value, int max) {
    if (value < min || value > max)
        error_abort(ZELERR_INVALID);
    return value;
}

uint8_t* y_adr(ZELDECODER_IMPL* d, int y) {
    if (!d->image)
        error_abort(ZELERR_INVALID);
    check_row(y, d->image->bmiHeader.biHeight);
    return img_y_adr(d->image.get(), static_cast<unsigned>(y));
}

uint8_t* alpha_y_adr(ZELDECODER_IMPL* d, int y) {
    if (!d->has_alpha || !d->alpha_image)
        return nullptr;
    // Bounded by the alpha image itself: for an index image that is the 16-row table.
    check_row(y, d->alpha_image->bmiHeader.biHeight);
    return img_y_adr(d->alpha_image.get(), static_cast<unsigned>(y));
}

void put_line(ZELDECODER_IMPL* d, int y) {
    uint8_t* row = y_adr(d, y);
    if (!d->line)
        error_abort(ZELERR_INVALID);
    std::memcpy(row, d->line, static_cast<size_t>(img_linesize(d->image.get())));
}

void put_bgra_row(ZELDECODER_IMPL* d, int y, const uint8_t* bgra, int width) {
    // For each pixel, the fourth byte goes to the alpha row only when one exists. For example, 3
    // pixels read 12 bytes and write 9 colour bytes.
    if (width < 0 || width > d->width)
        error_abort(ZELERR_INVALID);
    uint8_t* colour = y_adr(d, y);
    uint8_t* alpha = alpha_y_adr(d, y);
    for (int x = 0; x < width; ++x, bgra += 4, colour += 3) {
        colour[0] = bgra[0];
        colour[1] = bgra[1];
        colour[2] = bgra[2];
        if (alpha)
            alpha[x] = bgra[3];
    }
}

void put_nbyte(ZELDECODER_IMPL* d, int x, int n, int value) {
    // The sum is done in 64 bits so that a large x plus n cannot wrap past the width check.
    if (!d->line || x < 0 || n < 0 || int64_t{x} + n > d->width)
        error_abort(ZELERR_INVALID);
    std::memset(d->line + x, value, static_cast<size_t>(n));
}

void ext4_buf(ZELDECODER_IMPL* d, const uint8_t* packed) {
    if (!d->line)
        error_abort(ZELERR_INVALID);
    for (int x = 0; x < d->width; ++x) {
        // The high nibble comes first, so byte 0xAB gives line[x]=0xA and line[x+1]=0xB.
        const uint8_t byte = packed[x / 2];
        d->line[x] = (x & 1) ? byte & 0x0F : byte >> 4;
    }
}

void widen_palette(ZELDECODER_IMPL* d, int count) {
    if (!d->image || d->image->bmiHeader.biBitCount != 8)
        error_abort(ZELERR_INVALID);
    // The new DIB takes over the old pixel bits. image_bits must be repointed because the old DIB
    // is released by the move.
    count = std::clamp(count, 2, 256);
    if (count <= zelDIBPaletteCount(d->image.get()))
        return;
    DibHandle wider(zelDIBAlloc(d->width, d->height, 8, static_cast<unsigned>(count)));
    if (!wider)
        error_abort(ZELERR_MEMORY);
    std::memcpy(zelDIBBits(wider.get()), d->image_bits, d->image->bmiHeader.biSizeImage);
    d->image = std::move(wider);
    d->image_bits = zelDIBBits(d->image.get());
    d->colours = count;
}

int highest_index(BITMAPINFO* image) {
    DibLayout l;
    if (!dib_layout(image, l) || l.bit_count != 8)
        return 0;
    int highest = 0;
    // Scanning stops once 255 is found, since no index can be higher. A non-8-bit image yields 0.
    for (int y = 0; y < l.height && highest < 255; ++y) {
        const uint8_t* row = img_y_adr(image, static_cast<unsigned>(y));
        highest = std::max<int>(highest, *std::max_element(row, row + l.width));
    }
    return highest;
}

void cover_stray_indexes(ZELDECODER_IMPL* d) {
    const int highest = highest_index(d->image.get());
    // For example, a highest index of 20 against 16 palette entries widens the palette to 21.
    if (highest >= zelDIBPaletteCount(d->image.get()))
        widen_palette(d, highest + 1);
}

} // namespace zel

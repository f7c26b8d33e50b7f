// Internal view of the decoder for format readers: the decoder state, the format table row, and the stream,
// image, line, layer and palette helpers the readers work through. Every helper reports a failure by
// raising a ZELERR value (zel::error_abort), which the decoder interface catches.
//
// A reader is one decode function (decoder, mode) and one set-parameter function (decoder, type, a, b):
//   mode 0  probe: allocate the format's work memory (zelMemAlloc(&decoder->work, ...)) when needed, read
//           the header from position 0 and declare the image (set_size, init_rgb/get_rgb, set_alpha, ...);
//           raise on anything the format does not accept.
//   mode 1  decode: read the image from position 0 into decoder->image (y_adr, put_line, ...), report
//           progress with do_progress and deliver it (call_singleimage_layercallback, or fill the layer list
//           and call_layercallback).
//   mode -1 release: free every buffer the work memory holds. It runs after every probe and decode, also
//           after a raise, and at close; it must not raise and must tolerate running twice.
// The set-parameter function answers 0, 108 when the decoder is bound to another format or the type is not
// the format's, or 107 for a value out of range.
#pragma once

#include "imagecodec/core/image_impl.h"
#include "imagecodec/decoder/zeldecoder.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zel {

using DecodeFunction = void (*)(ZELDECODER_IMPL* decoder, int mode);
using DecoderParamFunction = int (*)(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);

inline constexpr unsigned kReadBufferSize = 32768;
inline constexpr int kMaxImageSide = 12800;

} // namespace zel

// One row of a decoder format table. `extensions`: lower-case names, each ended by a NUL, the list ended by
// an empty name (L"bmp\0dib\0").
struct ZELDEC_FORMAT {
    int id;
    const wchar_t* extensions;
    zel::DecodeFunction decode;
    zel::DecoderParamFunction setparam;
};

// One layer of a multi-layer result.
struct ZELDEC_LAYER {
    std::shared_ptr<BITMAPINFO> image;
    std::shared_ptr<BITMAPINFO> alpha;
    std::wstring name;
    std::wstring name2;
    int param1 = 0;
    int param2 = 0;
    int param3 = 0;
    int param4 = 0;
    bool invisible = false;
    int param5 = 100;
    int param6 = 0;
    int delay = 10; // hundredths of a second
};

struct ZELDECODER_IMPL {
    ZELDECODER_IMPL();
    ~ZELDECODER_IMPL();
    ZELDECODER_IMPL(const ZELDECODER_IMPL&) = delete;
    ZELDECODER_IMPL& operator=(const ZELDECODER_IMPL&) = delete;

    zel::Progress progress;
    bool initialised = false;
    std::wstring name;

    // The stream.
    void* stream = nullptr;
    ZELREADCALLBACK read = nullptr;
    ZELSETPOSCALLBACK setpos = nullptr;
    ZELCLEANUPCALLBACK cleanup = nullptr;
    bool has_stream = false;

    // The buffered reader.
    std::array<uint8_t, zel::kReadBufferSize> read_buffer{};
    unsigned buffered = 0;    // bytes left in the buffer
    unsigned buffer_pos = 0;  // position of the next byte in the buffer
    unsigned base = 0;        // stream position that counts as 0
    unsigned read_pos = 0;    // read position relative to base
    bool end_reached = false; // the last refill delivered less than a full buffer
    bool eof_mode = false;    // -1 instead of raising 105 at the end of the data
    bool big_endian = false;  // byte order of get_word and get_long
    unsigned stream_size = 0;

    // During execute.
    zel::DibHandle image;
    uint8_t* image_bits = nullptr; // first stored (bottom) row
    uint8_t* line = nullptr;       // line buffer of line_size bytes
    zel::Block work_buffer;        // alpha line buffer, then the colour line buffer

    std::array<zel::PaletteEntry, 256> palette{};

    // Image facts declared by the reader.
    int width = 1;
    int height = 1;
    int bit_count = 0;
    int colours = 0;
    int line_size = 0;
    bool size_fixed = false; // set by execute: the decode cannot grow the probed size

    // Alpha.
    bool has_alpha = false;
    int alpha_kind = 0;
    int default_alpha = 255;
    std::array<uint8_t, 256> alpha_table{}; // alpha per palette index
    zel::DibHandle alpha_image;
    uint8_t* alpha_bits = nullptr;
    uint8_t* alpha_line = nullptr;

    bool ignore_extension = false;
    std::vector<int> accepted; // format ids that may be probed; empty: all

    ZELDEC_FORMAT format{}; // the bound row
    void* work = nullptr;   // the format's work memory (zelMemAlloc)

    int layer_count = 0; // document information 5
    std::deque<ZELDEC_LAYER> layers;
    ZELLAYERCALLBACK layer_callback = nullptr;
    void* layer_user = nullptr;
    int animation_mode = 0;  // document information 6
    int animation_loops = 0; // document information 7

    std::span<const ZELDEC_FORMAT> formats; // the format table in use
};

namespace zel {

// The decoder's format table.
extern const ZELDEC_FORMAT zeldec_format_table[9];

// Replaces the format table of a decoder that is not initialised yet (tests use a table of their own).
void use_format_table(ZELDECODER_IMPL* decoder, std::span<const ZELDEC_FORMAT> table);

// Buffered reader. Positions are relative to the base offset (0 after initialisation).
int get_byte_refill(ZELDECODER_IMPL* decoder);
// The next byte, 0..255; at the end of the data -1 in end-of-data mode, else raises 105.
inline int get_byte(ZELDECODER_IMPL* d) {
    if (d->buffered == 0)
        return get_byte_refill(d);
    --d->buffered;
    ++d->read_pos;
    return d->read_buffer[d->buffer_pos++];
}
unsigned get_word(ZELDECODER_IMPL* decoder);
int get_long(ZELDECODER_IMPL* decoder);
// Copies up to n bytes; fewer only at the end of the data; -1 (end-of-data mode) or 105 when none are left.
int get_read(ZELDECODER_IMPL* decoder, void* buffer, int n);
void set_byte_order(ZELDECODER_IMPL* decoder, bool big_endian);
void set_eof_mode(ZELDECODER_IMPL* decoder, bool on);
bool rd_close(ZELDECODER_IMPL* decoder);
unsigned rdpos_get(ZELDECODER_IMPL* decoder);
unsigned rdfsize_get(ZELDECODER_IMPL* decoder);
// Moves the read position; a move inside the buffered bytes costs nothing, any other is a seek (103 when
// the stream refuses it).
void rdpos_set(ZELDECODER_IMPL* decoder, unsigned position);
// Makes `base` (a stream position) the new position 0.
void rdpos_set_skip(ZELDECODER_IMPL* decoder, int base);

// Image declaration.
void set_size(ZELDECODER_IMPL* decoder, int width, int height, int bits, int colours);
void set_alpha(ZELDECODER_IMPL* decoder, int kind);
void reset_alpha(ZELDECODER_IMPL* decoder);
void init_rgb(ZELDECODER_IMPL* decoder, int bits);
void get_rgb(ZELDECODER_IMPL* decoder, int count, bool bgr, bool with_alpha);
int vcheck(int min, int value, int max);

// Rows and lines, rows counted from the top (only during execute).
uint8_t* y_adr(ZELDECODER_IMPL* decoder, int y);
uint8_t* alpha_y_adr(ZELDECODER_IMPL* decoder, int y);
void put_line(ZELDECODER_IMPL* decoder, int y);
// Row y from `width` pixels of blue, green, red and alpha: the colour into the 24-bit image, the alpha into
// the alpha image when there is one. `width` is at most the image's.
void put_bgra_row(ZELDECODER_IMPL* decoder, int y, const uint8_t* bgra, int width);
void put_nbyte(ZELDECODER_IMPL* decoder, int x, int n, int value);
void ext4_buf(ZELDECODER_IMPL* decoder, const uint8_t* packed);
// Gives the colour image of an index-colour decode `count` palette entries (at most 256), so that indexes
// found past the declared palette address black, opaque entries instead of bytes beyond the palette.
// Does nothing when the image has that many already.
void widen_palette(ZELDECODER_IMPL* decoder, int count);
// The largest pixel value of an 8-bit image (0 for other images).
int highest_index(BITMAPINFO* image);
// Widens the palette of an index-colour decode so that every index its pixels name has an entry (formats
// whose data may name indexes past the palette).
void cover_stray_indexes(ZELDECODER_IMPL* decoder);

// Layer list.
void ilLayerAdd(ZELDECODER_IMPL* decoder);
unsigned ilGetSize(ZELDECODER_IMPL* decoder);
BITMAPINFO* ilGetBI(ZELDECODER_IMPL* decoder, unsigned index);
BITMAPINFO* ilGetBIA(ZELDECODER_IMPL* decoder, unsigned index);
// The layer takes ownership of the image; past the last layer the image is released at once.
void ilSetBI(ZELDECODER_IMPL* decoder, unsigned index, BITMAPINFO* image);
void ilSetBIA(ZELDECODER_IMPL* decoder, unsigned index, BITMAPINFO* image);
void ilSetInvisible(ZELDECODER_IMPL* decoder, unsigned index, bool shown);
void ilSetAnimeFrame(ZELDECODER_IMPL* decoder, unsigned index, int delay);
void ilSetAnimationMode(ZELDECODER_IMPL* decoder, int mode);
void ilSetAnimeLoop(ZELDECODER_IMPL* decoder, int loops);

// Delivery. Both answer 107 without a layer callback, else the callback's answer.
int call_layercallback(ZELDECODER_IMPL* decoder);
int call_singleimage_layercallback(ZELDECODER_IMPL* decoder, unsigned index);

// Palette remapping of 8-bit images (map: 256 bytes); images of other bit counts are left alone.
void RemapImage(BITMAPINFO* image, const uint8_t* map);
void RemapImageConvert(BITMAPINFO* image, const uint8_t* map);
void RemapPalette(BITMAPINFO* image, const uint8_t* map);
void RemapPaletteImage(BITMAPINFO* image, const uint8_t* map, bool palette, bool pixels);

} // namespace zel

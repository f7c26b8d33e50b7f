// Internal view of the encoder for format writers: the encoder state, the format table row and the buffered
// writer. Every helper reports a failure by raising a ZELERR value, which the encoder interface catches.
//
// A writer is one encode function (encoder, mode) and one set-parameter function (encoder, type, a, b):
//   mode 0  set-up: allocate the format's work memory (zelMemAlloc(&encoder->work, ...)) and fill the
//           parameter defaults there;
//   mode 1  encode: write the whole stream through the buffered writer from the image, palette and alpha
//           facts that execute prepared (multi-frame writers call the layer callback themselves until it
//           answers 109) and report progress with do_progress;
//   mode -1 release: free every buffer the work memory holds. It runs after set-up and encode, also after a
//           raise, and at close; it must not raise and must tolerate running twice.
// Parameters live in the work memory, which a successful execute releases: a second execute finds none
// (writers that need them raise 102).
#pragma once

#include "imagecodec/core/file_impl.h"
#include "imagecodec/core/image_impl.h"
#include "imagecodec/encoder/zelencoder.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zel {

using EncodeFunction = void (*)(ZELENCODER_IMPL* encoder, int mode);
using EncoderParamFunction = int (*)(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);

inline constexpr unsigned kWriteBufferSize = 32768;

// The comment writers put in their files unless told otherwise: the product family name, two spaces, the
// maker's web address (at most 255 characters).
inline constexpr char kDefaultComment[] = "Morvel  https://www.morvel.example/";
static_assert(sizeof(kDefaultComment) <= 256);

} // namespace zel

// One row of an encoder format table (extensions as in the decoder's table).
struct ZELENC_FORMAT {
    int id;
    const wchar_t* extensions;
    zel::EncodeFunction encode;
    zel::EncoderParamFunction setparam;
};

struct ZELENCODER_IMPL {
    explicit ZELENCODER_IMPL(int format);
    ~ZELENCODER_IMPL();
    ZELENCODER_IMPL(const ZELENCODER_IMPL&) = delete;
    ZELENCODER_IMPL& operator=(const ZELENCODER_IMPL&) = delete;

    zel::Progress progress;
    bool initialised = false;
    std::wstring name;

    // The stream.
    void* stream = nullptr;
    ZELWRITECALLBACK write = nullptr;
    ZELSETPOSCALLBACK setpos = nullptr;
    ZELCLEANUPCALLBACK cleanup = nullptr;
    bool has_stream = false;

    // The buffered writer.
    std::array<uint8_t, zel::kWriteBufferSize> write_buffer{};
    unsigned buffered = 0;   // bytes waiting in the buffer
    unsigned write_pos = 0;  // advanced by every byte, set by wrpos_set, 0 after wr_close
    bool big_endian = false; // byte order of put_word and put_long

    // During execute: the layer's images (owned by the caller) and the facts taken from them.
    BITMAPINFO* image = nullptr;
    uint8_t* image_bits = nullptr; // first stored (bottom) row
    std::array<zel::PaletteEntry, 256> palette{};
    int width = 0;
    int height = 0;
    int bit_count = 0;
    int colours = 0; // palette count of the image
    int line_size = 0;
    bool has_alpha = false;
    int default_alpha = 255;
    std::array<uint8_t, 256> alpha_table{}; // alpha per palette index
    BITMAPINFO* alpha_image = nullptr;
    uint8_t* alpha_bits = nullptr;

    int requested_id = 0;   // format id, 0: by extension
    ZELENC_FORMAT format{}; // the bound row
    void* work = nullptr;   // the format's work memory (zelMemAlloc)

    ZELLAYERCALLBACK layer_callback = nullptr;
    void* layer_user = nullptr;

    // The stream of zelEncoderInitializeFromFile: moved into place by a successful execute.
    zel::ReplacingOutput* output_file = nullptr;

    std::span<const ZELENC_FORMAT> formats; // the format table in use
};

namespace zel {

// The encoder's format table.
extern const ZELENC_FORMAT zelenc_format_table[9];

// Replaces the format table of an encoder that is not initialised yet (tests use a table of their own).
void use_format_table(ZELENCODER_IMPL* encoder, std::span<const ZELENC_FORMAT> table);

// Buffered writer: the write callback sees the bytes in blocks of kWriteBufferSize, at wrpos_set and at
// wr_close. A refused write raises 106.
void flush_writer(ZELENCODER_IMPL* encoder);
inline void put_byte(ZELENCODER_IMPL* e, int value) {
    e->write_buffer[e->buffered++] = static_cast<uint8_t>(value);
    ++e->write_pos;
    if (e->buffered == kWriteBufferSize)
        flush_writer(e);
}
void put_word(ZELENCODER_IMPL* encoder, unsigned short value);
void put_long(ZELENCODER_IMPL* encoder, unsigned value);
void put_write(ZELENCODER_IMPL* encoder, const void* data, int n);
// Palette entries: red, green, blue (blue first with bgr); alpha_mode 1 adds a 0 byte, 2 or more the entry's
// alpha (the alpha table with has-alpha, else the default alpha).
void put_rgb(ZELENCODER_IMPL* encoder, int count, bool bgr, int alpha_mode);
void set_byte_order(ZELENCODER_IMPL* encoder, bool big_endian);
// Writes what is buffered (false when the stream refuses it), empties the buffer, write position 0.
bool wr_close(ZELENCODER_IMPL* encoder);
unsigned wrpos_get(ZELENCODER_IMPL* encoder);
void wrpos_set(ZELENCODER_IMPL* encoder, unsigned position);

// Whether a layer's images can be written: an 8- or 24-bit colour image with a header this library can
// address, and an alpha image that fits it (same size for 24 bits, the 16 x 16 table for index images).
bool layer_usable(const ZELLAYER& layer);
// Asks the layer callback for layer `index` into `layer` (cleared, user data preset), as the writers of
// several frames do; answers the callback's result. An exception out of the callback raises 103.
int ask_layer(ZELENCODER_IMPL* encoder, ZELLAYER& layer, unsigned index);

// Rows of the layer's images counted from the top (only during execute).
uint8_t* y_adr(ZELENCODER_IMPL* encoder, int y);
uint8_t* alpha_y_adr(ZELENCODER_IMPL* encoder, int y);

} // namespace zel

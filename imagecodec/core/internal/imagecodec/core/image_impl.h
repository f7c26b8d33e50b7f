// Internal functions of the image codec libraries: raising and catching failures, progress, image access.
// Format modules and the decoder and encoder libraries include this; users of the library do not.
#pragma once

#include "imagecodec/core/zelcodec.h"
#include "imagecodec/core/zelimage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace zel {

// A failure inside the image libraries, raised by error_abort and caught at the interface functions.
class Error {
public:
    explicit Error(int code) noexcept : code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Raises the ZELERR value; never returns.
[[noreturn]] void error_abort(int code);

// Runs `body` and answers what it raised as a result code: 0 when nothing was raised, the ZELERR value, or
// ZELERR_MEMORY when a container ran out of memory. Interface functions wrap their work in this so that
// nothing raised leaves the library.
template <class F> int catch_abort(F&& body) noexcept {
    try {
        body();
        return ZELERR_SUCCESS;
    } catch (const Error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return ZELERR_MEMORY;
    } catch (...) {
        return ZELERR_INVALID;
    }
}

// A palette entry of the decoder and encoder states.
struct PaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// The progress record that leads the decoder and encoder states.
struct Progress {
    int last = 0; // last reported percentage
    ZELPROGRESSCALLBACK callback = nullptr;
    long user = 0;
};

// Reports done / total as a percentage when it changed (0 and 100 always); raises ZELERR_CANCELLED when the
// callback asks to stop.
void do_progress(Progress& progress, unsigned done, unsigned total);

struct DibDeleter {
    void operator()(BITMAPINFO* image) const noexcept { zelDIBFree(image); }
};
using DibHandle = std::unique_ptr<BITMAPINFO, DibDeleter>;

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};
// A zeroed block from zelalloc.
using Block = std::unique_ptr<uint8_t[], FreeDeleter>;
inline Block alloc_block(size_t n) {
    return Block(static_cast<uint8_t*>(zelalloc(n)));
}

// The addressing facts of an image, computed in 64 bits from its header.
struct DibLayout {
    int width = 0;
    int height = 0;
    int bit_count = 0;
    int palette_count = 0;
    uint64_t stride = 0;
    uint64_t bits_offset = 0; // header + palette + masks
    uint64_t size = 0;        // bits_offset + stride x height
};
// False for a null image or one whose header this library cannot address (width or height not positive,
// or a size beyond 32 bits).
bool dib_layout(const BITMAPINFO* image, DibLayout& layout);

// Width, height and bit count; 102 for a null image.
int img_x_size(const BITMAPINFO* image);
int img_y_size(const BITMAPINFO* image);
int img_c_size(const BITMAPINFO* image);
// Stride of an 8-, 24- or 32-bit image; 102 otherwise.
int img_linesize(const BITMAPINFO* image);
// Row y counted from the top; 102 when y is not inside the image.
uint8_t* img_y_adr(BITMAPINFO* image, unsigned y);
// Copies src's palette into dst's, as many entries as both have; 102 for a null image.
void img_copypal(BITMAPINFO* dst, const BITMAPINFO* src);

// A new 24-bit image from an 8-bit index image (indexes past the palette become black); null on failure.
BITMAPINFO* bmp_conv24(const BITMAPINFO* image);
// Per-pixel alpha `out` from an index image and its alpha table; does nothing unless the shapes fit.
void set_conv_alpha(BITMAPINFO* out, const BITMAPINFO* image, const BITMAPINFO* table);
// Maps every fully transparent palette index to the first one: 1 when done, -1 when there was at most one
// such index, 0 for unusable arguments.
int DIBAlphaZeroIntegrate(BITMAPINFO* image, const BITMAPINFO* table);

} // namespace zel

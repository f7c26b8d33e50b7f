// The GIF reader: every image of a GIF87a / GIF89a file becomes an 8-bit layer of its own (optionally with
// an alpha table for its transparent index); the frames of an animated file can also be composed onto an
// 8-bit canvas of the screen size, and the frames of any file into 24-bit images with alpha.
//
// Deliberate behaviour, pinned by tests:
// - A single image is delivered at its own size, not placed on the logical screen, unless the frames are
//   composed in colour (303 with b), which places every frame of any file, still or animated.
// - An image whose data stops early (its zero-length sub-block before its end code, or the end of the file)
//   keeps the rows decoded so far and the rest of the frame as it was, without an error. Only the end of the
//   file ends the file: after a short image the blocks that follow are read. Data after a full frame is
//   skipped unread, valid or not.
// - Composition paints fully transparent composed pixels white; the 8-bit canvas is filled whole with the
//   transparent index after a frame with disposal 2 or more.
// - Indexes past a frame's colour table address black entries added to its palette.
// - The logical screen grows to cover every frame (at most 12800 pixels a side); canvases keep the size they
//   got at the first frame and every fill, copy and draw is clipped to them.
// - The file ends after 256 layers, or before the layers' images would pass 512 MiB together; a file
//   without any image is refused.
// - When the frames' transparent indexes differ, layers composed on the 8-bit canvas lose their alpha
//   tables; layers composed into 24 bits keep their exact alpha.
#include "imagecodec/decoder/decoder_formats.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel {

namespace {

constexpr std::array<unsigned, 5> kSignatureOffsets = {0, 64, 128, 256, 512};
constexpr unsigned kMaxLayers = 256;
// The images of all layers together: a few bytes of GIF can describe many screen-size frames, so the file
// ends (like at the layer limit) before the layers would pass this.
constexpr uint64_t kMaxLayerBytes = uint64_t{1} << 29;
constexpr int kLzwCodes = 4096;
constexpr std::array<int, 4> kPassStart = {0, 4, 2, 1}; // pass_pos
constexpr std::array<int, 4> kPassStep = {8, 8, 4, 2};  // pass_add
constexpr uint8_t kTransparentPaint = 255;              // colour of fully transparent composed pixels
// How an image's data stopped before its end code: at its zero-length sub-block (the image ends, the file
// goes on) or at the end of the stream.
constexpr int kTerminated = -1;
constexpr int kDataEnded = -2;

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The reader's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELDEC_GIF {
    // Parameters.
    bool frame_alpha;       // 301
    bool transparent_first; // 302
    bool compose;           // 303
    bool compose_colour;    // 303 with b

    bool animated; // found by the probe: a second image after a graphic control extension
    int screen_width, screen_height;
    int global_bits;
    bool global_table;
    int background;
    PaletteEntry local[256];
    uint64_t layer_bytes; // pixel bytes of the layers made so far
    int probe_rows;       // the first frame's height, the progress total of plain frames
    int rows_done;
    unsigned first_layer; // layers an earlier execute left in the list

    // Graphic control.
    bool control_seen;
    int disposal, previous_disposal;
    int transparent; // of the last graphic control extension, -1: none
    int first_transparent;
    bool transparents_differ;

    // Composition.
    BITMAPINFO* canvas24;
    BITMAPINFO* canvas24_alpha;
    BITMAPINFO* saved24;
    BITMAPINFO* saved24_alpha;
    Rect previous24;
    BITMAPINFO* canvas8;
    Rect previous8;

    // LZW.
    uint16_t prefix[kLzwCodes];
    uint8_t suffix[kLzwCodes];
    uint8_t stack[kLzwCodes];
    int sub_block_left; // bytes left in the current data sub-block; kTerminated or kDataEnded after them
    uint32_t bit_buffer;
    int bit_count;
};

ZELDEC_GIF* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_GIF*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    return rec;
}

void release(ZELDEC_GIF* rec) {
    for (BITMAPINFO** image :
         {&rec->canvas24, &rec->canvas24_alpha, &rec->saved24, &rec->saved24_alpha, &rec->canvas8}) {
        zelDIBFree(*image);
        *image = nullptr;
    }
}

DibHandle alloc_image(int width, int height, unsigned bits, unsigned colours) {
    DibHandle image(zelDIBAlloc(width, height, bits, colours));
    if (!image)
        error_abort(ZELERR_MEMORY);
    return image;
}

DibHandle alloc_alpha(int width, int height, unsigned bits) {
    DibHandle image(zelDIBAllocAlpha(width, height, bits));
    if (!image)
        error_abort(ZELERR_MEMORY);
    return image;
}

// A byte of a structure that must be complete: the end of the data raises `code`.
int need_byte(ZELDECODER_IMPL* d, int code) {
    const int c = get_byte(d);
    if (c < 0)
        error_abort(code);
    return c;
}

int need_signed_word(ZELDECODER_IMPL* d, int code) {
    const int low = need_byte(d, code);
    const int high = need_byte(d, code);
    return static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
}

// "GIF", two digits and a lower-case letter at one of the accepted offsets; that offset becomes position 0.
void find_signature(ZELDECODER_IMPL* d) {
    for (const unsigned offset : kSignatureOffsets) {
        if (uint64_t{offset} + 6 > rdfsize_get(d))
            break;
        rdpos_set_skip(d, static_cast<int>(offset));
        set_eof_mode(d, true);
        uint8_t id[6];
        if (get_read(d, id, 6) == 6 && std::memcmp(id, "GIF", 3) == 0 && id[3] >= '0' && id[3] <= '9' &&
            id[4] >= '0' && id[4] <= '9' && id[5] >= 'a' && id[5] <= 'z')
            return;
    }
    error_abort(ZELERR_INVALID);
}

// Moves n bytes on; false (without moving) when the stream ends first.
bool skip_bytes(ZELDECODER_IMPL* d, unsigned n) {
    const uint64_t target = uint64_t{d->base} + rdpos_get(d) + n;
    if (target > rdfsize_get(d))
        return false;
    rdpos_set(d, rdpos_get(d) + n);
    return true;
}

// Skips data sub-blocks up to the terminator; false when the data ends first.
bool skip_sub_blocks(ZELDECODER_IMPL* d) {
    for (;;) {
        const int length = get_byte(d);
        if (length < 0)
            return false;
        if (length == 0)
            return true;
        if (!skip_bytes(d, static_cast<unsigned>(length)))
            return false;
    }
}

// Signature, logical screen and global colour table; leaves the reader in end-of-data mode.
void read_header(ZELDECODER_IMPL* d, ZELDEC_GIF* rec) {
    set_byte_order(d, false);
    find_signature(d);
    rec->screen_width = need_signed_word(d, ZELERR_MALFORMED);
    rec->screen_height = need_signed_word(d, ZELERR_MALFORMED);
    const int packed = need_byte(d, ZELERR_MALFORMED);
    rec->global_table = (packed & 0x80) != 0;
    rec->global_bits = (packed & 7) + 1;
    rec->background = need_byte(d, ZELERR_MALFORMED);
    if (rec->background >= 1 << rec->global_bits)
        rec->background = 0;
    need_byte(d, ZELERR_MALFORMED); // aspect
    set_size(d, rec->screen_width, rec->screen_height, 8, 256);
    init_rgb(d, 8);
    if (rec->global_table) {
        set_eof_mode(d, false);
        get_rgb(d, 1 << rec->global_bits, false, false);
        set_eof_mode(d, true);
    }
    rec->control_seen = false;
    rec->disposal = rec->previous_disposal = 0;
    rec->transparent = -1;
    rec->first_transparent = -1;
    rec->transparents_differ = false;
    rec->previous24 = rec->previous8 = Rect{};
    rec->rows_done = 0;
}

// An extension block; false when the data ends inside it.
bool read_extension(ZELDECODER_IMPL* d, ZELDEC_GIF* rec) {
    const int label = get_byte(d);
    if (label < 0)
        return false;
    if (label == 0xF9) {
        rec->control_seen = true;
        const int length = get_byte(d);
        if (length < 0)
            return false;
        uint8_t block[255];
        if (length > 0 && get_read(d, block, length) != length)
            return false;
        if (length >= 4) {
            rec->previous_disposal = rec->disposal;
            rec->disposal = (block[0] >> 2) & 7;
            rec->transparent = (block[0] & 1) ? block[3] : -1;
        }
        if (length == 0)
            return true; // that was the terminator
    }
    return skip_sub_blocks(d);
}

// The code reader of one image's data: codes of `width` bits, least significant bit first, from data
// sub-blocks. -1 when the data stops (a zero-length sub-block or the end of the stream; sub_block_left
// says which).
int read_code(ZELDECODER_IMPL* d, ZELDEC_GIF* rec, int width) {
    while (rec->bit_count < width) {
        if (rec->sub_block_left <= 0) {
            if (rec->sub_block_left < 0)
                return -1;
            const int length = get_byte(d);
            if (length <= 0) {
                rec->sub_block_left = length == 0 ? kTerminated : kDataEnded;
                return -1;
            }
            rec->sub_block_left = length;
        }
        const int c = get_byte(d);
        if (c < 0) {
            rec->sub_block_left = kDataEnded;
            return -1;
        }
        --rec->sub_block_left;
        rec->bit_buffer |= static_cast<uint32_t>(c) << rec->bit_count;
        rec->bit_count += 8;
    }
    const int code = static_cast<int>(rec->bit_buffer & ((1u << width) - 1));
    rec->bit_buffer >>= width;
    rec->bit_count -= width;
    return code;
}

// Where decoded pixels go: the rows of one frame, in plain or interlaced order.
class PixelSink {
public:
    PixelSink(ZELDECODER_IMPL* d, ZELDEC_GIF* rec, BITMAPINFO* frame, bool interlaced)
        : d_(d), rec_(rec), frame_(frame), width_(img_x_size(frame)), height_(img_y_size(frame)),
          interlaced_(interlaced) {
        row_ptr_ = img_y_adr(frame_, 0);
    }
    bool full() const { return row_ >= height_; }

    // Appends n pixels; those past the frame's end are dropped.
    void put(const uint8_t* pixels, int n) {
        while (n > 0 && !full()) {
            const int k = std::min(n, width_ - x_);
            std::memcpy(row_ptr_ + x_, pixels, static_cast<size_t>(k));
            x_ += k;
            pixels += k;
            n -= k;
            if (x_ == width_)
                next_row();
        }
    }

private:
    void next_row() { // put_pixel_func
        x_ = 0;
        if (interlaced_) {
            do_progress(d_->progress, static_cast<unsigned>(row_ + height_ * pass_),
                        static_cast<unsigned>(4 * height_));
            row_ += kPassStep[static_cast<size_t>(pass_)];
            while (row_ >= height_ && pass_ < 3) {
                ++pass_;
                row_ = kPassStart[static_cast<size_t>(pass_)];
            }
        } else {
            ++row_;
            do_progress(d_->progress, static_cast<unsigned>(++rec_->rows_done),
                        static_cast<unsigned>(rec_->probe_rows));
        }
        if (!full())
            row_ptr_ = img_y_adr(frame_, static_cast<unsigned>(row_));
    }

    ZELDECODER_IMPL* d_;
    ZELDEC_GIF* rec_;
    BITMAPINFO* frame_;
    int width_, height_;
    bool interlaced_;
    int pass_ = 0;
    int row_ = 0;
    int x_ = 0;
    uint8_t* row_ptr_;
};

// Decodes one image's LZW data into the frame. Malformed codes raise 103; a zero-length sub-block or the
// end of the data ends the image quietly. Returns false when the stream ended before the image's terminator
// was passed.
bool lzw_decode(ZELDECODER_IMPL* d, ZELDEC_GIF* rec, int min_code_size, BITMAPINFO* frame, bool interlaced) {
    rec->sub_block_left = 0;
    rec->bit_buffer = 0;
    rec->bit_count = 0;
    const int clear = 1 << min_code_size;
    const int end = clear + 1;
    int next = clear + 2;
    int width = min_code_size + 1;
    int previous = -1; // no string since the last clear
    uint8_t first = 0; // first byte of the previous string
    PixelSink sink(d, rec, frame, interlaced);
    while (!sink.full()) {
        const int code = read_code(d, rec, width);
        if (code < 0)
            return rec->sub_block_left == kTerminated;
        if (code == clear) {
            next = clear + 2;
            width = min_code_size + 1;
            previous = -1;
            continue;
        }
        if (code == end)
            break;
        if (previous < 0) {
            if (code > end)
                error_abort(ZELERR_MALFORMED);
            first = static_cast<uint8_t>(code);
            sink.put(&first, 1);
            previous = code;
            continue;
        }
        if (code > next)
            error_abort(ZELERR_MALFORMED);
        // Unwind the string into the stack, last byte at the top end.
        int top = kLzwCodes;
        int c = code;
        if (code == next) {
            rec->stack[--top] = first;
            c = previous;
        }
        while (c >= clear && top > 0) {
            rec->stack[--top] = rec->suffix[c];
            c = rec->prefix[c];
        }
        if (top > 0)
            rec->stack[--top] = static_cast<uint8_t>(c);
        first = rec->stack[top];
        sink.put(rec->stack + top, kLzwCodes - top);
        if (next < kLzwCodes) {
            rec->prefix[next] = static_cast<uint16_t>(previous);
            rec->suffix[next] = first;
            ++next;
            if (next >= 1 << width && width < 12)
                ++width;
        }
        previous = code;
    }
    // The rest of the image data (whatever it holds) up to its terminator.
    return skip_bytes(d, static_cast<unsigned>(rec->sub_block_left)) && skip_sub_blocks(d);
}

Rect clip(Rect r, const BITMAPINFO* canvas) {
    const int right = std::min(r.left + r.width, img_x_size(canvas));
    const int bottom = std::min(r.top + r.height, img_y_size(canvas));
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.width = right - r.left;
    r.height = bottom - r.top;
    return r;
}

void fill8(BITMAPINFO* image, Rect r, uint8_t value) {
    r = clip(r, image);
    for (int y = r.top; y < r.top + r.height && !r.empty(); ++y)
        std::memset(img_y_adr(image, static_cast<unsigned>(y)) + r.left, value, static_cast<size_t>(r.width));
}

void fill24(BITMAPINFO* image, BITMAPINFO* alpha, Rect r, const PaletteEntry& colour) {
    r = clip(r, image);
    if (r.empty())
        return;
    // The first row pixel by pixel, the others copied from it.
    uint8_t* first = img_y_adr(image, static_cast<unsigned>(r.top)) + 3 * r.left;
    for (int x = 0; x < r.width; ++x) {
        first[3 * x] = colour.blue;
        first[3 * x + 1] = colour.green;
        first[3 * x + 2] = colour.red;
    }
    for (int y = r.top; y < r.top + r.height; ++y) {
        if (y > r.top)
            std::memcpy(img_y_adr(image, static_cast<unsigned>(y)) + 3 * r.left, first,
                        3 * static_cast<size_t>(r.width));
        std::memset(img_y_adr(alpha, static_cast<unsigned>(y)) + r.left, 0, static_cast<size_t>(r.width));
    }
}

Rect whole(const BITMAPINFO* image) {
    return Rect{0, 0, img_x_size(image), img_y_size(image)};
}

void copy_pixels(BITMAPINFO* dst, const BITMAPINFO* src) {
    std::memcpy(zelDIBBits(dst), zelDIBBits(const_cast<BITMAPINFO*>(src)), dst->bmiHeader.biSizeImage);
}

// Draws the frame's pixels other than the transparent index onto an 8-bit canvas, clipped.
void draw8(BITMAPINFO* canvas, BITMAPINFO* frame, const Rect& at, int transparent) {
    const Rect r = clip(at, canvas);
    for (int y = r.top; y < r.top + r.height && !r.empty(); ++y) {
        const uint8_t* src = img_y_adr(frame, static_cast<unsigned>(y - at.top)) + (r.left - at.left);
        uint8_t* dst = img_y_adr(canvas, static_cast<unsigned>(y)) + r.left;
        if (transparent < 0) {
            std::memcpy(dst, src, static_cast<size_t>(r.width));
            continue;
        }
        for (int x = 0; x < r.width; ++x) {
            if (src[x] != transparent)
                dst[x] = src[x];
        }
    }
}

// Draws the frame's pixels other than the transparent index into a 24-bit image in their palette colours,
// with alpha 255, clipped.
void draw24(BITMAPINFO* image, BITMAPINFO* alpha, BITMAPINFO* frame, const Rect& at, int transparent) {
    const Rect r = clip(at, image);
    const RGBQUAD* palette = zelDIBPalette(frame);
    for (int y = r.top; y < r.top + r.height && !r.empty(); ++y) {
        const uint8_t* src = img_y_adr(frame, static_cast<unsigned>(y - at.top)) + (r.left - at.left);
        uint8_t* dst = img_y_adr(image, static_cast<unsigned>(y)) + 3 * r.left;
        uint8_t* dst_alpha = img_y_adr(alpha, static_cast<unsigned>(y)) + r.left;
        if (transparent < 0) {
            // Palette entries are blue, green, red, 0: four bytes copied, the fourth overwritten by the next
            // pixel; the last pixel copies three, so nothing lands past the rectangle.
            for (int x = 0; x < r.width - 1; ++x)
                std::memcpy(dst + 3 * x, &palette[src[x]], 4);
            std::memcpy(dst + 3 * (r.width - 1), &palette[src[r.width - 1]], 3);
            std::memset(dst_alpha, 255, static_cast<size_t>(r.width));
            continue;
        }
        for (int x = 0; x < r.width; ++x) {
            if (src[x] == transparent)
                continue;
            std::memcpy(dst + 3 * x, &palette[src[x]], 3);
            dst_alpha[x] = 255;
        }
    }
}

// Gives an 8-bit image palette entries for every index its pixels use (the added ones black), so that no
// pixel addresses memory past the palette.
void cover_stray_indexes(DibHandle& image) {
    const int highest = highest_index(image.get());
    if (highest < zelDIBPaletteCount(image.get()))
        return;
    DibHandle wider =
        alloc_image(img_x_size(image.get()), img_y_size(image.get()), 8, static_cast<unsigned>(highest + 1));
    zelDIBCopyPalette(wider.get(), image.get());
    copy_pixels(wider.get(), image.get());
    image = std::move(wider);
}

struct Frame {
    Rect rect;
    bool interlaced;
    int colours;
    bool local_table;
    int min_code_size;
};

// Image descriptor, local colour table and code size byte; the screen grows to cover the frame.
Frame read_descriptor(ZELDECODER_IMPL* d, ZELDEC_GIF* rec) {
    Frame f{};
    f.rect.left = need_signed_word(d, ZELERR_MALFORMED);
    f.rect.top = need_signed_word(d, ZELERR_MALFORMED);
    f.rect.width = need_signed_word(d, ZELERR_MALFORMED);
    f.rect.height = need_signed_word(d, ZELERR_MALFORMED);
    const int packed = need_byte(d, ZELERR_MALFORMED);
    f.local_table = (packed & 0x80) != 0;
    f.interlaced = (packed & 0x40) != 0;
    const int64_t right = int64_t{f.rect.left} + f.rect.width;
    const int64_t bottom = int64_t{f.rect.top} + f.rect.height;
    rec->screen_width = static_cast<int>(std::max<int64_t>(rec->screen_width, right));
    rec->screen_height = static_cast<int>(std::max<int64_t>(rec->screen_height, bottom));
    if (rec->screen_width > kMaxImageSide || rec->screen_height > kMaxImageSide)
        error_abort(ZELERR_INVALID);
    if (f.rect.width < 1 || f.rect.height < 1 || f.rect.width > rec->screen_width ||
        f.rect.height > rec->screen_height || right < 1 || bottom < 1)
        error_abort(ZELERR_INVALID);
    if (f.local_table) {
        const int n = 1 << ((packed & 7) + 1);
        for (int i = 0; i < n; ++i) {
            PaletteEntry& p = rec->local[i];
            p.red = static_cast<uint8_t>(need_byte(d, ZELERR_MALFORMED));
            p.green = static_cast<uint8_t>(need_byte(d, ZELERR_MALFORMED));
            p.blue = static_cast<uint8_t>(need_byte(d, ZELERR_MALFORMED));
        }
        f.colours = n;
    } else {
        f.colours = 1 << rec->global_bits;
    }
    f.min_code_size = need_byte(d, ZELERR_MALFORMED);
    if (f.min_code_size > 8)
        error_abort(ZELERR_MALFORMED);
    return f;
}

void set_palette(BITMAPINFO* image, const PaletteEntry* palette, int count) {
    RGBQUAD* pal = zelDIBPalette(image);
    count = std::min(count, zelDIBPaletteCount(image));
    for (int i = 0; i < count; ++i)
        pal[i] = RGBQUAD{palette[i].blue, palette[i].green, palette[i].red, 0};
}

// Pixel bytes of the layer a frame becomes (its image and alpha, or the composed canvas).
uint64_t layer_bytes(const ZELDEC_GIF* rec, const Frame& f, bool compose8, bool compose24) {
    const auto side = [](const BITMAPINFO* canvas, int screen, bool x) {
        return uint64_t(canvas ? (x ? img_x_size(canvas) : img_y_size(canvas)) : screen);
    };
    const uint64_t screen = side(rec->canvas8 ? rec->canvas8 : rec->canvas24, rec->screen_width, true) *
                            side(rec->canvas8 ? rec->canvas8 : rec->canvas24, rec->screen_height, false);
    if (compose24)
        return 4 * screen;
    return (compose8 ? screen : uint64_t(f.rect.width) * uint64_t(f.rect.height)) *
           (rec->frame_alpha ? 2 : 1);
}

// Decodes one image into a new layer and composes it; false when the data ended inside it.
bool decode_frame(ZELDECODER_IMPL* d, ZELDEC_GIF* rec, const Frame& f) {
    // Colour composition applies to every file, still ones too; the 8-bit canvas only to animated files,
    // and only without colour composition, which replaces its layers.
    const bool compose24 = rec->compose_colour;
    const bool compose8 = rec->animated && rec->compose && !compose24;
    const uint64_t bytes = layer_bytes(rec, f, compose8, compose24);
    if (ilGetSize(d) > rec->first_layer && rec->layer_bytes + bytes > kMaxLayerBytes)
        return false;
    rec->layer_bytes += bytes;
    const int transparent = rec->transparent;
    if (ilGetSize(d) == rec->first_layer)
        rec->first_transparent = transparent;
    else if (transparent != rec->first_transparent)
        rec->transparents_differ = true;
    const PaletteEntry* palette = f.local_table ? rec->local : d->palette.data();

    DibHandle frame = alloc_image(f.rect.width, f.rect.height, 8, static_cast<unsigned>(f.colours));
    DibHandle frame_alpha;
    if (rec->frame_alpha)
        frame_alpha = alloc_alpha(f.rect.width, f.rect.height, 8);

    if (compose24) {
        // The canvas is composed in place; the saved copy (the canvas before a frame, for disposal 3) is
        // kept up to date only when a later frame may go back to it.
        const PaletteEntry& bg = d->palette[static_cast<size_t>(rec->background)];
        if (!rec->canvas24) {
            DibHandle canvas = alloc_image(rec->screen_width, rec->screen_height, 24, 0);
            DibHandle canvas_alpha = alloc_alpha(rec->screen_width, rec->screen_height, 24);
            fill24(canvas.get(), canvas_alpha.get(), whole(canvas.get()), bg);
            DibHandle saved(zelDIBDuplicate(canvas.get()));
            DibHandle saved_alpha(zelDIBDuplicate(canvas_alpha.get()));
            if (!saved || !saved_alpha)
                error_abort(ZELERR_MEMORY);
            rec->canvas24 = canvas.release();
            rec->canvas24_alpha = canvas_alpha.release();
            rec->saved24 = saved.release();
            rec->saved24_alpha = saved_alpha.release();
        }
        if (rec->previous_disposal == 3) {
            copy_pixels(rec->canvas24, rec->saved24);
            copy_pixels(rec->canvas24_alpha, rec->saved24_alpha);
        } else if (rec->previous_disposal == 2) {
            fill24(rec->canvas24, rec->canvas24_alpha, rec->previous24, bg);
        }
        // Read back at the next frame when its previous disposal is 3: this frame's disposal, or, when the
        // next frame has no graphic control extension, the previous one again.
        if (rec->disposal == 3 || rec->previous_disposal == 3) {
            copy_pixels(rec->saved24, rec->canvas24);
            copy_pixels(rec->saved24_alpha, rec->canvas24_alpha);
        }
    }

    set_palette(frame.get(), palette, f.colours);
    if (rec->previous_disposal == 2)
        fill8(frame.get(), whole(frame.get()), rec->background < f.colours ? rec->background : 0);

    const bool complete = lzw_decode(d, rec, f.min_code_size, frame.get(), f.interlaced);
    cover_stray_indexes(frame);

    if (compose24) {
        draw24(rec->canvas24, rec->canvas24_alpha, frame.get(), f.rect, transparent);
        rec->previous24 = f.rect;
    }
    if (compose8) {
        if (!rec->canvas8) {
            DibHandle canvas = alloc_image(rec->screen_width, rec->screen_height, 8, 256);
            set_palette(canvas.get(), d->palette.data(), 256);
            fill8(canvas.get(), whole(canvas.get()), static_cast<uint8_t>(rec->background));
            if (transparent >= 0)
                fill8(canvas.get(), whole(canvas.get()), static_cast<uint8_t>(transparent));
            rec->canvas8 = canvas.release();
        }
        set_palette(rec->canvas8, palette, f.colours);
        if (rec->previous_disposal >= 2) {
            if (!rec->previous8.empty())
                fill8(rec->canvas8, rec->previous8, static_cast<uint8_t>(rec->background));
            if (transparent >= 0)
                fill8(rec->canvas8, whole(rec->canvas8), static_cast<uint8_t>(transparent));
        }
        rec->previous8 = f.rect;
        draw8(rec->canvas8, frame.get(), f.rect, transparent);
        DibHandle layer_image = alloc_image(img_x_size(rec->canvas8), img_y_size(rec->canvas8), 8, 256);
        set_palette(layer_image.get(), palette, f.colours);
        copy_pixels(layer_image.get(), rec->canvas8);
        frame = std::move(layer_image);
    }

    int frame_transparent = transparent;
    if (!rec->animated && rec->transparent_first && transparent >= 0 &&
        transparent < zelDIBPaletteCount(frame.get())) {
        // map[new position] = old index: the transparent colour first, the ones below it one place up.
        std::array<uint8_t, 256> map{};
        for (int i = 0; i < 256; ++i)
            map[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0             ? transparent
                                                               : i <= transparent ? i - 1
                                                                                  : i);
        RemapPaletteImage(frame.get(), map.data(), true, true);
        frame_transparent = 0;
    }
    if (frame_alpha) {
        if (frame_transparent >= 0) {
            RGBQUAD* table = zelDIBPalette(frame_alpha.get());
            for (int i = 0; i < 256; ++i)
                table[i] = i == frame_transparent ? RGBQUAD{0, 0, 0, 0} : RGBQUAD{255, 255, 255, 0};
        } else {
            frame_alpha.reset();
        }
    }

    if (compose24) {
        // The layer gets a copy of the canvas whose fully transparent pixels are painted, and the canvas's
        // alpha only when some pixel is fully transparent.
        DibHandle composed(zelDIBDuplicate(rec->canvas24));
        if (!composed)
            error_abort(ZELERR_MEMORY);
        DibHandle composed_alpha;
        const int width = img_x_size(composed.get());
        for (int y = 0; y < img_y_size(composed.get()); ++y) {
            const uint8_t* alpha = img_y_adr(rec->canvas24_alpha, static_cast<unsigned>(y));
            if (!std::memchr(alpha, 0, static_cast<size_t>(width)))
                continue;
            if (!composed_alpha) {
                composed_alpha.reset(zelDIBDuplicate(rec->canvas24_alpha));
                if (!composed_alpha)
                    error_abort(ZELERR_MEMORY);
            }
            uint8_t* row = img_y_adr(composed.get(), static_cast<unsigned>(y));
            for (int x = 0; x < width; ++x) {
                if (alpha[x] == 0)
                    std::memset(row + 3 * x, kTransparentPaint, 3);
            }
        }
        frame = std::move(composed);
        frame_alpha = std::move(composed_alpha);
    }

    ilLayerAdd(d);
    const unsigned index = ilGetSize(d) - 1;
    ilSetBI(d, index, frame.release());
    ilSetBIA(d, index, frame_alpha.release());
    return complete;
}

// Reads the blocks after the header. The probe stops at the second image; the decode reads them all.
void read_blocks(ZELDECODER_IMPL* d, ZELDEC_GIF* rec, bool decode) {
    int images = 0;
    for (;;) {
        const int c = get_byte(d);
        if (c < 0 || c == 0x3B || c == 0x3C)
            break;
        if (c == 0x21) {
            if (!read_extension(d, rec))
                break;
            continue;
        }
        if (c != 0x2C)
            continue; // stray bytes between blocks are skipped
        if (!decode) {
            if (images == 1) {
                rec->animated = rec->control_seen;
                break;
            }
        } else if (ilGetSize(d) - rec->first_layer >= kMaxLayers) {
            break;
        }
        const Frame f = read_descriptor(d, rec);
        ++images;
        if (!decode) {
            rec->probe_rows = f.rect.height;
            if (!skip_sub_blocks(d))
                break;
            continue;
        }
        if (!decode_frame(d, rec, f))
            break;
        // A graphic control extension describes the one image after it.
        rec->transparent = -1;
    }
    if (images == 0)
        error_abort(ZELERR_MALFORMED); // a file without an image holds nothing to deliver
}

void decode(ZELDECODER_IMPL* d, ZELDEC_GIF* rec) {
    release(rec);
    read_header(d, rec);
    rec->first_layer = ilGetSize(d);
    rec->layer_bytes = 0;
    read_blocks(d, rec, true);
    const unsigned count = ilGetSize(d);
    // The 8-bit canvas gives one alpha table per layer; with different transparent indexes the composed
    // canvases no longer agree with them. Composed 24-bit layers carry their own exact alpha.
    if (rec->animated && rec->compose && !rec->compose_colour && count - rec->first_layer > 1 &&
        rec->transparents_differ) {
        for (unsigned i = rec->first_layer; i < count; ++i)
            ilSetBIA(d, i, nullptr);
    }
    if (!rec->global_table)
        std::copy(rec->local, rec->local + 256, d->palette.begin());
    bool any_alpha = false;
    for (unsigned i = rec->first_layer; i < count; ++i)
        any_alpha = any_alpha || ilGetBIA(d, i) != nullptr;
    if (any_alpha)
        set_alpha(d, 1);
    release(rec);
    call_layercallback(d);
}

} // namespace

void zel_decode_gif(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELDEC_GIF*>(d->work))
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_GIF)))
            error_abort(ZELERR_MEMORY);
        ZELDEC_GIF* rec = record(d);
        rec->animated = false;
        read_header(d, rec);
        rec->probe_rows = 0;
        read_blocks(d, rec, false);
        return;
    }
    decode(d, record(d));
}

int zeldec_setparam_gif(ZELDECODER_IMPL* d, unsigned type, long a, long b) {
    auto* rec = static_cast<ZELDEC_GIF*>(d->work);
    if (d->format.id != ZELFMT_GIF || d->format.decode != zel_decode_gif || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELDECPARAM_GIF_FRAME_ALPHA:
        rec->frame_alpha = a != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_GIF_TRANSPARENT_FIRST:
        rec->transparent_first = a != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_GIF_COMPOSE:
        rec->compose = a != 0;
        rec->compose_colour = a != 0 && b != 0;
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

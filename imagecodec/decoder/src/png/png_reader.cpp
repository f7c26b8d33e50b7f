// The PNG reader: one index-colour (up to 8 bits) or 24-bit image with an optional alpha image, through
// libpng fed from the decoder's buffered reader. Error handling with libpng: see imagecodec/core/png_guard.h.
#include "imagecodec/core/png_guard.h"
#include "imagecodec/decoder/decoder_formats.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

namespace zel {

namespace {

// The reader's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELDEC_PNG {
    PngErrorNote error; // first: libpng's error pointer
    ZELDECODER_IMPL* decoder;
    bool trns_alpha;        // parameter 201: a palette with transparency gets an alpha image
    bool transparent_first; // parameter 202: reorder the palette, fully transparent entries first
    png_structp png;
    png_infop info;
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    int colour_type;
    int declared_bits; // bit count declared by the probe
    int passes;
    uint8_t* rows; // row buffer(s) of the colour types that need converting
};

ZELDEC_PNG* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_PNG*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    return rec;
}

void release(ZELDEC_PNG* rec) {
    std::free(rec->rows);
    rec->rows = nullptr;
    if (rec->png)
        png_destroy_read_struct(&rec->png, &rec->info, nullptr);
    rec->png = nullptr;
    rec->info = nullptr;
}

// libpng data source: the decoder's reader in end-of-data mode. A short stream or a failed read is noted
// and reported to libpng as an error (which jumps back to png_guarded).
void png_read_fn(png_structp png, png_bytep data, size_t length) {
    auto* rec = static_cast<ZELDEC_PNG*>(png_get_io_ptr(png));
    int code = 0;
    try {
        while (length > 0 && code == 0) {
            const int n = static_cast<int>(std::min<size_t>(length, INT_MAX));
            const int got = get_read(rec->decoder, data, n);
            if (got != n)
                code = ZELERR_MALFORMED;
            data += n;
            length -= static_cast<size_t>(n);
        }
    } catch (const Error& e) {
        code = e.code();
    } catch (const std::bad_alloc&) {
        code = ZELERR_MEMORY;
    } catch (...) {
        code = ZELERR_MALFORMED;
    }
    if (code != 0) {
        if (rec->error.code == 0)
            rec->error.code = code;
        png_error(png, "read failed");
    }
}

// Creates the libpng structures, reads the header and declares the image (both modes).
void png_read_header(ZELDECODER_IMPL* d, ZELDEC_PNG* rec) {
    set_byte_order(d, true);
    set_eof_mode(d, true);
    rdpos_set(d, 0);
    release(rec);
    rec->error = PngErrorNote{0, false, false};
    rec->png = png_create_reader(rec->error);
    if (!rec->png)
        error_abort(ZELERR_MEMORY);
    rec->info = png_create_info_struct(rec->png);
    if (!rec->info)
        error_abort(ZELERR_MEMORY);

    png_structp png = rec->png;
    png_infop info = rec->info;
    int num_palette = 0;
    png_colorp plte = nullptr;
    png_bytep trans_alpha = nullptr;
    int num_trans = 0;
    png_color_16p trans_colour = nullptr;
    int channels = 0;
    static constexpr png_byte kSignificantBits[] = {'s', 'B', 'I', 'T', 0};
    png_check(png_guarded(png, rec->error, [&] {
        // Only the chunks the image is made of are read: libpng reserves the length an ancillary chunk
        // declares (text, a colour profile) before it reads it, so a file of a few bytes could have it
        // reserve 2 GB for data the image never uses. The others are skipped unread, through a small buffer.
        // sBIT says how many bits of each sample are significant, which the image keeps.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kSignificantBits, 1);
        png_set_read_fn(png, rec, png_read_fn);
        png_read_info(png, info);
        png_get_IHDR(png, info, &rec->width, &rec->height, &rec->bit_depth, &rec->colour_type, nullptr,
                     nullptr, nullptr);
        if (!png_get_PLTE(png, info, &plte, &num_palette))
            num_palette = 0;
        if (!png_get_tRNS(png, info, &trans_alpha, &num_trans, &trans_colour))
            num_trans = 0;
        channels = png_get_channels(png, info);
    }));

    const bool grey = rec->colour_type == PNG_COLOR_TYPE_GRAY;
    const bool grey_alpha = rec->colour_type == PNG_COLOR_TYPE_GRAY_ALPHA;
    const bool palette = rec->colour_type == PNG_COLOR_TYPE_PALETTE;

    if (num_palette > 0) {
        const int n = std::min(num_palette, 256);
        for (int i = 0; i < 256; ++i)
            d->palette[static_cast<size_t>(i)] =
                i < n ? PaletteEntry{plte[i].red, plte[i].green, plte[i].blue} : PaletteEntry{0, 0, 0};
    } else if (grey || grey_alpha || palette) {
        init_rgb(d, std::min(rec->bit_depth, 8));
    }
    // Every index starts opaque; transparency below marks the exceptions.
    d->alpha_table.fill(static_cast<uint8_t>(d->default_alpha));

    int bits = rec->bit_depth * channels;
    if (channels == 4)
        bits = bits * 3 / 4;
    if (grey && bits > 8)
        bits = 8;
    if (grey_alpha)
        bits = 24;
    const auto side = [](png_uint_32 v) { return static_cast<int>(std::min<png_uint_32>(v, INT_MAX)); };
    set_size(d, side(rec->width), side(rec->height), bits, num_palette);
    if (!d->size_fixed)
        rec->declared_bits = bits;

    if (grey_alpha || rec->colour_type == PNG_COLOR_TYPE_RGB_ALPHA)
        set_alpha(d, 1);

    if (grey && num_trans > 0 && trans_colour) {
        // The grey value is an index of the grey ramp; a value the bit depth cannot hold is ignored.
        const int depth = std::min(rec->bit_depth, 8);
        const unsigned value =
            rec->bit_depth > 8 ? trans_colour->gray >> (rec->bit_depth - 8) : trans_colour->gray;
        if (value <= (1u << depth) - 1) {
            d->alpha_table[value] = 0;
            set_alpha(d, 1);
        }
    } else if (rec->colour_type == PNG_COLOR_TYPE_RGB && num_trans > 0) {
        png_check(png_guarded(png, rec->error, [&] { png_set_tRNS_to_alpha(png); }));
        set_alpha(d, 1);
    } else if (bits <= 8 && num_trans > 0 && trans_alpha) {
        if (rec->trns_alpha)
            set_alpha(d, 1);
        else
            reset_alpha(d);
        std::copy(trans_alpha, trans_alpha + std::min(num_trans, 256), d->alpha_table.begin());
    }
}

// How the rows that libpng delivers reach the images.
enum class RowKind {
    Index, // 1 byte per pixel: straight into the colour image
    Bgr,   // blue, green, red: straight into the colour image
    Bgra,  // blue, green, red, alpha: split into colour and alpha
    GreyAlpha,
};

void split_row(ZELDECODER_IMPL* d, RowKind kind, const uint8_t* src, int width, int y) {
    uint8_t* colour = y_adr(d, y);
    uint8_t* alpha = alpha_y_adr(d, y);
    if (kind == RowKind::Bgra) {
        // Four bytes per pixel copied, the fourth overwritten by the next pixel: the last pixel copies three,
        // so nothing lands past the row.
        for (int x = 0; x < width - 1; ++x)
            std::memcpy(colour + 3 * x, src + 4 * x, 4);
        std::memcpy(colour + 3 * (width - 1), src + 4 * (width - 1), 3);
        if (alpha) {
            for (int x = 0; x < width; ++x)
                alpha[x] = src[4 * x + 3];
        }
    } else {
        for (int x = 0; x < width; ++x, src += 2, colour += 3) {
            colour[0] = colour[1] = colour[2] = src[0];
            if (alpha)
                alpha[x] = src[1];
        }
    }
}

void read_rows(ZELDECODER_IMPL* d, ZELDEC_PNG* rec, RowKind kind, size_t rowbytes) {
    png_structp png = rec->png;
    const int height = static_cast<int>(rec->height);
    const int width = static_cast<int>(rec->width);
    const unsigned total = static_cast<unsigned>(rec->passes) * static_cast<unsigned>(height);
    unsigned done = 0;
    if (kind == RowKind::Index || kind == RowKind::Bgr) {
        // libpng writes the pixels (and merges the interlace passes) right into the image rows.
        if (rowbytes > static_cast<size_t>(d->line_size))
            error_abort(ZELERR_MALFORMED);
        for (int pass = 0; pass < rec->passes; ++pass) {
            for (int y = 0; y < height; ++y) {
                png_bytep row = y_adr(d, y);
                png_check(png_guarded(png, rec->error, [&] { png_read_row(png, row, nullptr); }));
                do_progress(d->progress, ++done, total);
            }
        }
        return;
    }
    // Interlaced images need every row kept until the last pass; others one row at a time.
    const size_t kept = rec->passes > 1 ? static_cast<size_t>(height) : 1;
    rec->rows = static_cast<uint8_t*>(zelalloc(rowbytes * kept));
    if (!rec->rows)
        error_abort(ZELERR_MEMORY);
    for (int pass = 0; pass < rec->passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            png_bytep row = rec->rows + (kept > 1 ? static_cast<size_t>(y) * rowbytes : 0);
            png_check(png_guarded(png, rec->error, [&] { png_read_row(png, row, nullptr); }));
            if (kept == 1)
                split_row(d, kind, row, width, y);
            do_progress(d->progress, ++done, total);
        }
    }
    if (kept > 1) {
        for (int y = 0; y < height; ++y)
            split_row(d, kind, rec->rows + static_cast<size_t>(y) * rowbytes, width, y);
    }
}

// Reorders the palette so that the fully transparent entries come first, keeping the picture.
void transparent_entries_first(ZELDECODER_IMPL* d) {
    const int count = zelDIBPaletteCount(d->image.get());
    std::array<uint8_t, 256> order{};
    int k = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            if ((d->alpha_table[static_cast<size_t>(i)] == 0) == (pass == 0))
                order[static_cast<size_t>(k++)] = static_cast<uint8_t>(i);
        }
    }
    RemapImageConvert(d->image.get(), order.data());
    const auto palette = d->palette;
    const auto alpha = d->alpha_table;
    for (int i = 0; i < count; ++i) {
        d->palette[static_cast<size_t>(i)] = palette[order[static_cast<size_t>(i)]];
        d->alpha_table[static_cast<size_t>(i)] = alpha[order[static_cast<size_t>(i)]];
    }
}

void decode(ZELDECODER_IMPL* d, ZELDEC_PNG* rec) {
    // A previous decode may have reported the significant bits; the images are sized from the probe.
    d->bit_count = rec->declared_bits;
    png_read_header(d, rec);
    png_structp png = rec->png;
    png_infop info = rec->info;
    png_color_8p sig_bit = nullptr;
    size_t rowbytes = 0;
    int channels = 0;
    const bool colour =
        (rec->colour_type & PNG_COLOR_MASK_COLOR) && rec->colour_type != PNG_COLOR_TYPE_PALETTE;
    png_check(png_guarded(png, rec->error, [&] {
        png_set_strip_16(png);
        png_set_packing(png);
        if (colour)
            png_set_bgr(png);
        rec->passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        rowbytes = png_get_rowbytes(png, info);
        channels = png_get_channels(png, info);
        if (!png_get_sBIT(png, info, &sig_bit))
            sig_bit = nullptr;
    }));
    if (sig_bit && sig_bit->red == 5 && sig_bit->green == 5 && sig_bit->blue == 5)
        d->bit_count = rec->colour_type == PNG_COLOR_TYPE_PALETTE ? 8 : 15;

    RowKind kind;
    switch (channels) {
    case 1:
        kind = RowKind::Index;
        break;
    case 2:
        kind = RowKind::GreyAlpha;
        break;
    case 3:
        kind = RowKind::Bgr;
        break;
    default:
        kind = RowKind::Bgra;
        break;
    }
    if ((kind == RowKind::Index) != (d->image->bmiHeader.biBitCount == 8))
        error_abort(ZELERR_MALFORMED); // the stream changed since the probe
    read_rows(d, rec, kind, rowbytes);

    if (rec->colour_type == PNG_COLOR_TYPE_PALETTE)
        cover_stray_indexes(d);
    if (rec->transparent_first && kind == RowKind::Index)
        transparent_entries_first(d);

    png_check(png_guarded(png, rec->error, [&] { png_read_end(png, nullptr); }));
    release(rec);
    call_singleimage_layercallback(d, 0);
}

} // namespace

void zel_decode_png(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELDEC_PNG*>(d->work))
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_PNG)))
            error_abort(ZELERR_MEMORY);
        ZELDEC_PNG* rec = record(d);
        rec->decoder = d;
        rec->trns_alpha = true;
        rec->transparent_first = false;
        png_read_header(d, rec);
        return;
    }
    decode(d, record(d));
}

int zeldec_setparam_png(ZELDECODER_IMPL* d, unsigned type, long a, long) {
    auto* rec = static_cast<ZELDEC_PNG*>(d->work);
    if (d->format.id != ZELFMT_PNG || d->format.decode != zel_decode_png || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELDECPARAM_PNG_TRNS_ALPHA:
        rec->trns_alpha = a != 0;
        return ZELERR_SUCCESS;
    case ZELDECPARAM_PNG_TRANSPARENT_FIRST:
        rec->transparent_first = a != 0;
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

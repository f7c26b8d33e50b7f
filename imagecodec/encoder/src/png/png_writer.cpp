// The PNG writer: an index-colour or 24-bit layer, with its alpha, through libpng drained into the
// encoder's buffered writer. Error handling with libpng: see imagecodec/core/png_guard.h.
#include "imagecodec/core/png_guard.h"
#include "imagecodec/encoder/encoder_formats.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zel {

namespace {

// Writes the encoder's layer as PNG through libpng. encode picks a palette, RGB or RGB-alpha
// colour type, sets the header chunks (PLTE, tRNS from the alpha table, sBIT, a text comment),
// then passes one row at a time to png_write_row for each interlace pass, and png_write_fn sends
// libpng's output to the encoder's writer. Index layers are first copied by prepare_index_layer,
// which may fold transparent pixels and replaces the encoder's palette and alpha table with the
// copy's. Each libpng call runs inside png_guarded, and release frees the struct, row buffer and
// copies at the start and end of encode and on mode -1.
constexpr char kCommentKeyword[] = "Comment";

// The writer's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELENC_PNG {
    PngErrorNote error; // first: libpng's error pointer
    ZELENCODER_IMPL* encoder;
    // Refilled at each encode and pointed to by the text chunk, so it must stay in place while
    // libpng uses it.
    char keyword[80];
    // 256 bytes, so a 255-character text still ends in a zero.
    char comment[256];
    bool comment_set; // parameter 205 was given
    // Null while no write struct exists; release destroys it together with info.
    png_structp png;
    png_infop info;
    // 4 bytes per pixel, enough for RGBA; index rows use only the first width bytes.
    uint8_t* row;
    png_color palette[256];
    BITMAPINFO* image_copy; // index-colour layers: the layer's image and alpha table as written
    BITMAPINFO* alpha_copy;
    // Parameters.
    bool interlace;         // 201
    bool force_transparent; // 202
    // Parameter 202: when force_transparent is set, this palette entry's tRNS value is forced to
    // 0.
    int transparent_index;  // 202
    // Passed to png_set_filter as given, for index and 24-bit layers respectively.
    int filter_index;       // 203
    int filter_rgb;         // 204
    // Affects 24-bit rows only, which then report 5 significant bits in sBIT.
    bool five_bit;          // 206
    // For index layers, leaves out PLTE, tRNS and sBIT.
    bool no_palette;        // 207
    // Runs DIBAlphaZeroIntegrate on the copy before it is written.
    bool merge_transparent; // 208
    // Set by default: an alpha that is 255 everywhere is not written.
    bool drop_opaque_alpha; // 209
};

ZELENC_PNG* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_PNG*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

// Each pointer is cleared after freeing, so a second call, as encode and mode -1 both make, finds
// only nulls.
void release(ZELENC_PNG* rec) {
    std::free(rec->row);
    rec->row = nullptr;
    if (rec->png)
        png_destroy_write_struct(&rec->png, &rec->info);
    rec->png = nullptr;
    rec->info = nullptr;
    zelDIBFree(rec->image_copy);
    zelDIBFree(rec->alpha_copy);
    rec->image_copy = nullptr;
    rec->alpha_copy = nullptr;
}

// libpng data sink: the encoder's buffered writer. A refused write is noted and reported to libpng as an
// error (which jumps back to png_guarded).
void png_write_fn(png_structp png, png_bytep data, size_t length) {
    auto* rec = static_cast<ZELENC_PNG*>(png_get_io_ptr(png));
    int code = 0;
    try {
        while (length > 0) {
            // put_write takes an int count, so large blocks go in pieces of at most 2^30 bytes: 3
            // GiB takes three calls.
            const int n = static_cast<int>(std::min<size_t>(length, 1u << 30));
            put_write(rec->encoder, data, n);
            data += n;
            length -= static_cast<size_t>(n);
        }
    } catch (const Error& e) {
        code = e.code();
    } catch (const std::bad_alloc&) {
        code = ZELERR_MEMORY;
    } catch (...) {
        code = ZELERR_WRITE;
    }
    if (code != 0) {
        // The first failure's code is kept; later ones don't overwrite it.
        if (rec->error.code == 0)
            rec->error.code = code;
        // png_error does not return.
        png_error(png, "write failed");
    }
}

// The buffered writer hands its blocks on as they fill; there is nothing to flush earlier.
void png_flush_fn(png_structp) {}

} // namespace

// True when the alpha is opaque everywhere: for an index image every alpha-table entry of its palette, for
// a 24-bit image every pixel of the alpha image.
bool AlphaCheckOpaque(BITMAPINFO* image, BITMAPINFO* alpha) {
    DibLayout li, la;
    // If either layout can't be read, the alpha counts as not opaque, so it is kept.
    if (!dib_layout(image, li) || !dib_layout(alpha, la))
        return false;
    if (li.bit_count <= 8) {
        // An index image's alpha is a table in the alpha image's palette, one entry per colour
        // with the value in the blue byte; only entries present in both palettes are checked.
        const RGBQUAD* table = zelDIBPalette(alpha);
        const int n = std::min(li.palette_count, la.palette_count);
        return std::all_of(table, table + n, [](const RGBQUAD& q) { return q.rgbBlue == 255; });
    }
    // Each alpha row holds one byte per pixel; the first byte below 255 ends the check.
    for (int y = 0; y < la.height; ++y) {
        const uint8_t* row = img_y_adr(alpha, static_cast<unsigned>(y));
        if (!std::all_of(row, row + la.width, [](uint8_t a) { return a == 255; }))
            return false;
    }
    return true;
}

// The smallest palette depth that holds the count: 3 colours need 2 bits, 17 need 8; zero colours
// give 1.
int png_index_bit_depth(int colours) {
    if (colours <= 2)
        return 1;
    if (colours <= 4)
        return 2;
    if (colours <= 16)
        return 4;
    return 8;
}

namespace {

// Index-colour layers are written from a copy (parameter 208 rewrites pixels), whose palette and alpha
// table become the encoder's.
void prepare_index_layer(ZELENCODER_IMPL* e, ZELENC_PNG* rec) {
    // Decided before copying, so an opaque alpha is not copied at all.
    if (rec->drop_opaque_alpha && e->has_alpha && AlphaCheckOpaque(e->image, e->alpha_image))
        e->has_alpha = false;
    if (!zelDIBDuplicateWithAlpha(&rec->image_copy, &rec->alpha_copy, e->image,
                                  e->has_alpha ? e->alpha_image : nullptr, false))
        error_abort(ZELERR_MEMORY);
    if (rec->merge_transparent && rec->alpha_copy)
        DIBAlphaZeroIntegrate(rec->image_copy, rec->alpha_copy);
    // The copy's depth, count and palette replace the encoder's, so PLTE matches the indexes
    // build_row copies.
    e->bit_count = rec->image_copy->bmiHeader.biBitCount;
    e->colours = zelDIBPaletteCount(rec->image_copy);
    const RGBQUAD* pal = zelDIBPalette(rec->image_copy);
    for (int i = 0; i < e->colours; ++i)
        e->palette[static_cast<size_t>(i)] = PaletteEntry{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue};
    if (rec->alpha_copy) {
        const RGBQUAD* table = zelDIBPalette(rec->alpha_copy);
        const int n = zelDIBPaletteCount(rec->alpha_copy);
        // Entries past the alpha palette's count stay opaque: with 16 entries, the other 240 are
        // 255.
        for (int i = 0; i < 256; ++i)
            e->alpha_table[static_cast<size_t>(i)] = i < n ? table[i].rgbBlue : 255;
    }
}

// One row as libpng takes it: an index per byte (libpng packs them), or red, green, blue (, alpha).
void build_row(ZELENCODER_IMPL* e, ZELENC_PNG* rec, bool index, bool alpha, int y) {
    uint8_t* out = rec->row;
    if (index) {
        // Index rows come from the copy, one byte per pixel, which png_set_packing packs to the
        // chosen depth.
        std::memcpy(out, img_y_adr(rec->image_copy, static_cast<unsigned>(y)), static_cast<size_t>(e->width));
        return;
    }
    const uint8_t* src = y_adr(e, y);
    const uint8_t* a = alpha ? alpha_y_adr(e, y) : nullptr;
    // 5-bit colour: the top five bits, widened again by bit replication as a 5-bit decoder would.
    const auto five = [](uint8_t v) { return static_cast<uint8_t>((v & 0xF8) | (v >> 5)); };
    // Source pixels are blue, green, red, three bytes each; PNG takes red first.
    for (int x = 0; x < e->width; ++x, src += 3) {
        uint8_t r = src[2], g = src[1], b = src[0], av = a ? a[x] : 255;
        if (rec->five_bit) {
            // 200 (11001000) keeps 11001 and appends its top bits 110, giving 206; alpha is
            // reduced too.
            r = five(r), g = five(g), b = five(b), av = five(av);
        }
        *out++ = r;
        *out++ = g;
        *out++ = b;
        if (alpha)
            *out++ = av;
    }
}

void encode(ZELENCODER_IMPL* e, ZELENC_PNG* rec) {
    // The keyword is set at every encode, and the default comment only when parameter 205 never
    // came.
    std::strcpy(rec->keyword, kCommentKeyword);
    if (!rec->comment_set)
        std::strcpy(rec->comment, kDefaultComment);
    release(rec);

    const bool index = e->bit_count <= 8;
    if (index)
        prepare_index_layer(e, rec);
    set_byte_order(e, true);
    // 24-bit layers drop an opaque alpha here; index layers did it in prepare_index_layer.
    if (!index && rec->drop_opaque_alpha && e->has_alpha && AlphaCheckOpaque(e->image, e->alpha_image))
        e->has_alpha = false;
    const bool alpha = e->has_alpha;
    // Gates tRNS and the index-layer sBIT: only index layers without parameter 207.
    const bool write_palette_chunks = index && !rec->no_palette;

    rec->error = PngErrorNote{0, true, false};
    rec->png = png_create_writer(rec->error);
    if (!rec->png)
        error_abort(ZELERR_MEMORY);
    rec->info = png_create_info_struct(rec->png);
    if (!rec->info)
        error_abort(ZELERR_MEMORY);
    // 4 bytes per pixel covers the widest row, RGBA.
    rec->row = static_cast<uint8_t*>(zelalloc(4 * static_cast<size_t>(e->width)));
    if (!rec->row)
        error_abort(ZELERR_MEMORY);

    const int colour_type = index   ? PNG_COLOR_TYPE_PALETTE
                            : alpha ? PNG_COLOR_TYPE_RGB_ALPHA
                                    : PNG_COLOR_TYPE_RGB;
    const int depth = index ? png_index_bit_depth(e->colours) : 8;
    for (int i = 0; i < e->colours; ++i) {
        const PaletteEntry& p = e->palette[static_cast<size_t>(i)];
        rec->palette[i] = png_color{p.red, p.green, p.blue};
    }
    png_byte trans[256];
    int num_trans = 0;
    // tRNS only with alpha or a forced index; num_trans is the palette count, so 16 colours write
    // 16 entries though 256 are filled.
    if (write_palette_chunks && (alpha || rec->force_transparent)) {
        num_trans = e->colours;
        for (int i = 0; i < 256; ++i)
            trans[i] = alpha ? e->alpha_table[static_cast<size_t>(i)] : 255;
        if (rec->force_transparent)
            trans[rec->transparent_index] = 0;
    }
    // 5 bits only for 5-bit output of a 24-bit layer; index layers always report 8.
    const png_byte significant = !index && rec->five_bit ? 5 : 8;
    png_color_8 sig_bit{significant, significant, significant, significant, significant};
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = rec->keyword;
    text.text = rec->comment;
    text.text_length = std::strlen(rec->comment);

    png_structp png = rec->png;
    png_infop info = rec->info;
    int passes = 1;
    // The whole header set-up runs under one guard, so a libpng error anywhere in it returns here.
    png_check(png_guarded(png, rec->error, [&] {
        png_set_write_fn(png, rec, png_write_fn, png_flush_fn);
        png_set_IHDR(png, info, static_cast<png_uint_32>(e->width), static_cast<png_uint_32>(e->height),
                     depth, colour_type, rec->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // PLTE goes out whenever the encoder has colours and parameter 207 is off.
        if (e->colours != 0 && !rec->no_palette)
            png_set_PLTE(png, info, rec->palette, e->colours);
        if (!index || write_palette_chunks)
            png_set_sBIT(png, info, &sig_bit);
        if (num_trans > 0)
            png_set_tRNS(png, info, trans, num_trans, nullptr);
        if (text.text_length > 0)
            png_set_text(png, info, &text, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, index ? rec->filter_index : rec->filter_rgb);
        // png_write_info must come before the transformations and the rows.
        png_write_info(png, info);
        if (index)
            png_set_packing(png);
        // 7 passes for Adam7 and 1 otherwise; with interlace handling libpng expects every row
        // once per pass.
        passes = png_set_interlace_handling(png);
    }));

    // 100 rows interlaced give 700 progress steps.
    const unsigned total = static_cast<unsigned>(passes) * static_cast<unsigned>(e->height);
    unsigned done = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < e->height; ++y) {
            build_row(e, rec, index, alpha, y);
            png_bytep row = rec->row;
            png_check(png_guarded(png, rec->error, [&] { png_write_row(png, row); }));
            do_progress(e->progress, ++done, total);
        }
    }
    // Ends the image data and writes the closing IEND chunk.
    png_check(png_guarded(png, rec->error, [&] { png_write_end(png, info); }));
    release(rec);
}

} // namespace

void zel_encode_png(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELENC_PNG*>(e->work))
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_PNG)))
            error_abort(ZELERR_MEMORY);
        ZELENC_PNG* rec = record(e);
        rec->encoder = e;
        // The only default set here; the other parameters keep the record's initial contents.
        rec->drop_opaque_alpha = true;
        return;
    }
    encode(e, record(e));
}

int zelenc_setparam_png(ZELENCODER_IMPL* e, unsigned type, long a, long b) {
    auto* rec = static_cast<ZELENC_PNG*>(e->work);
    // Other formats also keep their record in e->work, so both the format id and the encode
    // function are checked.
    if (e->format.id != ZELFMT_PNG || e->format.encode != zel_encode_png || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_PNG_INTERLACE:
        rec->interlace = a != 0;
        break;
    case ZELENCPARAM_PNG_TRANSPARENT_INDEX:
        // A zero turns forcing off and keeps the old index; any other value needs b in 0..255.
        rec->force_transparent = a != 0;
        if (a != 0) {
            if (b < 0 || b > 255)
                return ZELERR_BADARG;
            rec->transparent_index = static_cast<int>(b);
        }
        break;
    case ZELENCPARAM_PNG_FILTER_INDEXED:
        rec->filter_index = static_cast<int>(a);
        break;
    case ZELENCPARAM_PNG_FILTER_RGB:
        rec->filter_rgb = static_cast<int>(a);
        break;
    case ZELENCPARAM_PNG_COMMENT: {
        // Up to 255 characters; an empty or missing text means no comment chunk.
        std::memset(rec->comment, 0, sizeof(rec->comment));
        if (const char* text = reinterpret_cast<const char*>(a))
            std::strncpy(rec->comment, text, sizeof(rec->comment) - 1);
        // Marks the comment as given even when empty, so encode won't restore the default.
        rec->comment_set = true;
        break;
    }
    case ZELENCPARAM_PNG_5BIT:
        rec->five_bit = a != 0;
        break;
    case ZELENCPARAM_PNG_NO_PALETTE:
        rec->no_palette = a != 0;
        break;
    case ZELENCPARAM_PNG_MERGE_TRANSPARENT:
        rec->merge_transparent = a != 0;
        break;
    case ZELENCPARAM_PNG_DROP_OPAQUE_ALPHA:
        rec->drop_opaque_alpha = a != 0;
        break;
    default:
        return ZELERR_PARAM;
    }
    return ZELERR_SUCCESS;
}

} // namespace zel

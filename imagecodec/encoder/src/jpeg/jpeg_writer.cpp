// The JPEG writer: a JFIF file, baseline or progressive, in colour or greyscale, with a comment marker,
// through libjpeg drained into the encoder's buffered writer. Error handling with libjpeg: see
// imagecodec/jpeg_guard.h.
#include "imagecodec/core/jpeg_guard.h"
#include "imagecodec/encoder/encoder_formats.h"

#include <algorithm>
#include <cstring>

namespace zel {

namespace {

// Writes the encoder's layer as a JFIF file through libjpeg. encode reads each row of the
// encoder's image, 24-bit or palette-indexed, turns it into RGB or grey samples in one row buffer,
// and passes it to jpeg_write_scanlines. libjpeg's output collects in a 4096-byte buffer that the
// destination callbacks drain into the encoder's buffered writer. Every libjpeg call runs inside
// jpeg_guarded. Mode 0 of zel_encode_jpeg creates the record with defaults, setparam changes it,
// mode -1 releases what it holds and any other mode encodes.
constexpr size_t kDestinationBufferSize = 4096;
// Used when parameter 401 is never set; setparam accepts only 1 to 100.
constexpr int kDefaultQuality = 94;

// Luminance sampling factors (horizontal, vertical) of parameter 402; chroma is always 1 x 1.
constexpr int kSampling[4][2] = {{1, 1}, {2, 1}, {2, 2}, {4, 1}};

// The destination manager: libjpeg's part, then ours. Allocated from the compress object's permanent pool.
struct JpegDestination {
    jpeg_destination_mgr pub; // first: libjpeg sees only this part
    // The encoder whose writer drain feeds; set right after the compress object is created.
    ZELENCODER_IMPL* encoder;
    // Taken from libjpeg's image pool by my_init_destination, so it starts null and lasts only for
    // one compression.
    JOCTET* buffer;
};

// The writer's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELENC_JPEG {
    // jpeg_install_errors points cinfo->err at this, and every jpeg_guarded call is given it.
    JpegErrorManager error;
    ZELENCODER_IMPL* encoder;
    uint8_t* row; // one input row: grey, or red, green, blue
    // Kept in the record, not on the stack, so mode -1 can still destroy it after an encode
    // stopped half-way.
    jpeg_compress_struct cinfo;
    bool created; // cinfo holds a compress object
    // Parameters.
    char comment[256]; // 405; empty: no comment marker
    int quality;       // 401
    // Row of kSampling, 0 to 3; greyscale output ignores it and uses 1 x 1.
    int sampling;      // 402
    bool progressive;  // 403
    bool greyscale;    // 404
    // Applies only when sampling is not 0: smoothing_factor becomes 100 minus quality, e.g. 6 at
    // the default quality of 94.
    bool smoothing;    // 406
};

ZELENC_JPEG* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_JPEG*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

// Clears each pointer and the created flag after freeing, so the calls at the start and end of
// encode and from mode -1 find nothing left to free a second time.
void release(ZELENC_JPEG* rec) {
    std::free(rec->row);
    rec->row = nullptr;
    if (rec->created)
        jpeg_destroy_compress(&rec->cinfo);
    rec->created = false;
}

// Hands `n` bytes of the buffer to the encoder's writer; a refused write leaves libjpeg as a write error.
void drain(j_compress_ptr cinfo, size_t n) {
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    int code = 0;
    // put_write reports failure by throwing; the exception is caught here instead of unwinding
    // through libjpeg's C code, and only its code goes on.
    try {
        put_write(dest->encoder, dest->buffer, static_cast<int>(n));
    } catch (const Error& e) {
        code = e.code();
    } catch (...) {
        code = ZELERR_WRITE;
    }
    // A failed write enters libjpeg's error path as a file write error, carrying the encoder's
    // code.
    if (code != 0)
        jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), code, JERR_FILE_WRITE);
}

// libjpeg calls this from jpeg_start_compress; the buffer comes from the image pool, which libjpeg
// frees itself.
void my_init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    dest->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                   JPOOL_IMAGE, kDestinationBufferSize));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kDestinationBufferSize;
}

// Called by libjpeg when the buffer is full: all 4096 bytes are drained and the buffer is offered
// again from its start; TRUE means the space is ready, no suspension.
boolean my_empty_output_buffer(j_compress_ptr cinfo) {
    drain(cinfo, kDestinationBufferSize);
    auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kDestinationBufferSize;
    return TRUE;
}

// At jpeg_finish_compress only the used part is drained: with 1000 bytes still free, 3096 are
// written.
void my_term_destination(j_compress_ptr cinfo) {
    drain(cinfo, kDestinationBufferSize - cinfo->dest->free_in_buffer);
}

// The usual luma weights, truncated toward zero: pure red 255 gives 76.245, so 76.
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
    const double v = 0.299 * r + 0.587 * g + 0.114 * b;
    return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
}

// Row y as libjpeg takes it, from a 24-bit pixel (blue, green, red) or a palette entry.
void build_row(ZELENCODER_IMPL* e, ZELENC_JPEG* rec, int y) {
    const uint8_t* src = y_adr(e, y);
    uint8_t* out = rec->row;
    const bool index = e->bit_count <= 8;
    for (int x = 0; x < e->width; ++x) {
        uint8_t r, g, b;
        if (index) {
            const PaletteEntry& p = e->palette[src[x]];
            r = p.red, g = p.green, b = p.blue;
        } else {
            // Stored pixels are blue, green, red; JCS_RGB takes red first.
            b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
        }
        if (rec->greyscale) {
            *out++ = grey_of(r, g, b);
        } else {
            *out++ = r;
            *out++ = g;
            *out++ = b;
        }
    }
}

void encode(ZELENCODER_IMPL* e, ZELENC_JPEG* rec) {
    // Drops whatever an earlier encode left before allocating anew.
    release(rec);
    set_byte_order(e, true);
    const int components = rec->greyscale ? 1 : 3;
    // One byte per component per pixel: width 640 needs 1920 bytes in colour, 640 in grey.
    rec->row =
        static_cast<uint8_t*>(zelalloc(static_cast<size_t>(components) * static_cast<size_t>(e->width)));
    if (!rec->row)
        error_abort(ZELERR_MEMORY);

    jpeg_compress_struct* cinfo = &rec->cinfo;
    // Must be in place before jpeg_create_compress, which needs an error manager.
    cinfo->err = jpeg_install_errors(rec->error, true);
    const int* luma = rec->greyscale ? kSampling[0] : kSampling[rec->sampling];
    const size_t comment_length = std::strlen(rec->comment);
    jpeg_check(jpeg_guarded(rec->error, [&] {
        rec->created = true; // jpeg_destroy copes with an object whose creation failed half-way
        jpeg_create_compress(cinfo);
        // The permanent pool keeps the manager until jpeg_destroy_compress, which frees it with
        // the rest.
        auto* dest = static_cast<JpegDestination*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpegDestination)));
        dest->encoder = e;
        dest->buffer = nullptr;
        dest->pub.init_destination = my_init_destination;
        dest->pub.empty_output_buffer = my_empty_output_buffer;
        dest->pub.term_destination = my_term_destination;
        cinfo->dest = &dest->pub;

        cinfo->image_width = static_cast<JDIMENSION>(e->width);
        cinfo->image_height = static_cast<JDIMENSION>(e->height);
        cinfo->input_gamma = 1.0;
        cinfo->input_components = components;
        cinfo->in_color_space = rec->greyscale ? JCS_GRAYSCALE : JCS_RGB;
        // jpeg_set_defaults needs in_color_space first and resets the compression fields, so every
        // setting below must follow it.
        jpeg_set_defaults(cinfo);
        // TRUE limits the quantisation tables to baseline values.
        jpeg_set_quality(cinfo, rec->quality, TRUE);
        if (rec->greyscale)
            jpeg_set_colorspace(cinfo, JCS_GRAYSCALE);

        // Optimal Huffman tables cost an extra pass over the data but give smaller files.
        cinfo->optimize_coding = TRUE;
        // Smoothing evens out the noise that subsampling would otherwise carry into the chroma.
        if (rec->sampling != 0 && rec->smoothing)
            cinfo->smoothing_factor = 100 - rec->quality;
        cinfo->dct_method = JDCT_FLOAT;
        cinfo->restart_interval = 0;
        cinfo->restart_in_rows = 0;
        // JFIF 1.0 with density unit 0 and 1 by 1: only the pixel aspect ratio, no resolution.
        cinfo->write_JFIF_header = TRUE;
        cinfo->JFIF_major_version = 1;
        cinfo->JFIF_minor_version = 0;
        cinfo->density_unit = 0;
        cinfo->X_density = 1;
        cinfo->Y_density = 1;
        cinfo->write_Adobe_marker = FALSE;
        // Luma uses table 0 and the sampling row; chroma uses table 1 at 1 x 1, so row 2 (2 x 2)
        // gives 4:2:0.
        jpeg_component_info* comp = cinfo->comp_info;
        comp[0].component_id = 1;
        comp[0].h_samp_factor = luma[0];
        comp[0].v_samp_factor = luma[1];
        comp[0].quant_tbl_no = 0;
        comp[0].dc_tbl_no = 0;
        comp[0].ac_tbl_no = 0;
        for (int c = 1; c < cinfo->num_components; ++c) {
            comp[c].component_id = c + 1;
            comp[c].h_samp_factor = 1;
            comp[c].v_samp_factor = 1;
            comp[c].quant_tbl_no = 1;
            comp[c].dc_tbl_no = 1;
            comp[c].ac_tbl_no = 1;
        }
        // Builds its scan script from the component settings, so it comes after them.
        if (rec->progressive)
            jpeg_simple_progression(cinfo);
        // A comment marker must be written after jpeg_start_compress and before the first
        // scanline.
        jpeg_start_compress(cinfo, TRUE);
        if (comment_length > 0)
            jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(rec->comment),
                              static_cast<unsigned>(comment_length));
    }));

    // One row at a time, each call guarded, so only one row of samples is ever held.
    for (int y = 0; y < e->height; ++y) {
        build_row(e, rec, y);
        JSAMPROW row = rec->row;
        jpeg_check(jpeg_guarded(rec->error, [&] { jpeg_write_scanlines(cinfo, &row, 1); }));
        do_progress(e->progress, static_cast<unsigned>(y + 1), static_cast<unsigned>(e->height));
    }
    // Flushes the remaining bytes through my_term_destination.
    jpeg_check(jpeg_guarded(rec->error, [&] { jpeg_finish_compress(cinfo); }));
    release(rec);
}

} // namespace

// Mode -1 releases what the record holds but not the record memory itself; mode 0 creates the
// record; any other mode encodes.
void zel_encode_jpeg(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELENC_JPEG*>(e->work))
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_JPEG)))
            error_abort(ZELERR_MEMORY);
        ZELENC_JPEG* rec = record(e);
        rec->encoder = e;
        std::strcpy(rec->comment, kDefaultComment);
        rec->quality = kDefaultQuality;
        rec->smoothing = true;
        return;
    }
    encode(e, record(e));
}

// Other formats also keep their record in e->work, so the format id and encode function are both
// checked before it is cast.
int zelenc_setparam_jpeg(ZELENCODER_IMPL* e, unsigned type, long a, long) {
    auto* rec = static_cast<ZELENC_JPEG*>(e->work);
    if (e->format.id != ZELFMT_JPEG || e->format.encode != zel_encode_jpeg || !rec)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_JPEG_QUALITY:
        if (a < 1 || a > 100)
            return ZELERR_BADARG;
        rec->quality = static_cast<int>(a);
        break;
    case ZELENCPARAM_JPEG_SAMPLING:
        if (a < 0 || a > 3)
            return ZELERR_BADARG;
        rec->sampling = static_cast<int>(a);
        break;
    case ZELENCPARAM_JPEG_PROGRESSIVE:
        rec->progressive = a != 0;
        break;
    case ZELENCPARAM_JPEG_GREYSCALE:
        rec->greyscale = a != 0;
        break;
    case ZELENCPARAM_JPEG_COMMENT:
        // The buffer is cleared and at most 255 characters are copied, so the text always ends in
        // a zero; a null pointer leaves it empty, meaning no comment marker.
        std::memset(rec->comment, 0, sizeof(rec->comment));
        if (const char* text = reinterpret_cast<const char*>(a))
            std::strncpy(rec->comment, text, sizeof(rec->comment) - 1);
        break;
    case ZELENCPARAM_JPEG_SMOOTHING:
        rec->smoothing = a != 0;
        break;
    default:
        return ZELERR_PARAM;
    }
    return ZELERR_SUCCESS;
}

} // namespace zel

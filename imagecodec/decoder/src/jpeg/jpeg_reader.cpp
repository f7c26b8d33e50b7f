// The JPEG reader: greyscale files as 8-bit images with the grey ramp, every other colour space libjpeg can
// turn into RGB as 24-bit images, never with alpha; colour spaces it cannot (CMYK, YCCK) probe as 24-bit
// images and fail to decode with 102. Error handling with libjpeg: see imagecodec/jpeg_guard.h.
//
// Quirk kept on purpose: a file that ends early, even in the middle of its scan data, decodes to a
// full-size image with success. The source manager answers the end of the data with an end-of-image
// marker, and libjpeg fills what is missing.
#include "imagecodec/core/jpeg_guard.h"
#include "imagecodec/decoder/decoder_formats.h"

#include <new>

namespace zel {

namespace {

constexpr size_t kSourceBufferSize = 4096;

// The source manager: libjpeg's part, then ours. Allocated from the decompress object's permanent pool.
struct JpegSource {
    jpeg_source_mgr pub; // first: libjpeg sees only this part
    ZELDECODER_IMPL* decoder;
    bool start_of_file;
    JOCTET* buffer;
};

// The reader's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELDEC_JPEG {
    JpegErrorManager error;
    ZELDECODER_IMPL* decoder;
    jpeg_decompress_struct cinfo;
    bool created; // cinfo holds a decompress object
};

void release(ZELDEC_JPEG* rec) {
    if (rec->created)
        jpeg_destroy_decompress(&rec->cinfo);
    rec->created = false;
}

void my_init_source(j_decompress_ptr cinfo) {
    reinterpret_cast<JpegSource*>(cinfo->src)->start_of_file = true;
}

// Refills from the decoder's reader (in end-of-data mode). At the end of the data the buffer gets an
// end-of-image marker, so a cut file ends as if it were complete.
boolean my_fill_input_buffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    int got = 0;
    int code = 0;
    try {
        got = get_read(src->decoder, src->buffer, static_cast<int>(kSourceBufferSize));
    } catch (const Error& e) {
        code = e.code();
    } catch (const std::bad_alloc&) {
        code = ZELERR_MEMORY;
    } catch (...) {
        code = ZELERR_TRUNCATED;
    }
    if (code != 0)
        jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), code, JERR_INPUT_EOF);
    if (got <= 0) {
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    src->start_of_file = false;
    return TRUE;
}

void my_skip_input_data(j_decompress_ptr cinfo, long n) {
    if (n <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    while (static_cast<size_t>(n) > src->bytes_in_buffer) {
        n -= static_cast<long>(src->bytes_in_buffer);
        my_fill_input_buffer(cinfo);
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= static_cast<size_t>(n);
}

void my_term_source(j_decompress_ptr) {}

// Creates the decompress object over the decoder's stream and reads the header (both modes).
void read_header(ZELDECODER_IMPL* d, ZELDEC_JPEG* rec) {
    release(rec);
    set_byte_order(d, true);
    rdpos_set_skip(d, 0);
    set_eof_mode(d, true); // after rdpos_set_skip, which clears it
    init_rgb(d, 8);

    jpeg_decompress_struct* cinfo = &rec->cinfo;
    cinfo->err = jpeg_install_errors(rec->error, false);
    jpeg_check(jpeg_guarded(rec->error, [&] {
        rec->created = true; // jpeg_destroy copes with an object whose creation failed half-way
        jpeg_create_decompress(cinfo);
        auto* src = static_cast<JpegSource*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                        JPOOL_PERMANENT, sizeof(JpegSource)));
        src->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                      JPOOL_PERMANENT, kSourceBufferSize));
        src->decoder = d;
        src->start_of_file = false;
        src->pub.init_source = my_init_source;
        src->pub.fill_input_buffer = my_fill_input_buffer;
        src->pub.skip_input_data = my_skip_input_data;
        src->pub.resync_to_restart = jpeg_resync_to_restart;
        src->pub.term_source = my_term_source;
        src->pub.next_input_byte = nullptr;
        src->pub.bytes_in_buffer = 0;
        cinfo->src = &src->pub;
        jpeg_read_header(cinfo, TRUE);
    }));
    const int bits = cinfo->jpeg_color_space == JCS_GRAYSCALE ? 8 : 24;
    set_size(d, static_cast<int>(cinfo->image_width), static_cast<int>(cinfo->image_height), bits, 0);
}

void decode(ZELDECODER_IMPL* d, ZELDEC_JPEG* rec) {
    read_header(d, rec);
    jpeg_decompress_struct* cinfo = &rec->cinfo;
    const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
    if (grey != (d->image->bmiHeader.biBitCount == 8))
        error_abort(ZELERR_MALFORMED); // the stream changed since the probe
    // libjpeg writes the rows in the image's own byte order: blue, green, red for colour.
    cinfo->out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    cinfo->dct_method = JDCT_FLOAT;
    cinfo->do_fancy_upsampling = TRUE;
    cinfo->do_block_smoothing = TRUE;
    cinfo->quantize_colors = FALSE;
    jpeg_check(jpeg_guarded(rec->error, [&] {
        jpeg_calc_output_dimensions(cinfo);
        jpeg_start_decompress(cinfo);
    }));
    const unsigned height = cinfo->output_height;
    while (cinfo->output_scanline < height) {
        JSAMPROW row = y_adr(d, static_cast<int>(cinfo->output_scanline));
        JDIMENSION rows = 0;
        jpeg_check(jpeg_guarded(rec->error, [&] { rows = jpeg_read_scanlines(cinfo, &row, 1); }));
        if (rows == 0)
            break;
        do_progress(d->progress, cinfo->output_scanline, height);
    }
    jpeg_check(jpeg_guarded(rec->error, [&] { jpeg_finish_decompress(cinfo); }));
    release(rec);
    call_singleimage_layercallback(d, 0);
}

} // namespace

void zel_decode_jpeg(ZELDECODER_IMPL* d, int mode) {
    auto* rec = static_cast<ZELDEC_JPEG*>(d->work);
    if (mode < 0) {
        if (rec)
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_JPEG)))
            error_abort(ZELERR_MEMORY);
        rec = static_cast<ZELDEC_JPEG*>(d->work);
        rec->decoder = d;
        read_header(d, rec);
        return;
    }
    if (!rec)
        error_abort(ZELERR_INVALID);
    decode(d, rec);
}

int zeldec_setparam_jpeg(ZELDECODER_IMPL*, unsigned, long, long) {
    return ZELERR_PARAM; // the reader has no parameters
}

} // namespace zel

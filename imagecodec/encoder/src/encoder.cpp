// The encoder interface: creation, binding to a stream and a format row, parameters, execute and close.
#include "imagecodec/core/file_impl.h"
#include "imagecodec/encoder/encoder_formats.h"

#include <cerrno>
#include <cstdio>

ZELENCODER_IMPL::ZELENCODER_IMPL(int format) : requested_id(format), formats(zel::zelenc_format_table) {}

ZELENCODER_IMPL::~ZELENCODER_IMPL() {
    zelMemFree(&work);
}

namespace zel {

void use_format_table(ZELENCODER_IMPL* encoder, std::span<const ZELENC_FORMAT> table) {
    if (encoder && !encoder->initialised)
        encoder->formats = table;
}

namespace {

// The row for the requested id, or with id 0 the first row that lists the name's extension.
const ZELENC_FORMAT* resolve_row(const ZELENCODER_IMPL* e, const wchar_t* name) {
    if (e->requested_id != 0) {
        for (const ZELENC_FORMAT& row : e->formats) {
            if (row.id == e->requested_id)
                return &row;
        }
        return nullptr;
    }
    const std::wstring ext = name ? lower_extension(name) : std::wstring();
    if (ext.empty())
        return nullptr;
    for (const ZELENC_FORMAT& row : e->formats) {
        if (extension_listed(row.extensions, ext))
            return &row;
    }
    return nullptr;
}

void release_format(ZELENCODER_IMPL* e) {
    if (!e->format.encode)
        return;
    try {
        e->format.encode(e, -1);
    } catch (...) {
    }
}

void release_stream(ZELENCODER_IMPL* e) {
    if (e->has_stream && e->cleanup)
        e->cleanup(e->stream);
    e->has_stream = false;
    e->stream = nullptr;
    e->output_file = nullptr;
}

// An image this library can read: a sane header, positive size, an addressable block.
bool usable_image(const BITMAPINFO* image, DibLayout& layout) {
    return image && image->bmiHeader.biSize == sizeof(BITMAPINFOHEADER) && dib_layout(image, layout) &&
           (image->bmiHeader.biCompression == 0 || image->bmiHeader.biCompression == 3);
}

// The alpha image must fit its colour image: a same-size 8-bit image for 24 bits, the 16 x 16 table with a
// palette entry for every index for index images.
bool alpha_fits(const BITMAPINFO* alpha, const DibLayout& colour) {
    DibLayout la;
    if (!usable_image(alpha, la) || la.bit_count != 8)
        return false;
    if (colour.bit_count == 8)
        return la.width == 16 && la.height == 16 && la.palette_count >= colour.palette_count;
    return la.width == colour.width && la.height == colour.height;
}

// Takes the facts of the layer's images; 107 for a layer this library cannot write.
int take_layer(ZELENCODER_IMPL* e, const ZELLAYER& layer) {
    DibLayout l;
    if (!layer_usable(layer) || !dib_layout(layer.image, l))
        return ZELERR_BADARG;
    e->image = layer.image;
    e->image_bits = zelDIBBits(layer.image);
    e->width = l.width;
    e->height = l.height;
    e->bit_count = l.bit_count;
    e->colours = l.palette_count;
    e->line_size = static_cast<int>(l.stride);
    e->has_alpha = layer.alpha != nullptr;
    e->alpha_image = layer.alpha;
    e->alpha_bits = layer.alpha ? zelDIBBits(layer.alpha) : nullptr;
    if (l.bit_count == 8) {
        const RGBQUAD* pal = zelDIBPalette(layer.image);
        const RGBQUAD* table = layer.alpha ? zelDIBPalette(layer.alpha) : nullptr;
        for (int i = 0; i < 256; ++i) {
            const auto k = static_cast<size_t>(i);
            if (i < l.palette_count) {
                e->palette[k] = PaletteEntry{pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue};
                e->alpha_table[k] = table ? table[i].rgbBlue : static_cast<uint8_t>(e->default_alpha);
            } else {
                e->palette[k] = PaletteEntry{0, 0, 0};
                e->alpha_table[k] = static_cast<uint8_t>(e->default_alpha);
            }
        }
    }
    return ZELERR_SUCCESS;
}

void forget_layer(ZELENCODER_IMPL* e) {
    e->image = nullptr;
    e->image_bits = nullptr;
    e->alpha_image = nullptr;
    e->alpha_bits = nullptr;
    e->has_alpha = false;
}

} // namespace

bool layer_usable(const ZELLAYER& layer) {
    DibLayout l;
    return usable_image(layer.image, l) && (l.bit_count == 8 || l.bit_count == 24) &&
           (!layer.alpha || alpha_fits(layer.alpha, l));
}

int ask_layer(ZELENCODER_IMPL* e, ZELLAYER& layer, unsigned index) {
    layer = ZELLAYER{};
    layer.user = e->layer_user;
    try {
        return e->layer_callback(&layer, index);
    } catch (...) {
        error_abort(ZELERR_MALFORMED);
    }
}

} // namespace zel

using namespace zel;

extern "C" {

ZELENCODER zelCreateEncoder(int format) {
    try {
        return new ZELENCODER_IMPL(format);
    } catch (...) {
        return nullptr;
    }
}

int zelEncoderInitialize(ZELENCODER e, void* stream, ZELWRITECALLBACK write, ZELSETPOSCALLBACK setpos,
                         ZELCLEANUPCALLBACK cleanup, const wchar_t* name) {
    if (!e || !write || e->initialised)
        return ZELERR_BADARG;
    int result = ZELERR_SUCCESS;
    const int rc = catch_abort([&] {
        // A stream left by a failed attempt is released, unless the caller hands the same one in again.
        if (e->has_stream && (e->stream != stream || e->cleanup != cleanup))
            release_stream(e);
        e->name = name ? name : L"";
        e->stream = stream;
        e->write = write;
        e->setpos = setpos;
        e->cleanup = cleanup;
        e->has_stream = true;
        e->buffered = 0;
        e->write_pos = 0;
        e->big_endian = false;
        const ZELENC_FORMAT* row = resolve_row(e, e->name.c_str());
        if (!row) {
            result = ZELERR_BADARG;
            return;
        }
        e->format = *row;
        e->requested_id = row->id;
        result = catch_abort([&] { e->format.encode(e, 0); });
        release_format(e);
        if (result != ZELERR_SUCCESS) {
            zelMemFree(&e->work);
            e->format = ZELENC_FORMAT{};
            return;
        }
        e->initialised = true;
    });
    return rc != ZELERR_SUCCESS ? rc : result;
}

int zelEncoderInitializeFromFile(ZELENCODER e, const wchar_t* path) {
    if (!e || !path || !*path || e->initialised)
        return ZELERR_BADARG;
    // The output is written beside the file and takes its place only when an execute succeeds.
    std::unique_ptr<ReplacingOutput> output;
    if (const int rc = catch_abort([&] {
            if (!resolve_row(e, path))
                error_abort(ZELERR_BADARG);
            errno = 0;
            output = ReplacingOutput::open(path);
            if (!output)
                error_abort(file_error(ZELERR_FILE));
        }))
        return rc;
    const int rc = zelEncoderInitialize(e, output.get(), zelsrm_output_write, zelsrm_output_setpos,
                                        zelsrm_output_cleanup, path);
    if (rc != ZELERR_SUCCESS) {
        if (e->has_stream && e->stream == output.get()) {
            e->has_stream = false;
            e->stream = nullptr;
        }
        return rc; // the temporary file goes with `output`
    }
    e->output_file = output.release(); // owned by the stream from here on
    return rc;
}

int zelSetEncoderParam(ZELENCODER e, unsigned type, long a, long b) {
    if (!e)
        return ZELERR_BADARG;
    if (type == ZELENCPARAM_FORMAT) {
        e->requested_id = static_cast<int>(a);
        return ZELERR_SUCCESS;
    }
    if (!e->initialised || !e->format.setparam)
        return ZELERR_PARAM;
    int result = ZELERR_PARAM;
    if (const int rc = catch_abort([&] { result = e->format.setparam(e, type, a, b); }))
        return rc;
    return result;
}

int zelSetEncoderLayerCallback(ZELENCODER e, ZELLAYERCALLBACK callback, void* user) {
    if (!e)
        return ZELERR_BADARG;
    e->layer_callback = callback;
    e->layer_user = user;
    return ZELERR_SUCCESS;
}

int zelSetEncoderProgressCallback(ZELENCODER e, ZELPROGRESSCALLBACK callback, long user) {
    if (!e)
        return ZELERR_BADARG;
    e->progress.callback = callback;
    e->progress.user = user;
    return ZELERR_SUCCESS;
}

int zelEncoderExecute(ZELENCODER e) {
    if (!e)
        return ZELERR_BADARG;
    if (!e->initialised)
        return ZELERR_NOTINIT;
    if (!e->layer_callback)
        return ZELERR_BADARG;
    e->default_alpha = 0;
    ZELLAYER layer{};
    layer.user = e->layer_user;
    if (e->layer_callback(&layer, 0) != ZELERR_SUCCESS)
        return ZELERR_BADARG;
    if (const int rc = catch_abort([&] { do_progress(e->progress, 0, 1); }))
        return rc;
    if (const int rc = take_layer(e, layer))
        return rc;

    int rc = catch_abort([&] { e->format.encode(e, 1); });
    release_format(e);
    if (rc == ZELERR_SUCCESS)
        zelMemFree(&e->work);
    // A write that fails here is as much a failure as one during the encode: the output is incomplete.
    const bool flushed = wr_close(e);
    if (rc == ZELERR_SUCCESS && !flushed)
        rc = ZELERR_WRITE;
    const int done = catch_abort([&] { do_progress(e->progress, 1, 1); });
    if (rc == ZELERR_SUCCESS)
        rc = done;
    // Only a complete output replaces the file. Why it could not is the caller's to tell (a file another
    // process holds is not a full disk), so errno leaves here as the commit set it.
    int commit_error = 0;
    if (rc == ZELERR_SUCCESS && e->output_file && !e->output_file->commit()) {
        commit_error = errno;
        rc = file_error(ZELERR_WRITE);
    }
    forget_layer(e);
    if (commit_error != 0)
        errno = commit_error;
    return rc;
}

int zelCloseEncoder(ZELENCODER e) {
    if (!e)
        return ZELERR_BADARG;
    release_format(e);
    release_stream(e);
    delete e;
    return ZELERR_SUCCESS;
}

} // extern "C"

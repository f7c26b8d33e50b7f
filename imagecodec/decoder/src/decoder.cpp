// The decoder interface: creation, binding to a stream, format selection, parameters, execute and close.
#include "imagecodec/core/file_impl.h"
#include "imagecodec/decoder/decoder_formats.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

ZELDECODER_IMPL::ZELDECODER_IMPL() : formats(zel::zeldec_format_table) {}

ZELDECODER_IMPL::~ZELDECODER_IMPL() {
    zelMemFree(&work);
}

namespace zel {

void use_format_table(ZELDECODER_IMPL* decoder, std::span<const ZELDEC_FORMAT> table) {
    if (decoder && !decoder->initialised)
        decoder->formats = table;
}

namespace {

// Runs a format's release step. It must not raise; should it anyway, the failure is already reported by
// the step that ran before it.
void release_format(ZELDECODER_IMPL* d, DecodeFunction decode) {
    if (!decode)
        return;
    try {
        decode(d, -1);
    } catch (...) {
    }
}

// The image facts every probe starts from, so that a probe never inherits what a refused one declared.
void reset_image_facts(ZELDECODER_IMPL* d) {
    d->width = 1;
    d->height = 1;
    d->bit_count = 0;
    d->colours = 0;
    d->line_size = 0;
    d->size_fixed = false;
    d->has_alpha = false;
    d->alpha_kind = 0;
    d->default_alpha = 255;
    init_rgb(d, 8);
    d->layer_count = 0;
    d->animation_mode = 0;
    d->animation_loops = 0;
    d->layers.clear();
}

// Position 0 of the stream, with the reader's settings as initialisation leaves them.
void rewind_reader(ZELDECODER_IMPL* d) {
    d->big_endian = false;
    rdpos_set_skip(d, 0);
}

// Runs the probe of one format: its result, 0 when it accepted the data.
int probe(ZELDECODER_IMPL* d, const ZELDEC_FORMAT& row) {
    reset_image_facts(d);
    const int rc = catch_abort([&] {
        rewind_reader(d);
        row.decode(d, 0);
    });
    release_format(d, row.decode);
    if (rc != ZELERR_SUCCESS) {
        zelMemFree(&d->work);
        return rc;
    }
    d->format = row;
    d->initialised = true;
    return ZELERR_SUCCESS;
}

bool accepted(const ZELDECODER_IMPL* d, int id) {
    return d->accepted.empty() || std::find(d->accepted.begin(), d->accepted.end(), id) != d->accepted.end();
}

void release_stream(ZELDECODER_IMPL* d) {
    if (d->has_stream && d->cleanup)
        d->cleanup(d->stream);
    d->has_stream = false;
    d->stream = nullptr;
}

int select_format(ZELDECODER_IMPL* d) {
    // A probe that ran short of memory may have refused the data of its own format: when no format takes
    // the data, that is the answer, not data that no format reads.
    bool short_of_memory = false;
    const auto accepts = [&](const ZELDEC_FORMAT& row) {
        const int rc = probe(d, row);
        short_of_memory = short_of_memory || rc == ZELERR_MEMORY;
        return rc == ZELERR_SUCCESS;
    };
    if (!d->name.empty() && !d->ignore_extension) {
        const std::wstring ext = lower_extension(d->name);
        if (!ext.empty()) {
            // Only the first row that lists the extension is tried; the accepted list does not apply here.
            for (const ZELDEC_FORMAT& row : d->formats) {
                if (extension_listed(row.extensions, ext)) {
                    if (accepts(row))
                        return ZELERR_SUCCESS;
                    break;
                }
            }
        }
    }
    for (const ZELDEC_FORMAT& row : d->formats) {
        if (accepted(d, row.id) && accepts(row))
            return ZELERR_SUCCESS;
    }
    reset_image_facts(d);
    zelMemFree(&d->work);
    return short_of_memory ? ZELERR_MEMORY : ZELERR_INVALID;
}

} // namespace

} // namespace zel

using namespace zel;

extern "C" {

ZELDECODER zelCreateDecoder(void) {
    try {
        return new ZELDECODER_IMPL;
    } catch (...) {
        return nullptr;
    }
}

int zelDecoderInitialize(ZELDECODER d, void* stream, unsigned size, ZELREADCALLBACK read,
                         ZELSETPOSCALLBACK setpos, ZELCLEANUPCALLBACK cleanup, const wchar_t* name) {
    if (!d || size == 0 || !read || d->initialised)
        return ZELERR_BADARG;
    int result = ZELERR_SUCCESS;
    const int rc = catch_abort([&] {
        // A stream left by a failed attempt is released, unless the caller hands the same one in again.
        if (d->has_stream && (d->stream != stream || d->cleanup != cleanup))
            release_stream(d);
        d->name = name ? name : L"";
        d->stream = stream;
        d->read = read;
        d->setpos = setpos;
        d->cleanup = cleanup;
        d->has_stream = true;
        d->stream_size = size;
        d->buffered = 0;
        d->buffer_pos = 0;
        d->base = 0;
        d->read_pos = 0;
        d->end_reached = false;
        d->eof_mode = false;
        d->big_endian = false;
        result = select_format(d);
    });
    return rc != ZELERR_SUCCESS ? rc : result;
}

int zelDecoderInitializeFromFile(ZELDECODER d, const wchar_t* path) {
    if (!d || !path || !*path || d->initialised)
        return ZELERR_BADARG;
    // Only a regular file: a FIFO would block the open (and with it every conversion waiting behind this
    // one), and a folder or device holds no image. A file there that cannot be opened for want of memory is
    // no missing file.
    std::FILE* file = nullptr;
    if (const int rc = catch_abort([&] {
            errno = 0;
            file = zelfopen_regular(path, L"rb");
            if (!file)
                error_abort(file_error(ZELERR_FILE));
        }))
        return rc;
    // Only a size that fits the interface.
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        std::fclose(file);
        return ZELERR_FILE;
    }
    const int rc = zelDecoderInitialize(d, file, static_cast<unsigned>(st.st_size), zelsrm_read,
                                        zelsrm_setpos, zelsrm_cleanup, path);
    if (!(d->has_stream && d->stream == file))
        std::fclose(file);
    return rc;
}

int zelSetDecoderParam(ZELDECODER d, unsigned type, long a, long b) {
    if (!d)
        return ZELERR_BADARG;
    switch (type) {
    case ZELDECPARAM_FORMATS:
        return catch_abort([&] {
            d->accepted.clear();
            if (a != 0 && b > 0) {
                const int* ids = reinterpret_cast<const int*>(a);
                d->accepted.assign(ids, ids + b);
            }
        });
    case ZELDECPARAM_IGNORE_EXTENSION:
        d->ignore_extension = a != 0;
        return ZELERR_SUCCESS;
    default:
        if (!d->initialised || !d->format.setparam)
            return ZELERR_PARAM;
        int result = ZELERR_PARAM;
        if (const int rc = catch_abort([&] { result = d->format.setparam(d, type, a, b); }))
            return rc;
        return result;
    }
}

int zelSetDecoderLayerCallback(ZELDECODER d, ZELLAYERCALLBACK callback, void* user) {
    if (!d)
        return ZELERR_BADARG;
    d->layer_callback = callback;
    d->layer_user = user;
    return ZELERR_SUCCESS;
}

int zelSetDecoderProgressCallback(ZELDECODER d, ZELPROGRESSCALLBACK callback, long user) {
    if (!d)
        return ZELERR_BADARG;
    d->progress.callback = callback;
    d->progress.user = user;
    return ZELERR_SUCCESS;
}

int zelDecoderGetDocInfo(ZELDECODER d, unsigned type, int* value, long /*reserved*/) {
    if (!d || !d->initialised)
        return ZELERR_NOTINIT;
    if (!value)
        return ZELERR_BADARG;
    switch (type) {
    case ZELDOCINFO_FORMAT:
        *value = d->format.id;
        break;
    case ZELDOCINFO_WIDTH:
        *value = d->width;
        break;
    case ZELDOCINFO_HEIGHT:
        *value = d->height;
        break;
    case ZELDOCINFO_BITCOUNT:
        *value = d->bit_count;
        break;
    case ZELDOCINFO_LAYERCOUNT:
        *value = d->layer_count;
        break;
    case ZELDOCINFO_ANIMATIONMODE:
        *value = d->animation_mode;
        break;
    case ZELDOCINFO_LOOPCOUNT:
        *value = d->animation_loops;
        break;
    default:
        return ZELERR_BADARG;
    }
    return ZELERR_SUCCESS;
}

int zelDecoderExecute(ZELDECODER d) {
    if (!d)
        return ZELERR_BADARG;
    if (!d->initialised)
        return ZELERR_NOTINIT;
    if (const int rc = catch_abort([&] { do_progress(d->progress, 0, 1); }))
        return rc;

    int rc = catch_abort([&] {
        rewind_reader(d);
        d->size_fixed = true;
        const bool index_colour = d->bit_count <= 8;
        const unsigned width4 = zelWidthBytes(d->width);
        const unsigned width4x3 = zelWidthBytes(3 * d->width);
        d->line_size = static_cast<int>(index_colour ? width4 : width4x3);
        d->image.reset(zelDIBAlloc(d->width, d->height, static_cast<unsigned>(d->bit_count),
                                   static_cast<unsigned>(d->colours)));
        d->work_buffer = alloc_block(size_t{width4x3} + width4 + 16);
        if (!d->image || !d->work_buffer)
            error_abort(ZELERR_MEMORY);
        d->image_bits = zelDIBBits(d->image.get());
        d->line = d->work_buffer.get() + width4;
        if (d->has_alpha) {
            d->alpha_image.reset(zelDIBAllocAlpha(d->width, d->height, static_cast<unsigned>(d->bit_count)));
            if (!d->alpha_image)
                error_abort(ZELERR_MEMORY);
            d->alpha_bits = zelDIBBits(d->alpha_image.get());
            if (!index_colour)
                d->alpha_line = d->work_buffer.get();
        }
        d->format.decode(d, 1);
    });
    release_format(d, d->format.decode);

    rd_close(d);
    d->work_buffer.reset();
    d->image_bits = nullptr;
    d->line = nullptr;
    d->alpha_bits = nullptr;
    d->alpha_line = nullptr;

    const int done = catch_abort([&] { do_progress(d->progress, 1, 1); });
    if (rc == ZELERR_SUCCESS)
        rc = done;
    d->image.reset();
    d->alpha_image.reset();
    return rc;
}

int zelCloseDecoder(ZELDECODER d) {
    if (!d)
        return ZELERR_BADARG;
    if (d->initialised)
        release_format(d, d->format.decode);
    release_stream(d);
    delete d;
    return ZELERR_SUCCESS;
}

} // extern "C"

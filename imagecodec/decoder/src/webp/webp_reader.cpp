// The WebP reader: a still WebP file (lossy, lossless or extended) as a 24-bit image, with an alpha image
// when the file has alpha, through libwebp's decoding interface (WebPDecode) over the whole file in memory.
// Animated files pass the probe (their header is a valid WebP header) and are refused by the decode (102).
#include "imagecodec/decoder/decoder_formats.h"

#include <cstring>
#include <webp/decode.h>
#include <webp/types.h>

namespace zel {

namespace {

// Smallest and largest stream the reader takes: a RIFF header with the start of a chunk, and 500 MiB.
constexpr unsigned kMinStreamSize = 17;
constexpr unsigned kMaxStreamSize = 524288000;

// The reader's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELDEC_WEBP {
    ZELDECODER_IMPL* decoder;
    int width;
    int height;
    uint8_t* file; // the whole stream
    size_t file_size;
};

// libwebp's decoded pixels, freed with their record. A decode that ran short of memory is told apart from
// data libwebp refuses.
class DecodedPixels {
public:
    DecodedPixels(const ZELDEC_WEBP* rec, bool alpha) {
        if (!WebPInitDecoderConfig(&config_))
            error_abort(ZELERR_INVALID); // a libwebp other than the one this was built with
        config_.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
        // Without a progress hook, cropping or scaling, an abort is libwebp's own output set-up failing,
        // which it does only for want of memory.
        const VP8StatusCode status = WebPDecode(rec->file, rec->file_size, &config_);
        if (status == VP8_STATUS_OUT_OF_MEMORY || status == VP8_STATUS_USER_ABORT)
            error_abort(ZELERR_MEMORY);
        if (status != VP8_STATUS_OK)
            error_abort(ZELERR_INVALID);
    }
    ~DecodedPixels() { WebPFreeDecBuffer(&config_.output); }
    DecodedPixels(const DecodedPixels&) = delete;
    DecodedPixels& operator=(const DecodedPixels&) = delete;

    int width() const { return config_.output.width; }
    int height() const { return config_.output.height; }
    const uint8_t* row(int y) const {
        const WebPRGBABuffer& rgba = config_.output.u.RGBA;
        return rgba.rgba + static_cast<size_t>(y) * static_cast<size_t>(rgba.stride);
    }

private:
    WebPDecoderConfig config_{};
};

void release(ZELDEC_WEBP* rec) {
    std::free(rec->file);
    rec->file = nullptr;
    rec->file_size = 0;
}

// Checks the signature, loads the whole stream and declares the image (both modes).
void read_header(ZELDECODER_IMPL* d, ZELDEC_WEBP* rec) {
    release(rec);
    const unsigned size = rdfsize_get(d);
    if (size < kMinStreamSize || size > kMaxStreamSize)
        error_abort(ZELERR_INVALID);
    set_byte_order(d, false);
    rdpos_set_skip(d, 0);
    uint8_t head[16];
    // "VP8" followed by any fourth character: lossy ("VP8 "), lossless ("VP8L") or extended ("VP8X").
    if (get_read(d, head, sizeof head) != static_cast<int>(sizeof head) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0 ||
        std::memcmp(head + 12, "VP8", 3) != 0)
        error_abort(ZELERR_INVALID);

    rdpos_set(d, 0);
    rec->file = static_cast<uint8_t*>(zelalloc(size));
    if (!rec->file)
        error_abort(ZELERR_MEMORY);
    rec->file_size = static_cast<size_t>(get_read(d, rec->file, static_cast<int>(size)));

    int width = 0, height = 0;
    if (!WebPGetInfo(rec->file, rec->file_size, &width, &height))
        error_abort(ZELERR_TRUNCATED);
    if (width <= 0 || height <= 0)
        error_abort(ZELERR_INVALID);
    if (width > kMaxImageSide || height > kMaxImageSide)
        error_abort(ZELERR_UNSUPPORTED);
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(rec->file, rec->file_size, &features) != VP8_STATUS_OK || features.width != width ||
        features.height != height)
        error_abort(ZELERR_INVALID);
    rec->width = width;
    rec->height = height;
    set_size(d, width, height, 24, 0);
    if (features.has_alpha)
        set_alpha(d, 1);
}

void decode(ZELDECODER_IMPL* d, ZELDEC_WEBP* rec) {
    read_header(d, rec);
    const bool alpha = d->has_alpha;
    do_progress(d->progress, 10, 100);
    {
        const DecodedPixels pixels(rec, alpha);
        const int width = pixels.width(), height = pixels.height();
        if (width != rec->width || height != rec->height || width > d->width || height > d->height)
            error_abort(ZELERR_INVALID);
        do_progress(d->progress, 90, 100);
        for (int y = 0; y < height; ++y) {
            if (alpha)
                put_bgra_row(d, y, pixels.row(y), width);
            else
                std::memcpy(y_adr(d, y), pixels.row(y), 3 * static_cast<size_t>(width));
        }
    }
    call_singleimage_layercallback(d, 0);
    do_progress(d->progress, 100, 100);
    release(rec);
}

} // namespace

void zel_decode_webp(ZELDECODER_IMPL* d, int mode) {
    auto* rec = static_cast<ZELDEC_WEBP*>(d->work);
    if (mode < 0) {
        if (rec)
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&d->work, sizeof(ZELDEC_WEBP)))
            error_abort(ZELERR_MEMORY);
        rec = static_cast<ZELDEC_WEBP*>(d->work);
        rec->decoder = d;
        read_header(d, rec);
        return;
    }
    if (!rec)
        error_abort(ZELERR_INVALID);
    decode(d, rec);
}

// The reader has no parameters of its own; once bound it accepts every type without effect.
int zeldec_setparam_webp(ZELDECODER_IMPL* d, unsigned, long, long) {
    if (!d || d->format.id != ZELFMT_WEBP || d->format.decode != zel_decode_webp || !d->work)
        return ZELERR_PARAM;
    return ZELERR_SUCCESS;
}

} // namespace zel

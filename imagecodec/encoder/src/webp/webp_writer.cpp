// The WebP writer: a layer as a lossy or lossless WebP file (with alpha when the layer has an alpha image),
// through libwebp's encoding interface over a blue-green-red(-alpha) buffer of the whole image.
#include "imagecodec/encoder/encoder_formats.h"

#include <webp/encode.h>
#include <webp/types.h>

namespace zel {

namespace {

constexpr int kDefaultQuality = 80;

// The writer's work record (plain data: it lives in zelMemAlloc memory and mode -1 releases what it holds).
struct ZELENC_WEBP {
    ZELENCODER_IMPL* encoder;
    int lossless; // 701
    int quality;  // 702
    uint8_t* pixels;
};

// The lossless encodes' quality, as libwebp's simple interface gives them.
constexpr float kLosslessQuality = 70.f;

// libwebp's picture and the file it writes into memory, freed together.
struct WebPEncoding {
    WebPConfig config{};
    WebPPicture picture{};
    WebPMemoryWriter file{};
    WebPEncoding() { WebPMemoryWriterInit(&file); }
    ~WebPEncoding() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&file);
    }
    WebPEncoding(const WebPEncoding&) = delete;
    WebPEncoding& operator=(const WebPEncoding&) = delete;
};

// The ZELERR value of a failed import or encode: libwebp's own lack of memory, and a failed write, which into
// memory is one too, are told apart from the rest. libwebp fails without naming an error only where its
// own allocations failed (the import of the pixels, the encoder of the alpha plane): every picture of a
// valid size can be encoded.
int encode_error(const WebPPicture& picture) {
    switch (picture.error_code) {
    case VP8_ENC_OK:
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BAD_WRITE:
        return ZELERR_MEMORY;
    default:
        return ZELERR_INVALID;
    }
}

ZELENC_WEBP* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_WEBP*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

void release(ZELENC_WEBP* rec) {
    std::free(rec->pixels);
    rec->pixels = nullptr;
}

// The layer as rows of blue, green, red (and alpha), top row first, without gaps.
void fill_pixels(ZELENCODER_IMPL* e, uint8_t* out, bool alpha) {
    const bool index = e->bit_count <= 8;
    for (int y = 0; y < e->height; ++y) {
        const uint8_t* src = y_adr(e, y);
        const uint8_t* a = alpha && !index ? alpha_y_adr(e, y) : nullptr;
        for (int x = 0; x < e->width; ++x) {
            if (index) {
                const uint8_t i = src[x];
                const PaletteEntry& p = e->palette[i];
                *out++ = p.blue;
                *out++ = p.green;
                *out++ = p.red;
                if (alpha)
                    *out++ = e->alpha_table[i];
            } else {
                *out++ = src[3 * x];
                *out++ = src[3 * x + 1];
                *out++ = src[3 * x + 2];
                if (alpha)
                    *out++ = a[x];
            }
        }
    }
}

void encode(ZELENCODER_IMPL* e, ZELENC_WEBP* rec) {
    release(rec);
    const bool alpha = e->has_alpha;
    const int channels = alpha ? 4 : 3;
    rec->pixels = static_cast<uint8_t*>(zelalloc(
        static_cast<size_t>(e->width) * static_cast<size_t>(e->height) * static_cast<size_t>(channels)));
    if (!rec->pixels)
        error_abort(ZELERR_MEMORY);
    fill_pixels(e, rec->pixels, alpha);
    do_progress(e->progress, 10, 100);

    // The settings of libwebp's simple interface (WebPEncodeBGRA and its kin), through the interface that
    // says why an encode failed.
    WebPEncoding webp;
    const float quality = rec->lossless ? kLosslessQuality : static_cast<float>(rec->quality);
    if (!WebPConfigPreset(&webp.config, WEBP_PRESET_DEFAULT, quality) || !WebPPictureInit(&webp.picture))
        error_abort(ZELERR_INVALID); // a libwebp other than the one this was built with
    webp.config.lossless = rec->lossless ? 1 : 0;
    webp.picture.use_argb = webp.config.lossless;
    webp.picture.width = e->width;
    webp.picture.height = e->height;
    webp.picture.writer = WebPMemoryWrite;
    webp.picture.custom_ptr = &webp.file;
    const int stride = e->width * channels;
    const int imported = alpha ? WebPPictureImportBGRA(&webp.picture, rec->pixels, stride)
                               : WebPPictureImportBGR(&webp.picture, rec->pixels, stride);
    if (!imported || !WebPEncode(&webp.config, &webp.picture))
        error_abort(encode_error(webp.picture));
    if (webp.file.size == 0 || !webp.file.mem)
        error_abort(ZELERR_INVALID);
    if (webp.file.size > static_cast<size_t>(INT32_MAX))
        error_abort(ZELERR_UNSUPPORTED);
    put_write(e, webp.file.mem, static_cast<int>(webp.file.size));
    release(rec);
    do_progress(e->progress, 100, 100);
}

} // namespace

void zel_encode_webp(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELENC_WEBP*>(e->work))
            release(rec);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_WEBP)))
            error_abort(ZELERR_MEMORY);
        ZELENC_WEBP* rec = record(e);
        rec->encoder = e;
        rec->quality = kDefaultQuality;
        return;
    }
    encode(e, record(e));
}

int zelenc_setparam_webp(ZELENCODER_IMPL* e, unsigned type, long a, long) {
    auto* rec = e ? static_cast<ZELENC_WEBP*>(e->work) : nullptr;
    if (!rec || e->format.id != ZELFMT_WEBP || e->format.encode != zel_encode_webp)
        return ZELERR_PARAM;
    switch (type) {
    case ZELENCPARAM_WEBP_LOSSLESS:
        if (a < 0 || a > 1)
            return ZELERR_BADARG;
        rec->lossless = static_cast<int>(a);
        return ZELERR_SUCCESS;
    case ZELENCPARAM_WEBP_QUALITY:
        if (a < 0 || a > 100)
            return ZELERR_BADARG;
        rec->quality = static_cast<int>(a);
        return ZELERR_SUCCESS;
    default:
        return ZELERR_PARAM;
    }
}

} // namespace zel

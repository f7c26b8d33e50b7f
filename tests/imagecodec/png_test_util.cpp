/*
 * Test helpers for the PNG codec. decode_bytes and decode_file create and initialise a decoder and
 * pass it to run. When initialisation succeeded, run reads size and bit count, applies parameters
 * and executes with a layer callback that copies what is delivered; it closes the decoder whatever
 * happened. make_png writes a PNG with libpng into a byte vector through append, and read_facts
 * reads one back through take, expanding it to RGBA8 and collecting header, palette, transparency,
 * sBIT and text facts. encode_layer forwards to the shared encoder helper and checks each
 * parameter's result.
 */
#include "png_test_util.h"
#include "layer_codec_util.h"

#include "test_support.h"

#include "imagecodec/encoder/zelencoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <png.h>

namespace pngtest {

namespace {

// The callback casts layer->user back to this object, which run passes as the callback's user
// pointer. Each call replaces image and alpha, so only the last layer's pixels remain while layers
// counts every call.
struct Capture {
    Decoded* out;
    static int callback(ZELLAYER* layer, unsigned) {
        auto* self = static_cast<Capture*>(layer->user);
        ++self->out->layers;
        self->out->image.reset(zelDIBDuplicate(layer->image));
        self->out->alpha.reset(layer->alpha ? zelDIBDuplicate(layer->alpha) : nullptr);
        EXPECT_EQ(layer->image_size, zelDIBSize(layer->image));
        return 0;
    }
};

// When init is non-zero, nothing but the close runs, so execute and the sizes keep their defaults.
// capture lives on the stack, which is enough because the callback is only used during
// zelDecoderExecute.
Decoded run(ZELDECODER d, int init, const Params& params) {
    Decoded out;
    out.init = init;
    if (init == 0) {
        zelDecoderGetDocInfo(d, ZELDOCINFO_WIDTH, &out.width, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_HEIGHT, &out.height, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_BITCOUNT, &out.bits_before, 0);
        for (const auto& [type, a] : params)
            EXPECT_EQ(zelSetDecoderParam(d, type, a, 0), 0) << type;
        Capture capture{&out};
        zelSetDecoderLayerCallback(d, Capture::callback, &capture);
        out.execute = zelDecoderExecute(d);
        // Read after execute, so a test can compare it with bits_before to see whether the
        // parameters changed the delivered bit count.
        zelDecoderGetDocInfo(d, ZELDOCINFO_BITCOUNT, &out.bits_after, 0);
    }
    zelCloseDecoder(d);
    return out;
}

} // namespace

std::vector<uint8_t> Decoded::rgba() const {
    return codectest::to_rgba(image.get(), alpha.get());
}

// The stream is allocated on the heap because the decoder is handed a deleter lambda for it rather
// than borrowing a local.
Decoded decode_bytes(const std::vector<uint8_t>& bytes, const Params& params, const wchar_t* name) {
    auto* stream = new codectest::MemoryReader;
    stream->bytes = bytes;
    ZELDECODER d = zelCreateDecoder();
    const int init = zelDecoderInitialize(
        d, stream, static_cast<unsigned>(bytes.size()), codectest::MemoryReader::read,
        codectest::MemoryReader::setpos, [](void* s) { delete static_cast<codectest::MemoryReader*>(s); },
        name);
    if (init == ZELERR_BADARG)
        delete stream; // refused before the decoder took it
    return run(d, init, params);
}

Decoded decode_file(const std::filesystem::path& path) {
    ZELDECODER d = zelCreateDecoder();
    const int init = zelDecoderInitializeFromFile(d, path.wstring().c_str());
    return run(d, init, {});
}

namespace {

void quiet(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void no_flush(png_structp) {}

struct Source {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};
// A read past the end raises a libpng error instead of copying beyond the vector.
void take(png_structp png, png_bytep data, size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (s->pos + n > s->bytes->size())
        png_error(png, "short");
    std::memcpy(data, s->bytes->data() + s->pos, n);
    s->pos += n;
}

// Palette and grey images both have one sample per pixel; unknown colour types also fall through
// to 1.
int channels_of(int colour_type) {
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

} // namespace

// The helpers only see input they made themselves; libpng's default error handling (a message, then abort,
// as no jump buffer is set) ends the test program on a failure.
std::vector<uint8_t> make_png(const PngSpec& s) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, no_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
                 s.bit_depth, s.colour_type, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    for (const auto& c : s.palette)
        plte.push_back(png_color{c[0], c[1], c[2]});
    if (!plte.empty())
        png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    // Zero-initialised and shared by the grey and colour tRNS calls, so the fields a call does not
    // set are 0.
    png_color_16 trans_colour{};
    if (!s.trans_alpha.empty())
        png_set_tRNS(png, info, s.trans_alpha.data(), static_cast<int>(s.trans_alpha.size()), nullptr);
    // A negative value, the default -1, means no grey tRNS chunk; trans_rgb[0] plays the same role
    // below.
    if (s.trans_grey >= 0) {
        trans_colour.gray = static_cast<png_uint_16>(s.trans_grey);
        png_set_tRNS(png, info, nullptr, 1, &trans_colour);
    }
    if (s.trans_rgb[0] >= 0) {
        trans_colour.red = static_cast<png_uint_16>(s.trans_rgb[0]);
        trans_colour.green = static_cast<png_uint_16>(s.trans_rgb[1]);
        trans_colour.blue = static_cast<png_uint_16>(s.trans_rgb[2]);
        png_set_tRNS(png, info, nullptr, 1, &trans_colour);
    }
    if (s.sbit) {
        png_color_8 bits{static_cast<png_byte>(s.sbit), static_cast<png_byte>(s.sbit),
                         static_cast<png_byte>(s.sbit), static_cast<png_byte>(s.sbit),
                         static_cast<png_byte>(s.sbit)};
        png_set_sBIT(png, info, &bits);
    }
    // Turns off libpng's check so pixels may name indexes past the palette.
    if (s.stray_indexes)
        png_set_check_for_invalid_index(png, 0);
    png_write_info(png, info);
    // Pack the samples into rows at the bit depth.
    const int channels = channels_of(s.colour_type);
    const size_t samples_per_row = static_cast<size_t>(s.width) * channels;
    // Rounds bits up to whole bytes, e.g. width 5, grey, depth 2: 5 samples times 2 bits is 10
    // bits, and (10 + 7) / 8 = 2 bytes.
    const size_t rowbytes = (samples_per_row * s.bit_depth + 7) / 8;
    std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(s.height), std::vector<uint8_t>(rowbytes));
    for (int y = 0; y < s.height; ++y) {
        for (size_t i = 0; i < samples_per_row; ++i) {
            // at() throws when samples holds fewer than width × height × channels values.
            const uint32_t v = s.samples.at(y * samples_per_row + i);
            auto& row = rows[static_cast<size_t>(y)];
            if (s.bit_depth == 16) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else if (s.bit_depth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                // Sub-byte samples are packed most significant first: depth 2, i = 5 gives bit 10,
                // byte 1, shift 8 - 2 - 2 = 4. The |= relies on rows starting zeroed, and a value
                // wider than the depth overlaps its neighbours in the byte.
                const size_t bit = i * s.bit_depth;
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bit_depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows)
        pointers.push_back(row.data());
    // All rows are passed at once, so libpng produces the Adam7 passes itself when interlace is
    // set.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

PngFacts read_facts(const std::vector<uint8_t>& bytes) {
    PngFacts f;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
    png_infop info = png_create_info_struct(png);
    Source source{&bytes, 0};
    png_set_read_fn(png, &source, take);
    png_read_info(png, info);
    f.colour_type = png_get_color_type(png, info);
    f.bit_depth = png_get_bit_depth(png, info);
    f.interlace = png_get_interlace_type(png, info);
    png_color_8p sbit = nullptr;
    // Only the red channel's significant bits are kept, and only when the chunk is present.
    if (png_get_sBIT(png, info, &sbit))
        f.sbit_red = sbit->red;
    png_colorp plte = nullptr;
    png_get_PLTE(png, info, &plte, &f.num_palette);
    png_bytep trans = nullptr;
    png_color_16p trans_colour = nullptr;
    // trans is copied only for palette alpha; for a grey or colour tRNS the pointer stays null,
    // though num_trans is still filled in.
    if (png_get_tRNS(png, info, &trans, &f.num_trans, &trans_colour) && trans)
        f.trans.assign(trans, trans + f.num_trans);
    // These transforms make every output pixel 4 bytes: palette and low-depth grey expanded with
    // tRNS as alpha, 16-bit stripped to 8, grey copied to RGB, and an opaque alpha added when none
    // exists.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 255, PNG_FILLER_AFTER);
    // 7 passes for Adam7, otherwise 1. The same zeroed buffer is reread in every pass, so each
    // pass adds its pixels to the rows.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    f.rgba8.assign(static_cast<size_t>(w) * h * 4, 0);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y)
            png_read_row(png, f.rgba8.data() + static_cast<size_t>(y) * w * 4, nullptr);
    png_read_end(png, info);
    png_textp texts = nullptr;
    int n = 0;
    // Queried after png_read_end so text chunks placed after the image data are included.
    png_get_text(png, info, &texts, &n);
    for (int i = 0; i < n; ++i)
        f.texts.emplace_back(texts[i].key, std::string(texts[i].text, texts[i].text_length));
    png_destroy_read_struct(&png, &info, nullptr);
    return f;
}

Encoded encode_layer(BITMAPINFO* image, BITMAPINFO* alpha, const EncoderParams& params) {
    codectest::ParamList list(params.begin(), params.end());
    codectest::Encoded encoded = codectest::encode_layer(ZELFMT_PNG, image, alpha, list);
    // param_results lines up with params by index, so a failure names the parameter type.
    for (size_t i = 0; i < encoded.param_results.size(); ++i)
        EXPECT_EQ(encoded.param_results[i], 0) << std::get<0>(params[i]);
    return Encoded{encoded.result, std::move(encoded.bytes)};
}

} // namespace pngtest

// Helpers for the PNG tests: decoding through the decoder interface, images as RGBA, and small PNG files
// made with libpng directly (an oracle independent of our writer).
#pragma once

#include "codec_test_util.h"

#include "imagecodec/decoder/zeldecoder.h"

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace pngtest {

// What a decode delivered.
struct Decoded {
    int init = -1;    // result of the initialisation
    int execute = -1; // result of execute (-1 when not run)
    int width = 0, height = 0, bits_before = 0, bits_after = 0;
    zel::DibHandle image;
    zel::DibHandle alpha;
    int layers = 0;

    bool ok() const { return init == 0 && execute == 0 && image != nullptr; }
    // Pixels as RGBA, top row first (alpha 255 without an alpha image).
    std::vector<uint8_t> rgba() const;
};

// Decoder parameters applied after initialisation: (type, a).
using Params = std::vector<std::pair<unsigned, long>>;

Decoded decode_bytes(const std::vector<uint8_t>& bytes, const Params& params = {},
                     const wchar_t* name = L"x.png");
Decoded decode_file(const std::filesystem::path& path);

// A PNG image described for libpng.
struct PngSpec {
    int width = 4;
    int height = 3;
    int colour_type = 2; // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlace = false;
    std::vector<std::array<uint8_t, 3>> palette; // PLTE
    std::vector<uint8_t> trans_alpha;            // tRNS for palette images
    int trans_grey = -1;                         // tRNS grey value
    std::array<int, 3> trans_rgb{-1, -1, -1};    // tRNS colour
    int sbit = 0;                                // sBIT for every channel, 0: none
    bool stray_indexes = false;                  // let pixels name indexes past the palette
    // Sample values row by row, channels interleaved, at the bit depth (16-bit samples as 0..65535).
    std::vector<uint32_t> samples;
};

std::vector<uint8_t> make_png(const PngSpec& spec);

// The text chunks, sBIT and IHDR facts of a PNG, as libpng reads them.
struct PngFacts {
    int colour_type = -1, bit_depth = 0, interlace = 0;
    std::vector<std::pair<std::string, std::string>> texts;
    int sbit_red = 0;
    int num_palette = 0, num_trans = 0;
    std::vector<uint8_t> trans;
    std::vector<uint8_t> rgba8; // pixels expanded to RGBA8 by libpng
};
PngFacts read_facts(const std::vector<uint8_t>& png);

// Encodes one layer through the encoder interface into memory; parameters (type, a, b) after initialisation.
struct Encoded {
    int result = -1;
    std::vector<uint8_t> bytes;
};
using EncoderParams = std::vector<std::tuple<unsigned, long, long>>;
Encoded encode_layer(BITMAPINFO* image, BITMAPINFO* alpha, const EncoderParams& params = {});

} // namespace pngtest

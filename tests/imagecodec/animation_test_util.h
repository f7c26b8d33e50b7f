// Helpers for the animation tests: PNG chunk lists (to build APNG files from frames that libpng made, and to
// check the structure of written files), and multi-layer decoding through the decoder interface.
#pragma once

#include "codec_test_util.h"
#include "png_test_util.h"

#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace animtest {

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    bool crc_ok = true;
};

// The chunks after the signature (an empty list when the signature is missing).
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png);
// The signature and the chunks, each with its CRC.
std::vector<uint8_t> assemble(const std::vector<Chunk>& chunks);
std::vector<Chunk> of_type(const std::vector<Chunk>& chunks, const std::string& type);

void put_be32(std::vector<uint8_t>& out, uint32_t v);
void put_be16(std::vector<uint8_t>& out, uint16_t v);
uint32_t be32(const uint8_t* p);

struct Fctl {
    uint32_t sequence = 0, width = 0, height = 0, x = 0, y = 0;
    uint16_t delay_num = 1, delay_den = 10;
    uint8_t dispose = 0, blend = 0;
};
Chunk fctl_chunk(const Fctl& f);
Fctl parse_fctl(const Chunk& chunk);

// One frame of an APNG made by make_apng: its picture (its own size; every frame of one file shares colour
// type, bit depth, PLTE and tRNS with frame 0) and its fcTL fields (sequence numbers are filled in).
struct Frame {
    pngtest::PngSpec png;
    uint32_t x = 0, y = 0;
    uint16_t delay_num = 1, delay_den = 10;
    uint8_t dispose = 0, blend = 0;
};

struct Apng {
    int width = 0, height = 0; // canvas; 0: frame 0's size
    std::vector<Frame> frames;
    bool default_is_frame0 = true; // else the default image (IDAT) is `still` and frames come from fdAT
    pngtest::PngSpec still;
    uint32_t plays = 0;
};

// The chunks of the APNG (IHDR, PLTE, tRNS, acTL, fcTL, IDAT, fdAT, IEND), for tests to alter.
std::vector<Chunk> make_apng_chunks(const Apng& spec);
std::vector<uint8_t> make_apng(const Apng& spec);

// Layers made here, owned by the test.
struct LayerImages {
    zel::DibHandle image;
    zel::DibHandle alpha; // 24-bit: the alpha image; index images: the alpha table; or null
};
// What a multi-layer decode delivered.
struct Layer {
    int width = 0, height = 0, bits = 0, delay = 0;
    bool has_alpha = false;
    std::vector<uint8_t> rgba; // top row first
    LayerImages images;        // copies of the delivered images
    // Pixel (x, y) as RGBA.
    std::array<uint8_t, 4> at(int x, int y) const;
};

struct Decoded {
    int init = -1;
    int execute = -1;
    int format = 0, width = 0, height = 0, frame_count = 0, animation_mode = 0, loops = 0;
    std::vector<Layer> layers;
};

// Decoder parameters applied after initialisation: (type, a, b).
using Params = std::vector<std::tuple<unsigned, long, long>>;

// Decodes with only the given formats probed (the extension ignored), collecting every layer.
Decoded decode(const std::vector<uint8_t>& bytes, const std::vector<int>& formats, const Params& params = {});
Decoded decode_file(const std::filesystem::path& path, const std::vector<int>& formats,
                    const Params& params = {});

using Rgba = std::array<uint8_t, 4>;
// A 24-bit layer from a function of (x, y); with_alpha gives it an alpha image.
LayerImages rgb_layer(int width, int height, const std::function<Rgba(int, int)>& pixel, bool with_alpha);
// An index layer: its palette (RGB), per-index alpha (empty: no alpha table) and indexes row by row.
LayerImages index_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                        const std::vector<uint8_t>& alpha, const std::vector<uint8_t>& indexes);
// A layer as RGBA, top row first.
std::vector<uint8_t> rgba_of(const LayerImages& layer);
// RGBA pictures with every fully transparent pixel made (0, 0, 0, 0): what alpha 0 hides does not count.
std::vector<uint8_t> without_hidden_colour(std::vector<uint8_t> rgba);

// Encodes the layers through the encoder interface into memory. Parameters (type, a, b) after
// initialisation; every one must be accepted.
struct Encoded {
    int result = -1;
    std::vector<uint8_t> bytes;
};
using EncoderParams = std::vector<std::tuple<unsigned, long, long>>;
Encoded encode(int format, const std::vector<const LayerImages*>& layers, const EncoderParams& params = {});
Encoded encode(int format, const std::vector<LayerImages>& layers, const EncoderParams& params = {});
std::vector<const LayerImages*> pointers(const std::vector<LayerImages>& layers);
// A layer callback over a list of layers (user data: a std::vector<const LayerImages*>): 109 past the last.
int supply_layers(ZELLAYER* layer, unsigned index);
// An encoder of `format` initialised on `writer`; null (and a test failure) when initialisation fails.
ZELENCODER open_encoder(int format, codectest::MemoryWriter& writer, const wchar_t* name = L"animation");

// Whether the library's private temporary folder is missing or empty: no frame file was left behind.
bool no_frame_files_left();

// The blocks of a GIF file as our animated writer lays them out.
struct GifFrameInfo {
    bool control = false; // a graphic control extension came before the image
    int disposal = 0;
    bool transparent = false;
    int transparent_index = 0, delay = 0;
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int local_bits = 0; // 0: no local colour table
    std::vector<std::array<uint8_t, 3>> local;
    size_t data = 0; // offset of the LZW minimum code size byte
};
struct GifInfo {
    bool complete = false; // every block read and the trailer found
    std::string signature;
    int width = 0, height = 0, packed = 0;
    std::vector<std::array<uint8_t, 3>> global;
    std::string comment;
    int loops = -1; // NETSCAPE2.0 loop count, -1: no looping extension
    std::vector<GifFrameInfo> frames;
};
GifInfo walk_gif(const std::vector<uint8_t>& gif);

// A picture whose pixels are a pattern of (x, y, salt): distinct neighbours, so a shifted or mixed-up
// frame shows.
pngtest::PngSpec rgba_picture(int width, int height, int salt, int colour_type = 6);

} // namespace animtest

// Helpers for the PVR and PKM codec tests: small layers, encoding and decoding through the codec
// interfaces with progress capture, and hand-built PKM files.
#pragma once

#include "codec_test_util.h"

#include "imagecodec/decoder/decoder_impl.h"
#include "imagecodec/encoder/zelencoder.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace pvrtest {

// ---- Layers ---------------------------------------------------------------------------------------------

struct Layer {
    zel::DibHandle image;
    zel::DibHandle alpha; // per-pixel alpha (24 bits) or the alpha table (8 bits), or none
};

// A 24-bit layer from RGB triples (rows top first) and, when `alpha` is not empty, one alpha per pixel.
Layer rgb_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& rgb,
                const std::vector<uint8_t>& alpha = {});
// An 8-bit layer from a palette of RGB triples, one index per pixel (rows top first) and, when `alpha` is
// not empty, one alpha per palette entry.
Layer index_layer(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                  const std::vector<uint8_t>& indexes, const std::vector<uint8_t>& alpha = {});
// A smooth picture with structure in every channel (and a varying alpha when `with_alpha`).
Layer picture(int width, int height, bool with_alpha);

// Pixels of a layer or a decoded image as RGBA, top row first (alpha 255 without an alpha image).
std::vector<uint8_t> rgba(BITMAPINFO* image, BITMAPINFO* alpha);

// ---- Encoding -------------------------------------------------------------------------------------------

using EncoderParams = std::vector<std::tuple<unsigned, long, long>>;

struct Encoded {
    int init = -1;
    int result = -1; // of execute (-1 when not run)
    std::vector<uint8_t> bytes;
    std::vector<unsigned> reported; // percentages the encoder's progress callback saw
};

// What the encoder's progress callback does: answer cancel at the n-th call (1-based, 0: never), or raise
// a C++ exception there instead.
struct ProgressPlan {
    int cancel_at_call = 0;
    bool raise = false;
};

// Encodes one layer into memory with encoder `format`; parameters (type, a, b) after initialisation, each
// expected to be accepted.
Encoded encode(int format, const Layer& layer, const EncoderParams& params = {}, ProgressPlan plan = {});

// ---- Decoding -------------------------------------------------------------------------------------------

struct Decoded {
    int init = -1;
    int execute = -1; // -1 when not run
    int width = 0, height = 0;
    int layers = 0;
    zel::DibHandle image;
    zel::DibHandle alpha;
    std::vector<unsigned> reported;
    std::vector<uint8_t> rgba() const { return pvrtest::rgba(image.get(), alpha.get()); }
};

// Decodes bytes through the decoder interface, choosing the reader by `name`. `claimed_size` (when not 0)
// is the stream size told to the decoder instead of the byte count.
Decoded decode(const std::vector<uint8_t>& bytes, const wchar_t* name, unsigned claimed_size = 0);
Decoded decode_file(const std::filesystem::path& path);

// ---- Files ----------------------------------------------------------------------------------------------

// A PKM file: the 16-byte header and `data_bytes` bytes of block data (byte i = i mod 256).
std::vector<uint8_t> pkm_file(const char* magic, const char* version, unsigned data_type, unsigned ext_width,
                              unsigned ext_height, unsigned width, unsigned height, size_t data_bytes);
// Bytes of block data a PKM of that data type and extended size holds.
size_t pkm_data_size(unsigned data_type, unsigned ext_width, unsigned ext_height);

uint32_t le32(const std::vector<uint8_t>& bytes, size_t offset);

} // namespace pvrtest

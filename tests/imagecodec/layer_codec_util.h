// Helpers for the codec tests that work on whole layers: decoding every layer a file gives, encoding one
// layer in any format into memory, images as RGBA, and small images made from pixel lists.
#pragma once

#include "codec_test_util.h"

#include "imagecodec/core/zelcodec.h"

#include <filesystem>
#include <tuple>
#include <vector>

namespace codectest {

// Pixels of an image (and its alpha image or table) as RGBA, top row first; alpha 255 without alpha.
// Every index of an 8-bit image must lie inside its palette (checked).
std::vector<uint8_t> to_rgba(BITMAPINFO* image, BITMAPINFO* alpha);

// Parameters (type, a, b), applied after initialisation.
using ParamList = std::vector<std::tuple<unsigned, long, long>>;

struct Layer {
    zel::DibHandle image;
    zel::DibHandle alpha;
    int delay = 0;
    bool invisible = false;
    std::vector<uint8_t> rgba() const { return to_rgba(image.get(), alpha.get()); }
};

// What a decode delivered.
struct LayerDecode {
    int init = -1;    // result of the initialisation
    int execute = -1; // result of execute (-1 when not run)
    int format = 0, width = 0, height = 0, bits = 0, layer_count = 0; // document information after init
    std::vector<int> param_results;
    std::vector<Layer> layers;
    bool ok() const { return init == 0 && execute == 0 && !layers.empty(); }
};

LayerDecode decode_layers(const std::vector<uint8_t>& bytes, const ParamList& params = {},
                          const wchar_t* name = L"");
LayerDecode decode_layers_file(const std::filesystem::path& path, const ParamList& params = {});

struct Encoded {
    int result = -1;
    std::vector<int> param_results;
    std::vector<uint8_t> bytes;
};
// Encodes one layer with the writer of `format` into memory.
Encoded encode_layer(int format, BITMAPINFO* image, BITMAPINFO* alpha, const ParamList& params = {});

// An 8-bit image of the given size and palette (colours entries, each (r, g, b)) whose pixels, top row
// first, are `indexes`.
zel::DibHandle make_index_image(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                                const std::vector<uint8_t>& indexes);
// A 24-bit image from RGB bytes (top row first), and an 8-bit alpha image from alpha bytes.
zel::DibHandle make_rgb_image(int width, int height, const std::vector<uint8_t>& rgb);
zel::DibHandle make_alpha_image(int width, int height, const std::vector<uint8_t>& alpha);
// The alpha table of an index image: entry i holds alpha[i] (255 past the list).
zel::DibHandle make_alpha_table(const std::vector<uint8_t>& alpha);

} // namespace codectest

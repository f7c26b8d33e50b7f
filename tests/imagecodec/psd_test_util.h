// Small PSD documents made byte by byte for the PSD tests (raw or PackBits planes, layers with masks and
// extra data), independent of the reader.
#pragma once

#include "layer_codec_util.h"

#include <cstdint>
#include <filesystem>
#include <tuple>
#include <vector>

namespace psdtest {

// A channel of a layer: its plane's stored bytes, row after row (written raw or packed as `compression`
// says), or any other bytes, written as they are after the compression field.
struct Channel {
    int id = 0;
    std::vector<uint8_t> bytes;
    int compression = 0;          // 0 raw, 1 PackBits
    std::vector<uint8_t> padding; // bytes after the data, inside the stated length
};

struct PsdLayer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<Channel> channels;
    uint8_t opacity = 255;
    uint8_t flags = 0; // 0x02 hidden
    bool mask = false;
    int32_t mask_top = 0, mask_left = 0, mask_bottom = 0, mask_right = 0;
    uint8_t mask_default = 0;
    std::vector<uint8_t> blocks; // additional information blocks, as stored
};

struct PsdDoc {
    int version = 1;
    int width = 4, height = 3, depth = 8, mode = 3; // 3 RGB
    int channels = 3;
    std::vector<uint8_t> colour_data;
    std::vector<std::pair<int, std::vector<uint8_t>>> resources; // id, data
    bool layer_section = false; // write a layer-and-mask section (with the layers below)
    std::vector<PsdLayer> layers;
    bool negative_count = false;
    bool zero_info_length = false; // layer-info length 0 (the layers are not written)
    int compression = 0;
    std::vector<std::vector<uint8_t>> planes; // composite planes as stored, `channels` of them
};

// Bytes per row of a plane of the document.
size_t row_bytes(const PsdDoc& doc, int width);
std::vector<uint8_t> make_psd(const PsdDoc& doc);

// A plane of width x height 8-bit samples of the value v.
inline std::vector<uint8_t> flat(int width, int height, uint8_t v) {
    return std::vector<uint8_t>(size_t(width) * size_t(height), v);
}

} // namespace psdtest

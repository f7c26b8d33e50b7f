// GIF files built byte by byte for the GIF tests, with a plain LZW coder of their own (every pixel a literal
// code, clear codes before the code width would grow), so the reader is checked against data that our
// writer did not make; and a strict parser of image data that checks what our writer made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace giftest {

using Rgb = std::array<uint8_t, 3>;

class GifBuilder {
public:
    // A header with the logical screen; a global table when `global` is not empty (its size is padded to a
    // power of two), `table_bits` overriding the size bits written when not 0.
    GifBuilder(int width, int height, const std::vector<Rgb>& global, int background = 0,
               const std::string& signature = "GIF89a");
    GifBuilder& control(int disposal, int transparent = -1, int delay = 0);
    // One image. `pixels`: top row first, whatever the storage order. `min_code_size` 0: from the table.
    GifBuilder& image(int left, int top, int width, int height, const std::vector<uint8_t>& pixels,
                      bool interlaced = false, const std::vector<Rgb>& local = {}, int min_code_size = 0);
    GifBuilder& raw(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> finish(); // appends the trailer

    std::vector<uint8_t> bytes;

private:
    void word(int v);
    void table(const std::vector<Rgb>& colours, int bits);
    int global_bits_;
};

// Bits of a table of n entries (1..8).
int bits_for(size_t n);

// Image data (code size byte, sub-blocks, terminator) holding `pixels` as literal codes; without
// `end_code` the terminator follows the last pixel directly.
std::vector<uint8_t> literal_lzw(const std::vector<uint8_t>& pixels, int min_code_size, bool end_code = true);

// What a strict reading of one image's data found: the pixels in stored order, and whether the stream was
// well formed (clear first, end code last, nothing after it but zero padding bits, every sub-block but the
// last 254 bytes long, terminator present).
struct LzwData {
    int min_code_size = 0;
    std::vector<uint8_t> pixels;
    std::vector<int> sub_block_sizes;
    int clears = 0;
    bool well_formed = false;
    std::string problem;
};
LzwData parse_lzw(const std::vector<uint8_t>& data, size_t offset, size_t expected_pixels);

// The offset of the first image's data in a GIF made by our writer (after its descriptor), or 0.
size_t first_image_data(const std::vector<uint8_t>& gif);

} // namespace giftest

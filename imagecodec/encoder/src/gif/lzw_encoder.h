// The GIF image-data writer shared by the single-image and the animated GIF writers: the row order of
// (interlaced) frames, the colour-table size of a palette, and the LZW coder that turns one 8-bit frame into
// its image data.
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

namespace zel::gif {

// Bits of a GIF colour table that holds `colours` entries: the smallest k in 1..8 with 2^k >= colours.
int table_bits(int colours);

// LZW minimum code size for a colour table of `table_bits` bits: the same, but at least 2 (the format has
// no 1-bit code size).
int lzw_min_code_size(int table_bits);

// Rows of a frame in the order GIF stores them: top to bottom, or in four interlace passes that start at
// rows 0, 4, 2, 1 and step by 8, 8, 4, 2 (a pass that starts below the last row is skipped).
class RowOrder {
public:
    RowOrder(int height, bool interlaced);
    bool done() const { return row_ >= height_; }
    int row() const { return row_; }
    void next(); // next_line

private:
    int height_;
    bool interlaced_;
    int pass_ = 0;
    int row_ = 0;
};

// Writes the image data of one frame through the encoder's buffered writer: the minimum code size byte,
// the LZW codes packed least significant bit first into data sub-blocks of 254 bytes, and the 0x00 block
// terminator. `image` is an 8-bit image; its rows go in the order of `interlaced`. Pixels are taken modulo
// 2^minimum code size, so an index past the colour table never becomes a control code. The string table is
// an open-addressing hash of 10007 slots; when code 4095 is taken the coder sends a clear code and starts a
// fresh table. Raises 101 when the table cannot be allocated, 102 for an image that is not 8-bit.
void gif_lzw_encode(ZELENCODER_IMPL* encoder, BITMAPINFO* image, int table_bits, bool interlaced);

} // namespace zel::gif

// The animated GIF frame optimiser: replaces a frame by the rectangle that changed against the previous
// layer and, with a transparent index, turns pixels equal to the previous layer transparent under one of
// three rules, keeping the candidate whose LZW data is smallest (measured with the GIF writer's own coder).
// The difference rectangle follows GIF's own rule: identical frames give the 1 x 1 rectangle at 0, 0 (the
// APNG optimiser's rectangle differs on purpose).
//
// Pixels are compared by index, which says what they show only where both frames draw them or both let the
// frame beneath show through; comparable_previous prepares the previous layer for the other pixels.
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

#include <array>

namespace zel::gifa {

// The indexes of a frame that readers show as transparent (the frame beneath shows through).
using SeeThrough = std::array<bool, 256>;

// The previous layer as the optimiser is to compare `cur` with it, so that a pixel counts as unchanged only
// where the frame before shows what `cur` shows: where the two have the same index, which let the frame
// beneath show through in the previous frame but is drawn in this one, that pixel gets another index. `out`
// stays null when no pixel needs it (`prev` serves as it is); false when memory runs out.
bool comparable_previous(const BITMAPINFO* prev, const SeeThrough& prev_clear, const BITMAPINFO* cur,
                         const SeeThrough& cur_clear, DibHandle& out);

// The frame to write instead of `cur` and its place; false (out null) when the frame is to be written
// whole: images that do not match (size, colours, palette), a mode other than 1 or 2, or no memory. Mode 1
// crops only; mode 2 also tries the transparency rules when `transparent` is an index (0..255).
bool zelenc_gifa_optimize(const BITMAPINFO* prev, const BITMAPINFO* cur, int transparent, DibHandle& out,
                          ZELRECT& rect, int mode);

// Bytes of the LZW data of an 8-bit image as the GIF writer writes it (minimum code size byte and the
// sub-blocks with their length bytes, without the block terminator), with the table bits of the image's own
// colours and rows in plain order; 0 for an image that is not 8-bit or when memory runs out.
unsigned calc_lzw_size(const BITMAPINFO* image);

// The rectangle where cur differs from prev; true when it is smaller than the frame.
bool get_diff_frame_rect(const BITMAPINFO* prev, const BITMAPINFO* cur, ZELRECT& rect);

// A new 8-bit image of the rectangle of `image` (palette included); null for a rectangle that is empty or
// outside the image, an image that is not 8-bit, or no memory.
BITMAPINFO* alloc_frame_image(const BITMAPINFO* image, const ZELRECT& rect);

// The replacement rules: pixels of `frame` (which lies at `rect` over `prev`) equal to the pixel under them
// become `transparent`; true when any was replaced. Each first checks the arguments (check_frame_param).
bool check_frame_param(const BITMAPINFO* prev, const ZELRECT& rect, const BITMAPINFO* frame, int transparent);
bool set_frame_diff_all(const BITMAPINFO* prev, const ZELRECT& rect, BITMAPINFO* frame, int transparent);
bool set_frame_diff_ignore1(const BITMAPINFO* prev, const ZELRECT& rect, BITMAPINFO* frame, int transparent);
bool set_frame_diff_optimize(const BITMAPINFO* prev, const ZELRECT& rect, BITMAPINFO* frame, int transparent);

} // namespace zel::gifa

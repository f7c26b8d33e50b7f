// The blocks at the head of a GIF file, laid out alike by the single-image and the animated GIF writers,
// and their comment parameter.
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

namespace zel::gif {

// A writer's comment: zero-terminated, at most 255 bytes (one comment sub-block).
using Comment = char[256];

// Stores the text of a comment parameter (a pointer to zero-terminated text, null for none), cut to 255
// bytes.
void store_comment(Comment& comment, long text);

// Sets the writer to little-endian and writes "GIF89a", the logical screen of the encoder's size with a
// global colour table of `table_bits` bits (the encoder's palette, black past it; 8-bit colour resolution,
// not sorted, background index and aspect 0), then a comment extension holding `comment` unless it is
// empty.
void put_head(ZELENCODER_IMPL* e, int table_bits, const Comment& comment);

} // namespace zel::gif

// The APNG writer's records and the frame optimiser that prepares its frames. Shared by apng_writer.cpp
// (parameters, frame collection, frame files through libpng, the re-packer) and apng_optimizer.cpp (frame
// kinds, transparent colour, canvas, difference rectangles, transparent fill).
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

#include <array>
#include <cstdint>

namespace zel {

inline constexpr int kApngMaxFrames = 256;

// The writer's parameters: plain data in the encoder's work block (zelMemAlloc, zero-filled), made at
// set-up; a successful execute releases it.
struct ZELENC_APNG {
    ZELENCODER_IMPL* encoder;
    int frame_limit;                        // 956; 0 means 256
    std::array<int, kApngMaxFrames> delays; // 957, hundredths of a second
    bool animation;                         // 951
    bool frame_differences;                 // 952
    bool transparent_fill;                  // 953
    int play_count;                         // 954, 0: endless
    bool compression_search;                // 955
};

// How the frames are stored, decided once per encode from all layers.
struct ApngFrameKinds {
    bool sizes_differ;
    bool extra_transparent_index; // the frames get one more, black palette entry, transparent in the output
    bool force_true_colour;
    bool shared_palette;
    bool write_alpha;
};

struct ApngFrameRect {
    int width, height, x, y;
    uint8_t dispose; // always 0: the canvas keeps what every frame drew
    uint8_t blend;   // 0 source, 1 over
};

// A colour that no layer shows, standing for transparency in true-colour frames without alpha.
struct ApngTransparentColour {
    bool found;
    bool used;
    uint8_t red, green, blue;
};

// The state of one encode; everything it holds is released when it goes, whichever way the encode ends.
struct ApngEncode {
    ApngEncode(ZELENCODER_IMPL* encoder, ZELENC_APNG* params);
    ~ApngEncode();
    ApngEncode(const ApngEncode&) = delete;
    ApngEncode& operator=(const ApngEncode&) = delete;

    ZELENCODER_IMPL* encoder;
    ZELENC_APNG* params;
    std::array<ZELLAYER, kApngMaxFrames> layers{}; // the caller's images
    int frames = 0;

    ApngFrameKinds kinds{};
    int canvas_width = 0, canvas_height = 0, canvas_bits = 0, canvas_colours = 0;
    DibHandle canvas;
    DibHandle canvas_alpha;
    std::array<ApngFrameRect, kApngMaxFrames> frame_table{};
    ApngTransparentColour tp{};
    // Frame file i, as last written by the optimiser's measurements, holds the prepared frame itself.
    bool file_holds_frame = false;
    // A frame file could not be written for want of memory.
    bool short_of_memory = false;

    // Frame files in the library's temporary folder, deleted with this record.
    wchar_t frame_names[kApngMaxFrames][ZEL_MAX_PATH] = {};
};

// Frame optimiser.
void apngw_check_frame_kind(ApngEncode& work);
void apngw_find_tp_colour(ApngEncode& work);
// The canvas: layer 0's size, indexed with its colours when the palette is shared, else 24 bits; always
// with alpha; 101 when memory runs out.
void apngw_alloc_work_dib(ApngEncode& work);
// Converts a layer into the cleared work frame (canvas size and bit count); false for kinds that do not fit.
bool apngw_copy_layer_image(ApngEncode& work, BITMAPINFO* frame, BITMAPINFO* frame_alpha,
                            const BITMAPINFO* layer, const BITMAPINFO* layer_alpha);
// Difference rectangle, crop, transparent fill and canvas update of frame i; false when the frame does not
// fit the canvas.
bool apngw_prepare_frame(ApngEncode& work, int i, DibHandle& frame, DibHandle& frame_alpha);
// The index that stands for transparency in an indexed image with an alpha table, -1 when there is none
// among the first `entries` indexes (the palette that is written).
int apngw_get_best_tp_pal(const BITMAPINFO* image, const BITMAPINFO* alpha, int entries);
// An image and, when asked, its alpha image, both cleared; false (and neither) when either cannot be had.
bool apngw_alloc_dib_image(DibHandle& image, DibHandle& alpha, bool with_alpha, int width, int height,
                           int bits, int colours);

// Frame files (apng_writer.cpp): writes frame file i from the image, trying the compression variants when
// `search` allows it; false when it cannot be written.
bool apngw_save_png_temp(ApngEncode& work, int i, BITMAPINFO* image, BITMAPINFO* alpha, bool search);
// Whether writing a frame file tries the compression variants (small indexed animations only).
bool apngw_search_applies(const ApngEncode& work);

} // namespace zel

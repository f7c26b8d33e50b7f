// The APNG reader's work record and the compositor that turns its decoded frames into the pictures a viewer
// shows. Shared by apng_reader.cpp (chunk parser, frame files, nested PNG decoders) and apng_compositor.cpp.
#pragma once

#include "imagecodec/decoder/decoder_impl.h"

#include <array>
#include <cstdint>

namespace zel {

inline constexpr int kApngMaxFrames = 256;

enum ApngDispose : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum ApngBlend : uint8_t { kBlendSource = 0, kBlendOver = 1 };

struct ApngFrameRecord {
    uint32_t sequence;
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
    uint16_t delay_num;
    uint16_t delay_den; // never 0: the parser turns 0 into 100
    uint8_t dispose;
    uint8_t blend;
};

// The chunks whose order the parser checks, as bits of ZELDEC_APNG::seen.
enum ApngChunk : unsigned {
    kSeenIHDR,
    kSeenPLTE,
    kSeenIDAT,
    kSeenIEND,
    kSeencHRM,
    kSeengAMA,
    kSeeniCCP,
    kSeensBIT,
    kSeensRGB,
    kSeenbKGD,
    kSeenhIST,
    kSeentRNS,
    kSeenpHYs,
    kSeensPLT,
    kSeentIME,
    kSeeniTXt,
    kSeentEXt,
    kSeenzTXt,
    kSeenacTL,
    kSeenfcTL,
    kSeenfdAT,
};

// The reader's work record: plain data in the decoder's work block (zelMemAlloc, zero-filled), alive from
// the probe to close. Everything that exists only during one decode (frame files, nested decoders, canvases)
// is owned by scope inside that decode.
struct ZELDEC_APNG {
    ZELDECODER_IMPL* decoder;
    bool frame_mode;               // parameter 901
    bool composition;              // parameter 902
    bool palette_canvas_permitted; // parameter 903

    // IHDR.
    uint32_t width;
    uint32_t height;
    uint8_t bit_depth;
    uint8_t colour_type;
    uint8_t compression;
    uint8_t filter;
    uint8_t interlace;

    // PLTE: entries past the count are black.
    int palette_count;
    std::array<PaletteEntry, 256> palette;

    // tRNS. Without the chunk the alpha count and table are 0. With it the table holds the alpha of every
    // index (255 where the chunk gives none); for a grey image the index of the transparent grey sample is
    // the one entry 0, so indexed and grey frames are composed alike.
    uint16_t trns_grey;
    uint16_t trns_red;
    uint16_t trns_green;
    uint16_t trns_blue;
    int trns_count;
    std::array<uint8_t, 256> trns_alpha;

    // acTL.
    uint32_t frame_count;
    uint32_t play_count; // 0: endless

    std::array<ApngFrameRecord, kApngMaxFrames> frame_table;
    uint32_t seen; // bits of ApngChunk

    bool compose;        // decided per decode by apng_check_work_mode
    bool palette_canvas; // likewise
    bool animated;       // acTL came before the first IDAT
    int frames;          // frames handled: the acTL frame count, at most kApngMaxFrames

    bool has(ApngChunk c) const { return (seen >> c) & 1u; }
    bool has_trns() const { return has(kSeentRNS); }
};

// The images of one animated decode.
struct ApngCanvas {
    DibHandle saved_colour; // what the frame in hand covers, before it was drawn (for dispose 2)
    DibHandle saved_alpha;
    DibHandle colour; // the canvas as shown
    DibHandle alpha;
    DibHandle frame_colour; // the frame just decoded by the nested decoder
    DibHandle frame_alpha;  // or null
    int frame_error = 0;    // why the decoded frame could not be kept, 0 when it was
};

// Decides whether frames are composed at all and whether the canvas can stay indexed.
void apng_check_work_mode(ZELDEC_APNG* work);
// With composition on, makes both canvases, cleared; 101 when memory runs out.
void apng_alloc_work_dib(ZELDEC_APNG* work, ApngCanvas& canvas);
// Gives layer i new cleared images and the frame delay (hundredths of a second).
void apng_prepare_layer(ZELDEC_APNG* work, unsigned i);
// Draws the decoded frame i and copies the result into layer i, then disposes; or, without composition,
// copies the decoded frame into layer i.
void apng_compose_frame(ZELDEC_APNG* work, ApngCanvas& canvas, unsigned i);

// The frame delay in hundredths of a second: numerator x 100 / denominator, clamped, truncated.
int apng_delay(const ApngFrameRecord& frame);

// Pixel bytes of the images apng_prepare_layer gives layer i.
uint64_t apng_layer_bytes(const ZELDEC_APNG* work, unsigned i);

// The images of all layers together: a few bytes of APNG can describe 256 frames of a 12800 x 12800 canvas,
// so the animation ends (with the frames made so far) before its layers would pass this. For tests only:
// replace_apng_layer_budget_for_test sets another budget (0 restores the default) and answers the old one.
inline constexpr uint64_t kApngLayerBudget = uint64_t{1} << 30;
uint64_t apng_layer_budget();
uint64_t replace_apng_layer_budget_for_test(uint64_t bytes);

} // namespace zel

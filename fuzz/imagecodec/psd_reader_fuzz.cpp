// The PSD reader alone over arbitrary bytes. The first two bytes choose the reader's parameters (they reach
// the widening, mask and alpha roads that the defaults leave out); the rest is the document. Seed it with
// PSD files behind two such bytes.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int psd_only[] = {ZELFMT_PSD};
    if (size < 2)
        return 0;
    const unsigned bits = data[0] | unsigned{data[1]} << 8;
    const auto on = [&](int bit) { return long((bits >> bit) & 1); };
    fuzzing::decode(data + 2, size - 2, psd_only, 1,
                    {
                        {ZELDECPARAM_PSD_CHANNELS, long((bits & 3) % 3), 0},
                        {ZELDECPARAM_PSD_SKIP_LAYERS, on(2), 0},
                        {ZELDECPARAM_PSD_HIDE_HIDDEN, on(3), 0},
                        {ZELDECPARAM_PSD_CANVAS_SIZE, on(4), 0},
                        {ZELDECPARAM_PSD_TRANSPARENCY, !on(5), 0},
                        {ZELDECPARAM_PSD_APPLY_USER_MASK, !on(6), 0},
                        {ZELDECPARAM_PSD_PAINT_TRANSPARENT, !on(7), 0x123456},
                        {ZELDECPARAM_PSD_COLOUR_COUNT, !on(8), 0},
                        {ZELDECPARAM_PSD_TRANSPARENT_INDEX, on(9), 0},
                        {ZELDECPARAM_PSD_OPACITY, on(10), 0},
                        {ZELDECPARAM_PSD_EXTRA_ALPHA, on(11), 0},
                        {ZELDECPARAM_PSD_WIDEN_TO_MASK, on(12), 0},
                    });
    return 0;
}

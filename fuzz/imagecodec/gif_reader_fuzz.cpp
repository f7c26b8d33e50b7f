// The GIF reader alone over arbitrary bytes (seed it with GIF files); the last byte chooses the frame
// alpha, transparent-first and composition parameters, so every path is reached.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int gif_only[] = {ZELFMT_GIF};
    const unsigned flags = size ? data[size - 1] : 0;
    fuzzing::decode(data, size, gif_only, 1,
                    {{ZELDECPARAM_GIF_FRAME_ALPHA, long(flags & 1), 0},
                     {ZELDECPARAM_GIF_TRANSPARENT_FIRST, long(flags & 2), 0},
                     {ZELDECPARAM_GIF_COMPOSE, long(flags & 4), long(flags & 8)}});
    return 0;
}

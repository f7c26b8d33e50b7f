// The APNG reader alone over arbitrary bytes (seed it with APNG files): the chunk parser, the frame files
// and their nested decoding, the compositor and the still-image road.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int apng_only[] = {ZELFMT_APNG};
    fuzzing::decode(data, size, apng_only, 1);
    return 0;
}

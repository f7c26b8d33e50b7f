// The PNG reader alone over arbitrary bytes (seed it with PNG files).
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int png_only[] = {ZELFMT_PNG};
    fuzzing::decode(data, size, png_only, 1);
    return 0;
}

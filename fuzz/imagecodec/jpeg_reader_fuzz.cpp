// The JPEG reader alone over arbitrary bytes (seed it with JPEG files, whole and cut).
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int jpeg_only[] = {ZELFMT_JPEG};
    fuzzing::decode(data, size, jpeg_only, 1);
    return 0;
}

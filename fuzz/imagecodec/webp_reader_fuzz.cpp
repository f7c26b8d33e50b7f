// The WebP reader alone over arbitrary bytes (seed it with lossy, lossless and extended WebP files).
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int webp_only[] = {ZELFMT_WEBP};
    fuzzing::decode(data, size, webp_only, 1);
    return 0;
}

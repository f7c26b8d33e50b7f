// The BMP reader alone over arbitrary bytes (seed it with BMP files); the last byte chooses the alpha
// parameters, so every rule is reached.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int bmp_only[] = {ZELFMT_BMP};
    const unsigned flags = size ? data[size - 1] : 0;
    fuzzing::decode(data, size, bmp_only, 1,
                    {{ZELDECPARAM_BMP_RAW_ALPHA, long(flags & 1), 0},
                     {ZELDECPARAM_BMP_INDEX_ALPHA, long(flags >> 1 & 3) % 3, 0},
                     {ZELDECPARAM_BMP_DIRECT_ALPHA, long(flags >> 3 & 3) % 3, 0}});
    return 0;
}

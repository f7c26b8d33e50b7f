// The PVR reader alone over arbitrary bytes (seed it with PVR files of both header kinds).
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int pvr_only[] = {ZELFMT_PVR};
    fuzzing::decode(data, size, pvr_only, 1);
    return 0;
}

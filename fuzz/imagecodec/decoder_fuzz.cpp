// Every reader of the format table, chosen by probing, over arbitrary bytes.
#include "fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::decode(data, size, nullptr, 0);
    return 0;
}

// The PKM reader alone over arbitrary bytes (seed it with PKM files).
#include "fuzz_stream.h"

#include "imagecodec/pvrcalls/pvr_calls.h"

#include <cstring>

namespace {

// While the texture library cannot decode ETC, every well-formed file would stop at its decode. A refused
// decode is answered here with success over a filled buffer, so that the reader's whole road (block sizes,
// rows, alpha) runs; once the library decodes ETC, its own answers come through.
int decode_or_fill(const void* pvr, size_t size, void* out, size_t out_size) {
    const int rc = zelpvr05(pvr, size, out, out_size);
    if (rc != ZELPVR_FAILED)
        return rc;
    std::memset(out, 0x5A, out_size);
    return ZELPVR_OK;
}

const zel::PvrCalls kCalls = [] {
    zel::PvrCalls calls = zel::kTextureLibraryCalls;
    calls.zelpvr05 = decode_or_fill;
    return calls;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (zel::replace_pvr_calls_for_test(&kCalls), true);
    (void)installed;
    static const int pkm_only[] = {ZELFMT_PKM};
    fuzzing::decode(data, size, pkm_only, 1);
    return 0;
}

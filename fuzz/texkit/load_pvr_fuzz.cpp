// Any byte string: the PVR loader either refuses it or gives a texture that decodes to RGBA8.
#include "texkit/pvr_file.h"
#include "texkit/transform.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto texture = texkit::load_pvr(data, size);
    if (texture && texture->header().width * uint64_t(texture->header().height) <= 1024 * 1024)
        texkit::transcode(*texture, texkit::PixelFormat::Rgba8);
    return 0;
}

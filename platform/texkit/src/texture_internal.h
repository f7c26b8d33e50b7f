// Inside the kit: how its ETC formats map onto the ETC kit's.
#pragma once

#include "etckit/etc.h"
#include "texkit/texture.h"

namespace texkit {

// The ETC kit's format of one of the kit's ETC formats (is_etc).
etckit::Format etc_format(PixelFormat format);

} // namespace texkit

// The library's own writers of PVR files, for what it does not hand to the texture kit. Each turns a BGRA
// chain (4 bytes per pixel: blue, green, red, alpha; rows top first; levels largest first) into the bytes
// of a whole file in memory; pvrlib_conv.h writes such bytes to a path when asked for a file.
#pragma once

#include "pvrtexture/pvrlib_settings.h"

#include <cstdint>

// A legacy PVR file of a 16-bit format (3: RGBA 4444, 4: RGBA 5551, 5: RGB 565) from `levels` levels
// (at least 1), each side halved per level without a lower bound; the chain must hold those levels'
// pixels. Each channel keeps its top bits. With settings.flip the rows are stored bottom row first and the
// header says so. Failed for a format or size outside those ranges, NoMemory when the bytes cannot be had.
PvrlibStatus pvr2_16bit_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                   uint32_t levels, const PvrlibSettings& settings, PvrFileImage& out);

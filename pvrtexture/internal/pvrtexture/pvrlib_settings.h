// What one conversion of the texture library is told and how it ends, shared by the conversion
// (pvrlib_conv.h) and the library's own file writers (pvr_own_writers.h).
#pragma once

#include <cstdint>
#include <vector>

// The settings of one encode. Each conversion step takes them as an argument; the library globals of
// pvrlib_conv.h hold the same values only for the path-taking functions whose interface has no place for
// them.
struct PvrlibSettings {
    int32_t gen_mipmap = 0;    // the kit generates the MIP chain of the texture
    int32_t etc1_optimize = 7; // option level of the ETC1 encoder
    int32_t flip = 0;          // flip vertically and record the orientation
    int32_t etc2_quality = 1;  // quality of the ETC2 encoder, 0..3
};

// How a conversion step ended. The reasons stay apart up to the numbered interface, which answers
// ZELPVR_NO_MEMORY for NoMemory and ZELPVR_FAILED for the others.
enum class PvrlibStatus { Ok, Failed, NoMemory, Cancelled };

// The bytes of a whole PVR file: header, metadata, every level.
using PvrFileImage = std::vector<uint8_t>;

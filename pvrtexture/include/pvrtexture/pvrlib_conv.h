// Inside the PVR texture library (not for its users): conversion between BGRA chains and PVR file images
// through the texture kit, the temporary files it goes through, and the library's own 16-bit writer.
//
// These functions share the library globals and the temporary-name counter: callers hold the library
// lock for a whole conversion. They answer true or false and never report anything else.
#pragma once

#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

// Library globals, set together by pvrlib_set_option at the start of every encode.
extern int sg_pvrt_gen_mipmap; // the kit generates the MIP chain of the texture
extern int sg_etc1_optimize;   // option level handed to the ETC1 encoder
extern int sg_pvrt_flip;       // flip the texture vertically and record the orientation
extern int sg_etc2_quality;    // quality of the ETC2 encoder, 0..3

void pvrlib_set_option(int gen_mipmap, int etc1_optimize, int flip, int etc2_quality);

// Zero-filled allocation released with pvrlib_free (which accepts null). Buffers handed out by the
// functions below are made with it and belong to the caller.
void* pvrlib_alloc(size_t size);
void pvrlib_free(void* p);

struct PvrlibFree {
    void operator()(void* p) const { pvrlib_free(p); }
};
using PvrlibBuffer = std::unique_ptr<uint8_t, PvrlibFree>;

// A BGRA chain of `levels` levels (0 counts as 1) into a complete PVR file image in a pvrlib_alloc
// buffer. Formats 0 and 1 need power-of-two sides.
bool pvrlib_conv_mem_to_pvr_mem(const uint8_t* bgra, uint32_t width, uint32_t height, uint8_t** out_pvr,
                                size_t* out_size, int32_t format, uint32_t levels, ZELPVR_CALLBACK callback,
                                void* user_data, int32_t v3_header);

// The same conversion into the file at `path`.
bool pvrlib_conv_mem_to_pvr(const uint8_t* bgra, uint32_t width, uint32_t height,
                            const std::filesystem::path& path, int32_t format, uint32_t levels,
                            ZELPVR_CALLBACK callback, void* user_data, int32_t v3_header);

// A PVR file image of `size` bytes into a BGRA chain (top row first) in a pvrlib_alloc buffer, with the
// dimensions of level 0 and the number of levels decoded.
bool pvrlib_conv_pvr_mem_to_mem(const uint8_t* pvr, size_t size, uint8_t** out_bgra, uint32_t* out_width,
                                uint32_t* out_height, uint32_t* out_levels);

// Creates a new empty file "zel_p<counter><process id><extension>" in the temporary folder, skipping
// names already in use, and gives its path. The caller removes it.
bool get_my_temp_fname(std::filesystem::path& out_path, const char* extension);

// The whole file into a pvrlib_alloc buffer of 1.5 times its size (zeros after the file's bytes); the
// size reported is the file's. Refuses empty files and files above 100 MiB.
bool read_file_to_mem(const std::filesystem::path& path, uint8_t** out_data, size_t* out_size);

// Creates or truncates the file and writes all bytes; on failure no file is left behind.
bool write_mem_to_file(const std::filesystem::path& path, const void* data, size_t size);

// Copies 4-byte pixels swapping bytes 0 and 2 (BGRA <-> RGBA). A trailing partial pixel is copied, its
// bytes 0 and 2 swapped when both are there; nothing beyond `bytes` is touched.
void conv_bgra_to_rgba(void* dst, const void* src, size_t bytes);

// 1 plus the number of times both sides can be halved while both are above 1 and even.
uint32_t calc_mip_count(uint32_t width, uint32_t height);

// True for 1, 2, 4, ..., 8192.
bool is_power_of_2(uint32_t value);

// A legacy header: more than 51 bytes, "PVR!" at offset 44 and a header-size word above 51.
bool is_pvr2_header(const void* data, size_t size);
// A version 3 header: more than 51 bytes and the version word 0x03525650.
bool is_pvr3_header(const void* data, size_t size);

// Legacy PVR file of a 16-bit format (3: RGBA 4444, 4: RGBA 5551, 5: RGB 565) from a BGRA chain of
// `levels` levels, each side halved per level without a lower bound. Honours sg_pvrt_flip by reversing
// the rows. The chain must hold those levels' pixels.
bool save_pvr2_16bit(const std::filesystem::path& path, int32_t format, const uint8_t* bgra, uint32_t width,
                     uint32_t height, uint32_t levels);

// Inside the PVR texture library (not for its users): conversion between BGRA chains and PVR file images
// through the texture kit, in memory.
//
// The core steps take their settings as an argument and answer a PvrlibStatus. The functions named after
// the library's original interface keep their shapes: they answer true or false, take the settings from
// the library globals, and the path-taking ones write the bytes a core step made to the file, replacing it
// atomically. Callers hold the library lock for a whole conversion.
#pragma once

#include "pvrtexture/pvr_own_writers.h"
#include "pvrtexture/pvrlib_settings.h"
#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

// ---- Core steps ----

// A BGRA chain of `levels` levels (0 counts as 1; the levels taken are those whose sides halve evenly)
// into the bytes of a PVR file of texture format `format` (formats 0 and 1 need power-of-two sides), with
// a version 3 header when `v3_header` is 1, else a legacy one. PVRTC textures are encoded straight from the
// chain, without a copy of it; generated MIP maps and the version 3 16-bit files go through a kit texture;
// the legacy 16-bit files come from the library's own writer.
PvrlibStatus pvrlib_encode_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, int32_t format,
                                      uint32_t levels, int32_t v3_header, const PvrlibSettings& settings,
                                      ZELPVR_CALLBACK callback, void* user_data, PvrFileImage& out);

// A BGRA chain decoded from a PVR file image, top row first.
struct PvrlibDecoded {
    std::vector<uint8_t> bgra;
    uint32_t width = 0, height = 0, levels = 0;
};

// Decodes the level-0 dimensions and as many levels as the header announces and the data holds.
// Failed for a header the library does not accept or data the kit cannot decode.
PvrlibStatus pvrlib_decode_file_image(const uint8_t* pvr, size_t size, PvrlibDecoded& out);

// ---- The library globals and the original interface ----

// The settings for the functions below, set together by pvrlib_set_option at the start of every encode.
extern int sg_pvrt_gen_mipmap; // the kit generates the MIP chain of the texture
extern int sg_etc1_optimize;   // option level handed to the ETC1 encoder
extern int sg_pvrt_flip;       // flip the texture vertically and record the orientation
extern int sg_etc2_quality;    // quality of the ETC2 encoder, 0..3

void pvrlib_set_option(int gen_mipmap, int etc1_optimize, int flip, int etc2_quality);
// The globals as settings.
PvrlibSettings pvrlib_settings();

// Zero-filled allocation released with pvrlib_free (which accepts null). Buffers handed out by the
// functions below are made with it and belong to the caller.
void* pvrlib_alloc(size_t size);
void pvrlib_free(void* p);

struct PvrlibFree {
    void operator()(void* p) const { pvrlib_free(p); }
};
using PvrlibBuffer = std::unique_ptr<uint8_t, PvrlibFree>;

// pvrlib_encode_file_image with the globals' settings, into a pvrlib_alloc buffer of the file's size.
bool pvrlib_conv_mem_to_pvr_mem(const uint8_t* bgra, uint32_t width, uint32_t height, uint8_t** out_pvr,
                                size_t* out_size, int32_t format, uint32_t levels, ZELPVR_CALLBACK callback,
                                void* user_data, int32_t v3_header);

// The same conversion into the file at `path`.
bool pvrlib_conv_mem_to_pvr(const uint8_t* bgra, uint32_t width, uint32_t height,
                            const std::filesystem::path& path, int32_t format, uint32_t levels,
                            ZELPVR_CALLBACK callback, void* user_data, int32_t v3_header);

// pvrlib_decode_file_image into a pvrlib_alloc buffer.
bool pvrlib_conv_pvr_mem_to_mem(const uint8_t* pvr, size_t size, uint8_t** out_bgra, uint32_t* out_width,
                                uint32_t* out_height, uint32_t* out_levels);

// pvr2_16bit_file_image with the globals' flip, into the file at `path`.
bool save_pvr2_16bit(const std::filesystem::path& path, int32_t format, const uint8_t* bgra, uint32_t width,
                     uint32_t height, uint32_t levels);

// pvr_etc1_file_image with the globals' settings, into the file at `path`.
bool conv_mem_to_pvr_etc1(const uint8_t* bgra, uint32_t width, uint32_t height, const std::filesystem::path& path,
                          uint32_t levels, ZELPVR_CALLBACK callback, void* user_data, int32_t v3_header);

// pvr3_etc2_file_image with the globals' flip, into the file at `path`.
bool save_pvr3_etc2(const std::filesystem::path& path, int32_t format, const uint8_t* data, size_t size,
                    uint32_t width, uint32_t height);

// Writes all bytes to the file at `path` by atomic replacement: a new file takes the old one's place only
// once it is complete, so a failure leaves what was there (or nothing) as it was. A link is written through;
// what cannot be replaced (a device, a pipe with a reader, a file in a folder that takes no new file) is
// written in place.
bool write_mem_to_file(const std::filesystem::path& path, const void* data, size_t size);

// ---- Helpers ----

// Copies 4-byte pixels swapping bytes 0 and 2 (BGRA <-> RGBA). A trailing partial pixel is copied, its
// bytes 0 and 2 swapped when both are there; nothing beyond `bytes` is touched.
void conv_bgra_to_rgba(void* dst, const void* src, size_t bytes);

// 1 plus the number of times both sides can be halved while both are above 1 and even.
uint32_t calc_mip_count(uint32_t width, uint32_t height);

// True for 1, 2, 4, ..., 8192.
bool is_power_of_2(uint32_t value);

// The PVR texture library's numbered interface: sizing, decoding and encoding PVR file images in memory.
//
// Images exchanged with the caller are BGRA chains: 4 bytes per pixel (blue, green, red, alpha), rows top
// first without gaps, MIP levels one after another, largest first; each side is halved per level while it
// is at least 2. Widths, heights and level counts are unsigned, so a negative value passed by mistake is
// simply out of range.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of zelpvr03, zelpvr05, zelpvr06 and zelpvr08.
enum : int {
    ZELPVR_OK = 0,
    ZELPVR_FAILED = -1, // conversion failed or cancelled by the progress callback
    ZELPVR_NO_MEMORY = -2,
    ZELPVR_BAD_ARGUMENT = -3, // also a buffer that is too small
    ZELPVR_BAD_HEADER = -4,   // zelpvr03 only
};

// Texture format codes (ZELPVR_ENCODE_OPTION::format).
enum : int32_t {
    ZELPVR_FORMAT_PVRTC_2BPP = 0,
    ZELPVR_FORMAT_PVRTC_4BPP = 1,
    ZELPVR_FORMAT_ETC1 = 2,
    ZELPVR_FORMAT_RGBA4444 = 3,
    ZELPVR_FORMAT_RGBA5551 = 4,
    ZELPVR_FORMAT_RGB565 = 5,
    ZELPVR_FORMAT_ETC2_RGB = 6,
    ZELPVR_FORMAT_ETC2_RGBA = 7,
    ZELPVR_FORMAT_ETC2_RGB_A1 = 8,
};

// Largest width or height and most MIP levels the library takes.
constexpr uint32_t ZELPVR_MAX_SIDE = 4096;
constexpr uint32_t ZELPVR_MAX_LEVELS = 12;

// Progress callback: user data and a percentage; 0 continues, anything else cancels.
typedef int32_t ZELPVR_CALLBACK_RESULT;
typedef ZELPVR_CALLBACK_RESULT (*ZELPVR_CALLBACK)(void* user_data, int32_t percent);

// Encoder options; zelpvr06 writes the defaults given beside each field.
struct ZELPVR_ENCODE_OPTION {
    int32_t format;           // texture format code 0..8 (1)
    int32_t use_mipmaps;      // the size counts the levels passed by the caller (0)
    int32_t gen_mipmap;       // the kit generates the MIP chain; the size counts up to 12 levels (0)
    int32_t flip;             // flip vertically and record the orientation (0)
    int32_t etc2_quality;     // 0..3 (1)
    int32_t v3_header;        // 0 = legacy PVR header, 1 = PVR version 3 header (0)
    int32_t optimize;         // PVRTC 4 bpp: pre-filter and block optimiser (0)
    int32_t filter;           // block optimiser level 0..5 (3)
    int32_t edge;             // 1: pre-filter mode 5, 2: mode 6 (0)
    int32_t select;           // pre-filter mode 0..4 when edge is 0 (0)
    ZELPVR_CALLBACK callback; // (null)
    void* user_data;          // handed to the callback unchanged (null)
};

// Reads the dimensions and level count (0 reported as 1) from a PVR file image's header. Outputs are
// zeroed first. ZELPVR_BAD_ARGUMENT for null pointers or size 0, ZELPVR_BAD_HEADER for no usable header.
int zelpvr03(const void* pvr, size_t size, uint32_t* width, uint32_t* height, uint32_t* levels);

// Bytes of a BGRA chain of `levels` levels (0 counts as 1); 0 when a side lies outside 1..4096 or there
// are more than 12 levels.
size_t zelpvr04(uint32_t width, uint32_t height, uint32_t levels);

// Decodes every level of a PVR file image of `size` bytes (at most 100 MiB) into the BGRA chain at `out`
// (top row first), which must hold zelpvr04 of the decoded size and level count. ZELPVR_BAD_ARGUMENT for
// null pointers, sizes out of range or an output that is too small; ZELPVR_FAILED when the data does not
// decode.
int zelpvr05(const void* pvr, size_t size, void* out, size_t out_size);

// Writes the defaults into *option. ZELPVR_BAD_ARGUMENT for a null pointer.
int zelpvr06(ZELPVR_ENCODE_OPTION* option);

// Exact bytes of the file image that zelpvr08 produces for these arguments; 0 when not supported.
size_t zelpvr07(uint32_t width, uint32_t height, uint32_t levels, const ZELPVR_ENCODE_OPTION* option);

// Encodes the BGRA chain `bgra` (`levels` levels, 0 counting as 1, of width x height) into a complete PVR
// file image at the start of `out`; its length is zelpvr07 of the same arguments. The image is padded to
// the format's block grid by repeating its last column and row; the file describes the padded texture.
// For PVRTC 4 bpp with `optimize` set, the transparent areas are pre-filtered and the compressed blocks are
// re-optimised against the image. The source is never modified. Results: ZELPVR_OK; ZELPVR_BAD_ARGUMENT
// for bad arguments or buffers that are too small; ZELPVR_NO_MEMORY; ZELPVR_FAILED when the conversion
// fails or the callback asks to stop (the output may then hold a partial file image).
int zelpvr08(const void* bgra, size_t bgra_size, uint32_t width, uint32_t height, uint32_t levels, void* out,
             size_t out_size, const ZELPVR_ENCODE_OPTION* option);

// The library lock: one process-wide lock that serialises encodes and decodes (the conversions share the
// library globals and the texture kit).
void pvrlib_lock();
void pvrlib_unlock();

// The callback's answer to `percent`, or 0 when there is no option or no callback.
ZELPVR_CALLBACK_RESULT call_progress(const ZELPVR_ENCODE_OPTION* option, int32_t percent);

// The first power-of-two multiple of `start` (start, 2 start, 4 start ...) that is at least `value`,
// at most 4096.
uint32_t round_up_pow2(uint32_t value, uint32_t start);

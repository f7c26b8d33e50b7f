// Inside the PVR texture library: ETC2 conversion over the ETC kit (etckit/compress.h).
//
// Blocks are gathered from a BGRA image, coded by the kit's compressors chosen by the ETC2 quality, the
// better of two candidates kept by a perceptual error, and spread over the worker pool. The kit gets its
// scratch memory, random numbers and fatal errors from the hooks here: memory is tracked per worker so
// that a block the kit abandons leaves nothing behind. The kit abandons a block only when its memory runs
// short, and a texture with a block missing is no texture: the conversion then fails as short of memory.
//
// The wrapper's quality is process-wide and kept between conversions; callers hold the library lock.
#pragma once

#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

// Conversion modes and their block sizes.
enum EtcpackMode : int {
    ETCPACK_RGB = 0,    // ETC2 RGB, 8 bytes per block
    ETCPACK_RGBA = 1,   // ETC2 RGBA, 16 bytes: EAC alpha block, then the colour block
    ETCPACK_RGB_A1 = 2, // ETC2 RGB with punch-through alpha, 8 bytes
};
size_t etcpack_block_bytes(int mode);

// Open and close are idempotent, so nested pairs are harmless.
void etcpack_open();
void etcpack_close();
bool etcpack_is_open();

// Quality 0..3: 0 fast, 1 fast with a perceptual error, 2 exhaustive, 3 exhaustive perceptual. Any other
// value is taken as 1.
void etcpack_set_option(int quality);
int etcpack_get_option();

// Codes a w x h BGRA image (rows top first, `bytes` = w x h x 4) in `mode` into `out` (exactly
// ceil(h / 4) x ceil(w / 4) x block bytes), blocks left to right and top to bottom; the last column and row
// repeat into partial blocks. Reports progress through `callback` from the calling thread; a non-zero
// answer cancels. 1 on success, 0 on bad arguments, failure or cancel (the output then holds what was
// coded so far). A block the kit abandons fails the conversion; when it failed for want of memory (a block
// abandoned, the pool or the block buffer not made), `*short_of_memory` is set, when given.
int etcpack_conv_etc2(const uint8_t* bgra, size_t bytes, uint32_t width, uint32_t height, int mode,
                      uint8_t* out, size_t out_bytes, ZELPVR_CALLBACK callback, void* user_data,
                      bool* short_of_memory = nullptr);

// One block of 16 RGBA pixels (4 bytes each, rows top first) into `out` (block bytes of `mode`). 1, or 0
// when the kit failed; then `out` is left as it was.
int etcpack_encode(const uint8_t rgba[64], uint8_t* out, int mode);

// The pool job: encodes item `item` (64-byte RGBA source, destination, mode as parameter) as worker
// `worker`. A block the kit abandons raises what the kit raised (std::bad_alloc when its memory ran
// short), which stops the pool.
int mp_etc2_mtfunc(tag_cmt_work* pool, int worker, int item);

// The hooks the kit calls.
void* etc_malloc(size_t bytes);
void etc_free(void* block);
void etc_srand(uint32_t* state, uint32_t seed);
int etc_rand(uint32_t* state);
// Ends the block being coded: raises std::bad_alloc for the kit's failed allocation, another exception for
// any other code.
[[noreturn]] void etc_exit(int code);

// Errors of a coded block against its source, by which the better candidate is kept: RGB blocks of 16
// pixels (3 bytes each) weighing luma twice in Y, Cb, Cr; alpha blocks of 16 values, four times the
// squared difference.
double calc_img_diff_rgb(const uint8_t a[48], const uint8_t b[48]);
double calc_img_diff_alpha(const uint8_t a[16], const uint8_t b[16]);

// For tests: the `n`-th call of etc_malloc from now on fails (once); 0 turns it off. And how many blocks
// the allocation lists hold right now.
void etcpack_fail_allocation_for_testing(int n);
size_t etcpack_live_allocations_for_testing();

} // namespace pvrtexture

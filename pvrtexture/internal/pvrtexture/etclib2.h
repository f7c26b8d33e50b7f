// Inside the PVR texture library: its own ETC1 encoder, one 4 x 4 block at a time.
//
// A block is coded exactly when its colours allow it; otherwise base colours and modifier tables are
// searched under an error in luma and chroma (Y, U, V; the luma weighted by how colourful the block is),
// with an effort set by the option level 0..15. Results are remembered in a process-wide cache of
// identical blocks (65,536 slots found by a CRC-16 of the pixels, 100 probes); exact results serve every
// option level.
//
// Thread safety: etclib2_encode runs on any number of threads at once, each with search memory of its own.
// The tables are built once, under a lock; the cache is reached only under the encoder lock. The option level
// is process-wide: set it before a conversion, not during one.
#pragma once

#include "pvrtexture/cmt_pool.h"

#include <array>
#include <cstdint>
#include <memory>

namespace pvrtexture {

// Opens the encoder once per process (lock and cache; a cache that cannot be allocated is simply not
// used). Later calls do nothing; etclib2_encode opens the encoder itself.
void etclib2_open();

// The option level, clamped to 0..15.
void etclib2_set_option(int level);
int etclib2_get_option();

// The search memory of one encoding thread (about 0.8 MiB); one thread uses it at a time.
struct Etclib2Scratch;
struct Etclib2ScratchDeleter {
    void operator()(Etclib2Scratch* scratch) const noexcept;
};
using Etclib2ScratchPtr = std::unique_ptr<Etclib2Scratch, Etclib2ScratchDeleter>;
// Raises std::bad_alloc when there is no memory for it.
Etclib2ScratchPtr etclib2_make_scratch();

// Encodes 16 pixels of 4 bytes (four rows of four; blue, green, red, alpha; alpha ignored) into one
// 8-byte ETC1 block in the published layout, with the given search memory. Raises std::bad_alloc when
// memory runs short (for the tables, built on the first use, or the search's own).
void etclib2_encode(const uint8_t block[64], uint8_t out[8], Etclib2Scratch& scratch);

// What the jobs of a threaded encode share, the context of its cmt_run_blocks: each worker's search memory,
// made by the worker for its first block.
struct Etc1Workers {
    std::array<Etclib2ScratchPtr, kCmtMaxThreads + 1> scratch; // by worker number
};

// The worker job of a threaded encode: the item's 64-byte block into its 8-byte slot. Raises
// std::bad_alloc when memory runs short, which stops the pool (its run then ends as CmtRun::NoMemory).
int mp_etc1_mtfunc(tag_cmt_work* pool, int worker, int item);

// The encoder lock: guards the cache.
void etclib2_lock();
void etclib2_unlock();

// The cache, by the block's 16 pixels with alpha taken as 255. get_same_cache copies a remembered result
// made with `key` (an option level) or with key 255 (exact, valid for every level) and answers 1; else 0.
int get_same_cache(const uint8_t block[64], uint8_t out[8], int key);
void add_same_cache(const uint8_t block[64], const uint8_t result[8], int key);

// For tests: the cache's slots in use, and emptying it.
int etclib2_cache_used_slots();
void etclib2_cache_clear();

namespace reference {
// The same encoder written plainly (every error computed in full, no cache): the oracle of the fast one.
// Built only into the tests.
void etclib2_encode(const uint8_t block[64], uint8_t out[8], int level);
} // namespace reference

} // namespace pvrtexture

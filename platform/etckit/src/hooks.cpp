// The kit's default hooks and the per-call workspace built on the caller's hooks.
#include "encode_internal.h"

#include <cstdlib>

namespace etckit {

namespace {

// Never returns null on success; callers treat null as failure.
void* default_allocate(size_t bytes) {
    // Asking for at least one byte keeps a zero-byte request from giving back null, which
    // Workspace::allocate would report as a failed allocation.
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void default_release(void* block) {
    std::free(block);
}

void default_seed(uint32_t* state, uint32_t value) {
    *state = value;
}

int default_random(uint32_t* state) {
    *state = *state * 214013u + 2531011u;
    // Bits 16 to 30 of the new state, so the result is always in 0..32767.
    return int(*state >> 16 & 0x7FFF);
}

void default_fail(int code) {
    throw Failure(code);
}

constexpr Hooks kDefaultHooks{default_allocate, default_release, default_seed, default_random, default_fail};

} // namespace

const Hooks& default_hooks() {
    return kDefaultHooks;
}

namespace detail {

Workspace::Workspace(const Hooks& hooks, uint32_t seed) : hooks_(hooks) {
    hooks_.seed(&state_, seed);
}

Workspace::~Workspace() {
    // Blocks are freed only here, so every pointer from allocate stays valid for the workspace's
    // whole life.
    for (int i = 0; i < count_; ++i)
        hooks_.release(blocks_[i]);
}

void* Workspace::allocate(size_t bytes) {
    // Once kMaxBlocks blocks are held, a further request is reported like a failed allocation, so
    // blocks_ is never written past its end.
    void* block = count_ < kMaxBlocks ? hooks_.allocate(bytes) : nullptr;
    if (!block) {
        hooks_.fail(kFailedAllocation);
        throw Failure(kFailedAllocation); // the hook returned although it must not
    }
    blocks_[count_++] = block;
    return block;
}

int Workspace::random() {
    // The mask keeps a caller's random hook to 0..32767, whatever range it returns.
    return hooks_.random(&state_) & 0x7FFF;
}

} // namespace detail

} // namespace etckit

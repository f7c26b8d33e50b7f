// Error kernels of the colour searches. They run over fixed-size arrays so that the compiler vectorises
// them; on x86-64 with GCC each has an AVX2 clone chosen at load time (same integer results).
#pragma once

#include "encode_internal.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define ETCKIT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ETCKIT_CLONES
#endif

namespace etckit::detail {

inline constexpr int kHuge = 1 << 28; // larger than any block error, small enough to add a few of

// Eight pixels of a half block (or of any group), with the weight of each pixel's error (0: it does not
// count).
struct Group8 {
    int c[3][8];
    int live[8];
    int count = 0;   // sum of the weights
    int sum[3] = {}; // weighted channel sums
};

// The modifiers each pixel index stands for, by table; an index that may not be used has kHuge error.
struct ModifierSet {
    int mod[8][4];
    int by_index[4][8]; // the same, index first
    bool allowed[4];
};

// For every table: the group's error when each pixel takes its best modifier of the table, around `base`
// (8-bit colour). Writes out[t].
void table_errors(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w, int out[8]);

// For every table, the group's error around `base` estimated without clamping: a pixel's error for a
// modifier m is then |p - base|^2 - 2 m S + W m^2 (weighted; S the weighted sum of its differences from
// the base, W the sum of the weights), so its best modifier follows from S alone. Writes out[t].
void table_estimates(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w, int out[8]);

// The best index of every pixel for one table; answers the group's error.
int assign_indices(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w, int table,
                   uint8_t index[8]);

// Squared error of one channel of the group for every quantised base value q in [lo, hi]: the pixels take
// the modifiers `mod` (per pixel); `expand` widens q to 8 bits. Writes out[q].
void channel_errors(const int value[8], const int live[8], const int mod[8], int lo, int hi,
                    const int* expand, int out[32]);

// All 16 pixels of a block by index position, with the same weights.
struct Group16 {
    int c[3][16];
    int live[16];
};

// Each counted pixel's best allowed paint colour (8-bit); the others (weight 0) take index 2. Answers the
// weighted error.
int assign_paints(const Group16& g, const int paint[4][3], const bool allowed[4], const Weights& w,
                  uint8_t index[16]);

// Squared error of one channel weighted by use[i], for every 4-bit value q in [lo, hi]: pixel i shows
// clamp(extend4(q) + offset[i]). Writes out[q].
void offset_channel_errors(const int value[16], const int use[16], const int offset[16], int lo, int hi,
                           int out[16]);

// Squared error of one channel of a planar block (values and weights by index position) for origin,
// horizontal and vertical values already widened to 8 bits.
int planar_channel_error(const int value[16], const int weight[16], int o, int h, int v);

} // namespace etckit::detail

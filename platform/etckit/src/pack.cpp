// Packing coded colour blocks into the published bit layouts, and the exact error of a coded block.
#include "encode_internal.h"

namespace etckit::detail {

namespace {

uint64_t index_bits(const uint8_t index[16]) {
    uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= uint64_t(index[i] >> 1) << (16 + i) | uint64_t(index[i] & 1) << i;
    return bits;
}

void set(uint64_t& bits, int low, int width, int value) {
    // The value is cut to width bits, so a negative value keeps only its two's complement low
    // bits; set only ORs, so the field must still be zero.
    bits |= (uint64_t(value) & ((uint64_t(1) << width) - 1)) << low;
}

// Which mode a decoder reads from the R, G, B and delta fields (bit 33 set, or punch-through).
enum class Selected { Differential, T, H, Planar };

Selected selected_mode(uint64_t bits) {
    int second[3];
    for (int k = 0; k < 3; ++k)
        second[k] = int(bits >> (59 - 8 * k) & 31) + signed3(int(bits >> (56 - 8 * k) & 7));
    auto out = [](int v) { return v < 0 || v > 31; };
    // The first channel whose sum leaves 0..31 chooses the mode: red T, else green H, else blue
    // planar.
    return out(second[0])   ? Selected::T
           : out(second[1]) ? Selected::H
           : out(second[2]) ? Selected::Planar
                            : Selected::Differential;
}

// The T, H and planar layouts leave some bits unused; they are chosen so that a decoder selects `mode`.
// Answers 0 when no choice does.
uint64_t select_with_free_bits(uint64_t bits, uint64_t free_mask, Selected mode) {
    int free_positions[64], n = 0;
    for (int b = 0; b < 64; ++b)
        if (free_mask >> b & 1)
            free_positions[n++] = b;
    // Fillings of the free bits are tried in increasing order and the first one that selects the
    // mode wins; n is at most 6 here, so at most 64 tries.
    for (uint32_t choice = 0; choice < (1u << n); ++choice) {
        uint64_t candidate = bits;
        for (int i = 0; i < n; ++i)
            if (choice >> i & 1)
                candidate |= uint64_t(1) << free_positions[i];
        if (selected_mode(candidate) == mode)
            return candidate;
    }
    // 0 tells the caller that no filling of the free bits gives the wanted mode.
    return 0;
}

uint64_t mask_of(std::initializer_list<int> positions) {
    uint64_t mask = 0;
    for (int p : positions)
        mask |= uint64_t(1) << p;
    return mask;
}

} // namespace

uint64_t pack_individual(bool flip, const int base[2][3], const int table[2], const uint8_t index[16]) {
    uint64_t bits = index_bits(index);
    for (int k = 0; k < 3; ++k) {
        set(bits, 60 - 8 * k, 4, base[0][k]);
        set(bits, 56 - 8 * k, 4, base[1][k]);
    }
    set(bits, 37, 3, table[0]);
    set(bits, 34, 3, table[1]);
    set(bits, 32, 1, flip);
    return bits;
}

uint64_t pack_differential(bool flip, const int base[3], const int delta[3], const int table[2],
                           const uint8_t index[16], bool bit33) {
    uint64_t bits = index_bits(index);
    for (int k = 0; k < 3; ++k) {
        set(bits, 59 - 8 * k, 5, base[k]);
        set(bits, 56 - 8 * k, 3, delta[k] & 7);
    }
    set(bits, 37, 3, table[0]);
    set(bits, 34, 3, table[1]);
    set(bits, 33, 1, bit33);
    set(bits, 32, 1, flip);
    return bits;
}

uint64_t pack_t(const int c1[3], const int c2[3], int distance, const uint8_t index[16], bool bit33) {
    uint64_t bits = index_bits(index);
    set(bits, 59, 2, c1[0] >> 2);
    set(bits, 56, 2, c1[0] & 3);
    set(bits, 52, 4, c1[1]);
    set(bits, 48, 4, c1[2]);
    set(bits, 44, 4, c2[0]);
    set(bits, 40, 4, c2[1]);
    set(bits, 36, 4, c2[2]);
    set(bits, 34, 2, distance >> 1);
    set(bits, 33, 1, bit33);
    set(bits, 32, 1, distance & 1);
    return select_with_free_bits(bits, mask_of({63, 62, 61, 58}), Selected::T);
}

uint64_t pack_h(const int c1[3], const int c2[3], int distance, const uint8_t index[16], bool bit33) {
    uint64_t bits = index_bits(index);
    set(bits, 59, 4, c1[0]);
    set(bits, 56, 3, c1[1] >> 1);
    set(bits, 52, 1, c1[1] & 1);
    set(bits, 51, 1, c1[2] >> 3);
    set(bits, 47, 3, c1[2] & 7);
    set(bits, 43, 4, c2[0]);
    set(bits, 39, 4, c2[1]);
    set(bits, 35, 4, c2[2]);
    set(bits, 34, 1, distance >> 2);
    set(bits, 33, 1, bit33);
    set(bits, 32, 1, distance >> 1 & 1);
    return select_with_free_bits(bits, mask_of({63, 55, 54, 53, 50}), Selected::H);
}

uint64_t pack_planar(const int o[3], const int h[3], const int v[3]) {
    uint64_t bits = 0;
    set(bits, 57, 6, o[0]);
    set(bits, 56, 1, o[1] >> 6);
    set(bits, 49, 6, o[1]);
    set(bits, 48, 1, o[2] >> 5);
    set(bits, 43, 2, o[2] >> 3);
    set(bits, 39, 3, o[2]);
    set(bits, 34, 5, h[0] >> 1);
    set(bits, 33, 1, 1);
    set(bits, 32, 1, h[0] & 1);
    set(bits, 25, 7, h[1]);
    set(bits, 19, 6, h[2]);
    set(bits, 13, 6, v[0]);
    set(bits, 6, 7, v[1]);
    set(bits, 0, 6, v[2]);
    return select_with_free_bits(bits, mask_of({63, 55, 47, 46, 45, 42}), Selected::Planar);
}

int64_t coded_error(uint64_t bits, const BlockPixels& px, const Settings& settings) {
    uint8_t rgba[64];
    decode_colour_bits(bits, settings.punchthrough, rgba);
    int64_t err = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // rgba is row-major by x and y, while the source pixels are stored by index position.
            const int i = index_position(x, y);
            const uint8_t* p = rgba + (y * 4 + x) * 4;
            const bool opaque = px.opaque >> i & 1;
            // If a decoded pixel's opacity differs from the source pixel's, the block cannot stand
            // in for it and the result is kNoError.
            if ((p[3] == 255) != opaque)
                return kNoError;
            if (!opaque)
                continue;
            for (int k = 0; k < 3; ++k) {
                const int d = px.c[k][i] - p[k];
                // Each channel's squared difference is weighted by the channel and pixel weights,
                // summed in 64 bits.
                err += int64_t(settings.weights.w[k]) * d * d * px.weight[i];
            }
        }
    return err;
}

} // namespace etckit::detail

// The library's ETC1 encoder written plainly: every half error computed in full, nothing remembered, no
// cache. Built only into the tests, as the oracle of the encoder.
#include "pvrtexture/etclib2.h"

#include "etclib2_search.h"

#include <memory>

namespace pvrtexture::reference {

namespace {

struct PlainEvaluator {
    void begin(const etc1::Search&) {}
    int64_t error(const etc1::Search& s, int half, bool five, const int q[3], int64_t, int* table) {
        return etc1::plain_half_error(s.lists[half], s.yuv(five, q), s.weight, s.t0, s.t1, table);
    }
    void scan_pairs(etc1::Search& s, etc1::DiffState& st, const etc1::FirstColours& firsts, const int* lo,
                    const int* hi) {
        etc1::scan_pairs_plain(s, *this, st, firsts, lo, hi);
    }
};

} // namespace

void etclib2_encode(const uint8_t block[64], uint8_t out[8], int level) {
    PlainEvaluator ev;
    auto firsts = std::make_unique<etc1::FirstColours>();
    etc1::encode_block(etc1::tables(), block, std::clamp(level, 0, 15), ev, *firsts, out);
}

} // namespace pvrtexture::reference

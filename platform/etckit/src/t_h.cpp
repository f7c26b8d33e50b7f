// The T and H modes: two 4-bit colours and a distance d; the block takes four paint colours from them.
//   T: C1, C2 + d, C2, C2 - d        H: C1 + d, C1 - d, C2 + d, C2 - d
// Both suit blocks of two distinct colours. The pixels are split in two groups along the block's principal
// axis; the most promising splits are fitted for every distance (exhaustive) or the likely ones (fast):
// each pixel takes its best paint, then each colour is re-chosen channel by channel for those paints.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace etckit::detail {

namespace {

constexpr int kHugeErr = 1 << 30;

struct Paints {
    int c[4][3];
};

bool is_h(int mode) {
    return mode == 1;
}

// Mode 0 (T) or 1 (H).
Paints paints_of(int mode, const int c1[3], const int c2[3], int d) {
    Paints p{};
    for (int k = 0; k < 3; ++k) {
        const int a = extend4(c1[k]), b = extend4(c2[k]);
        if (is_h(mode)) {
            p.c[0][k] = clamp255(a + d), p.c[1][k] = clamp255(a - d);
            p.c[2][k] = clamp255(b + d), p.c[3][k] = clamp255(b - d);
        } else {
            p.c[0][k] = a, p.c[1][k] = clamp255(b + d);
            p.c[2][k] = b, p.c[3][k] = clamp255(b - d);
        }
    }
    return p;
}

int quantize4(double v) {
    return std::clamp(int(v / 17.0 + 0.5), 0, 15);
}

// The 4-bit value of one channel of one colour that serves its pixels best: pixel i (when use[i] is 1)
// shows clamp(extend4(q) + offset[i]). Searched near the value that would be best without clamping.
int best_channel_value(const int value[16], const int use[16], const int offset[16]) {
    int sum = 0, n = 0;
    for (int i = 0; i < 16; ++i)
        sum += (value[i] - offset[i]) * use[i], n += use[i];
    const int centre = quantize4(double(sum) / n);
    const int lo = std::max(centre - 2, 0), hi = std::min(centre + 2, 15);
    int errs[16];
    offset_channel_errors(value, use, offset, lo, hi, errs);
    int best = lo;
    for (int q = lo + 1; q <= hi; ++q)
        if (errs[q] < errs[best])
            best = q;
    return best;
}

struct Candidate {
    int err = kHugeErr;
    int c1[3] = {}, c2[3] = {};
    int distance = 0;
    uint8_t index[16] = {};
};

// The H mode's distance index carries its lowest bit in the order of the two colours.
int colour_value(const int c[3]) {
    return c[0] << 8 | c[1] << 4 | c[2];
}

class THSearch {
public:
    THSearch(const BlockPixels& px, const Settings& settings) : s_(settings) {
        for (int k = 0; k < 4; ++k)
            allowed_[k] = !(settings.transparent && k == 2);
        for (int i = 0; i < 16; ++i) {
            for (int k = 0; k < 3; ++k)
                g_.c[k][i] = px.c[k][i];
            g_.live[i] = px.opaque >> i & 1 ? px.weight[i] : 0;
        }
    }

    int assign(int mode, const int c1[3], const int c2[3], int distance, uint8_t index[16]) const {
        const Paints p = paints_of(mode, c1, c2, kThDistances[distance]);
        return assign_paints(g_, p.c, allowed_, s_.weights, index);
    }

    // Alternating paint choice and colour choice from the starting colours.
    Candidate fit(int mode, const int c1_start[3], const int c2_start[3], int distance, int rounds) const {
        const int d = kThDistances[distance];
        // The offset each paint adds to its colour, and which colour it belongs to.
        const int offset_of[2][4] = {{0, d, 0, -d}, {d, -d, d, -d}};
        const int first_of[2][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}};
        Candidate c;
        std::memcpy(c.c1, c1_start, sizeof c.c1);
        std::memcpy(c.c2, c2_start, sizeof c.c2);
        c.distance = distance;
        c.err = assign(mode, c.c1, c.c2, distance, c.index);
        for (int r = 0; r < rounds && c.err > 0; ++r) {
            int use1[16], use2[16], offset[16], n1 = 0, n2 = 0;
            for (int i = 0; i < 16; ++i) {
                const int k = c.index[i], first = first_of[mode][k];
                use1[i] = g_.live[i] * first, use2[i] = g_.live[i] * (1 - first);
                offset[i] = offset_of[mode][k];
                n1 += use1[i], n2 += use2[i];
            }
            Candidate n = c;
            for (int k = 0; k < 3; ++k) {
                if (n1)
                    n.c1[k] = best_channel_value(g_.c[k], use1, offset);
                if (n2)
                    n.c2[k] = best_channel_value(g_.c[k], use2, offset);
            }
            n.err = assign(mode, n.c1, n.c2, distance, n.index);
            if (n.err >= c.err)
                break;
            c = n;
        }
        return c;
    }

    // Walks to better neighbours: one channel of either colour, or the distance, by one step.
    Candidate descend(int mode, Candidate c) const {
        for (int step = 0; step < 16; ++step) {
            Candidate best = c;
            for (int move = 0; move < 14; ++move) {
                Candidate n = c;
                const int delta = move & 1 ? 1 : -1, what = move >> 1; // 0..2 c1, 3..5 c2, 6 distance
                int& v = what < 3 ? n.c1[what] : what < 6 ? n.c2[what - 3] : n.distance;
                v += delta;
                if (v < 0 || v > (what < 6 ? 15 : 7))
                    continue;
                n.err = assign(mode, n.c1, n.c2, n.distance, n.index);
                if (n.err < best.err)
                    best = n;
            }
            if (best.err >= c.err)
                break;
            c = best;
        }
        return c;
    }

    // Packs a fitted candidate, putting the H colours in the order its distance needs (with transparent
    // pixels the swapped colours offer other paints, so the pixels choose again). err kNoError when the
    // candidate cannot be coded.
    Coded pack(int mode, Candidate c) const {
        const bool bit33 = !s_.transparent;
        if (!is_h(mode))
            return {c.err, pack_t(c.c1, c.c2, c.distance, c.index, bit33)};
        const bool want_first_larger = c.distance & 1;
        if ((colour_value(c.c1) >= colour_value(c.c2)) != want_first_larger) {
            std::swap(c.c1, c.c2);
            if ((colour_value(c.c1) >= colour_value(c.c2)) != want_first_larger)
                return {}; // equal colours need an odd distance index
            if (s_.transparent)
                c.err = assign(mode, c.c1, c.c2, c.distance, c.index);
            else
                for (uint8_t& i : c.index)
                    i ^= 2;
        }
        const uint64_t bits = pack_h(c.c1, c.c2, c.distance, c.index, bit33);
        return bits ? Coded{c.err, bits} : Coded{};
    }

private:
    const Settings& s_;
    Group16 g_;
    bool allowed_[4];
};

struct Split {
    double score;
    uint16_t first; // pixels of the first group
    int single;     // T mode: 0 when the first group takes the single colour, 1 the second; -1 for H
};

// The principal axis of a covariance matrix by power iteration; false when there is no spread.
bool principal_axis(const double (&cov)[3][3], double axis[3]) {
    int widest = 0;
    for (int k = 1; k < 3; ++k)
        if (cov[k][k] > cov[widest][widest])
            widest = k;
    for (int k = 0; k < 3; ++k)
        axis[k] = cov[k][widest];
    for (int it = 0; it < 8; ++it) {
        double next[3] = {};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                next[a] += cov[a][b] * axis[b];
        const double len = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (len < 1e-9)
            return it > 0;
        for (int k = 0; k < 3; ++k)
            axis[k] = next[k] / len;
    }
    return true;
}

// Every cut of the pixels ordered along `axis`, ranked by how well each group would fit its colours:
// the squared spread of a group that takes one colour (T), or its spread away from the grey axis (a
// colour with +-d covers the grey direction).
void add_splits(const BlockPixels& px, const int live[16], int n, const double axis[3], Split* splits,
                int& count) {
    int order[16];
    double proj[16];
    for (int j = 0; j < n; ++j) {
        order[j] = live[j];
        proj[live[j]] = axis[0] * px.c[0][live[j]] + axis[1] * px.c[1][live[j]] + axis[2] * px.c[2][live[j]];
    }
    std::stable_sort(order, order + n, [&](int a, int b) { return proj[a] < proj[b]; });
    double pre[6][17] = {}; // sums of r, g, b, r2+g2+b2, l, l2 over the first j pixels (l = r + g + b)
    for (int j = 0; j < n; ++j) {
        const int i = order[j];
        const double r = px.c[0][i], g = px.c[1][i], b = px.c[2][i], l = r + g + b;
        const double v[6] = {r, g, b, r * r + g * g + b * b, l, l * l};
        for (int s = 0; s < 6; ++s)
            pre[s][j + 1] = pre[s][j] + v[s];
    }
    auto spread = [&](int from, int to, bool off_grey) {
        const double cnt = to - from;
        double sse = pre[3][to] - pre[3][from];
        for (int s = 0; s < 3; ++s) {
            const double sum = pre[s][to] - pre[s][from];
            sse -= sum * sum / cnt;
        }
        if (off_grey) {
            const double sum = pre[4][to] - pre[4][from];
            sse -= (pre[5][to] - pre[5][from] - sum * sum / cnt) / 3;
        }
        return sse;
    };
    uint16_t first = 0;
    for (int j = 1; j < n; ++j) {
        first |= uint16_t(1u << order[j - 1]);
        splits[count++] = {spread(0, j, true) + spread(j, n, true), first, -1};
        splits[count++] = {spread(0, j, false) + spread(j, n, true), first, 0};
        splits[count++] = {spread(0, j, true) + spread(j, n, false), first, 1};
    }
}

} // namespace

Coded search_t_h(const BlockPixels& px, const Settings& settings, int64_t best_so_far) {
    if (settings.etc1_only || best_so_far == 0)
        return {};
    const bool exhaustive = settings.depth == Depth::Exhaustive;
    const int wsum = settings.weights.w[0] + settings.weights.w[1] + settings.weights.w[2];
    // The fast search leaves blocks that are already coded well (an error of about 8 per channel) alone:
    // what these modes could still win there hardly shows.
    if (!exhaustive && best_so_far < 1000 * wsum)
        return {};
    int live[16], n = 0; // the pixels that count
    for (int i = 0; i < 16; ++i)
        if (px.opaque >> i & 1 && px.weight[i] > 0)
            live[n++] = i;
    if (n < 2)
        return {};

    // Two axes to split along: the principal axis of the colours, and that of their chroma (the colours
    // seen along the grey axis), which separates two hues even when brightness varies more.
    double mean[3] = {};
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < 3; ++k)
            mean[k] += px.c[k][live[j]];
    for (double& m : mean)
        m /= n;
    double cov[3][3] = {};
    for (int j = 0; j < n; ++j)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                cov[a][b] += (px.c[a][live[j]] - mean[a]) * (px.c[b][live[j]] - mean[b]);
    double chroma[3][3];
    {
        double pc[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                pc[a][b] = 0;
                for (int c = 0; c < 3; ++c)
                    pc[a][b] += ((a == c) - 1.0 / 3) * cov[c][b];
            }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                chroma[a][b] = 0;
                for (int c = 0; c < 3; ++c)
                    chroma[a][b] += pc[a][c] * ((c == b) - 1.0 / 3);
            }
    }

    Split splits[91];
    int count = 0;
    // Every pixel on T's single colour: exact for flat blocks of a 4-bit colour (say one that is 255 and 0
    // in some channels, beyond the other modes' reach).
    {
        uint16_t all = 0;
        double sse = 0;
        for (int j = 0; j < n; ++j) {
            all |= uint16_t(1u << live[j]);
            for (int k = 0; k < 3; ++k)
                sse += (px.c[k][live[j]] - mean[k]) * (px.c[k][live[j]] - mean[k]);
        }
        splits[count++] = {sse, all, 0};
    }
    for (const auto* m : {&cov, &chroma}) {
        double axis[3];
        if (!principal_axis(*m, axis))
            continue;
        add_splits(px, live, n, axis, splits, count);
    }
    const int keep = std::min(count, exhaustive ? 12 : 2);
    std::partial_sort(splits, splits + keep, splits + count,
                      [](const Split& a, const Split& b) { return a.score < b.score; });

    THSearch search(px, settings);
    Candidate fitted[2]; // T, H
    for (int s = 0; s < keep; ++s) {
        const Split& split = splits[s];
        bool seen = false;
        for (int e = 0; e < s && !seen; ++e)
            seen = splits[e].first == split.first && splits[e].single == split.single;
        if (seen)
            continue;
        // The spread left around the groups' colours is about what these modes cannot code; splits that
        // leave more than the best block so far has in error (half of it, searching fast) are not fitted.
        if (split.score * wsum / 3 >= double(best_so_far) * (exhaustive ? 1.0 : 0.5))
            break;
        const int mode = split.single < 0 ? 1 : 0;
        // Group colours: the single colour of T goes first.
        double sum[2][3] = {}, grey_dev[2] = {}, grey_mean[2] = {};
        int cnt[2] = {};
        for (int j = 0; j < n; ++j) {
            const int i = live[j];
            int group = split.first >> i & 1 ? 0 : 1;
            if (split.single == 1)
                group ^= 1;
            ++cnt[group];
            for (int k = 0; k < 3; ++k)
                sum[group][k] += px.c[k][i];
            grey_mean[group] += px.c[0][i] + px.c[1][i] + px.c[2][i];
        }
        int c1[3], c2[3];
        for (int k = 0; k < 3; ++k) {
            c1[k] = quantize4(cnt[0] ? sum[0][k] / cnt[0] : 0);
            c2[k] = quantize4(cnt[1] ? sum[1][k] / cnt[1] : 0);
        }
        // How far the pixels spread along grey around their group's mean: the likely distance.
        for (int g = 0; g < 2; ++g)
            grey_mean[g] = cnt[g] ? grey_mean[g] / cnt[g] : 0;
        for (int j = 0; j < n; ++j) {
            const int i = live[j];
            int group = split.first >> i & 1 ? 0 : 1;
            if (split.single == 1)
                group ^= 1;
            grey_dev[group] += std::abs(px.c[0][i] + px.c[1][i] + px.c[2][i] - grey_mean[group]) / 3;
        }
        const double likely = mode == 1 ? (grey_dev[0] + grey_dev[1]) / std::max(n, 1)
                                        : grey_dev[1] / std::max(cnt[1], 1) * 1.5;
        // The distances to fit: searching fast, the likely one and its neighbours; else the three whose
        // first paint choice comes out best.
        int distances[8], count_d = 0;
        if (exhaustive) {
            int first_err[8];
            uint8_t index[16];
            for (int d = 0; d < 8; ++d)
                first_err[d] = search.assign(mode, c1, c2, d, index), distances[d] = d;
            std::stable_sort(distances, distances + 8,
                             [&](int a, int b) { return first_err[a] < first_err[b]; });
            count_d = 3;
        } else {
            int nearest = 0;
            for (int d = 1; d < 8; ++d)
                if (std::abs(kThDistances[d] - likely) < std::abs(kThDistances[nearest] - likely))
                    nearest = d;
            for (int d = std::max(nearest - 1, 0); d <= std::min(nearest + 1, 7); ++d)
                distances[count_d++] = d;
        }
        for (int j = 0; j < count_d; ++j) {
            const Candidate c = search.fit(mode, c1, c2, distances[j], exhaustive ? 4 : 2);
            if (c.err < fitted[mode].err)
                fitted[mode] = c;
        }
    }
    Coded best;
    for (int mode = 0; mode < 2; ++mode) {
        if (fitted[mode].err == kHugeErr || fitted[mode].err >= best_so_far)
            continue;
        if (exhaustive)
            fitted[mode] = search.descend(mode, fitted[mode]);
        keep_better(best, search.pack(mode, fitted[mode]));
    }
    return best;
}

} // namespace etckit::detail

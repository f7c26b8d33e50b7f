/*
 * Picks the cheapest way to store an animated GIF frame. It compares the previous and current
 * 8-bit images, crops to the changed rectangle, and turns pixels that equal the previous frame
 * into the transparent index under three rules. Each candidate is sized by running the GIF LZW
 * coder into a byte counter, and the smallest is kept. The rules and the crop take the previous
 * image, a rectangle and a frame of that rectangle's size. comparable_previous builds a previous
 * image in which pixels whose index stops being see-through no longer match.
 */
#include "gifa_optimizer.h"

#include "../frame_span.h"
#include "../gif/lzw_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace zel::gifa {

namespace {

int width_of(const BITMAPINFO* image) {
    return image->bmiHeader.biWidth;
}

int height_of(const BITMAPINFO* image) {
    return image->bmiHeader.biHeight;
}

bool eight_bit(const BITMAPINFO* image) {
    DibLayout l;
    return dib_layout(image, l) && l.bit_count == 8;
}

const uint8_t* row(const BITMAPINFO* image, int y) {
    return img_y_adr(const_cast<BITMAPINFO*>(image), static_cast<unsigned>(y));
}

uint8_t* row(BITMAPINFO* image, int y) {
    return img_y_adr(image, static_cast<unsigned>(y));
}

// The GIF writer's LZW coder run into a counter instead of a file.
class LzwCounter {
public:
    // A private encoder whose stream is the counter. Its write callback adds each byte count and
    // always reports success, so nothing reaches a file.
    LzwCounter() : encoder_(std::make_unique<ZELENCODER_IMPL>(0)) {
        encoder_->stream = &bytes_;
        encoder_->write = [](void* stream, const void*, unsigned n, unsigned* written) {
            *static_cast<uint64_t*>(stream) += n;
            if (written)
                *written = n;
            return true;
        };
    }

    // Answers 0 for an image that is not 8-bit or for a failed encode. The counter and write
    // buffer are reset on each call, so one counter sizes many images. wr_close pushes the
    // buffered bytes through the callback so they are counted.
    unsigned size(const BITMAPINFO* image) {
        if (!eight_bit(image))
            return 0;
        bytes_ = 0;
        encoder_->buffered = 0;
        encoder_->write_pos = 0;
        const int bits = gif::table_bits(zelDIBPaletteCount(image));
        if (catch_abort([&] {
                gif::gif_lzw_encode(encoder_.get(), const_cast<BITMAPINFO*>(image), bits, false);
            }) != 0 ||
            !wr_close(encoder_.get()))
            return 0;
        // Everything but the block terminator.
        return bytes_ > 1 ? static_cast<unsigned>(bytes_ - 1) : 0;
    }

private:
    std::unique_ptr<ZELENCODER_IMPL> encoder_;
    uint64_t bytes_ = 0;
};

using Span = std::basic_string_view<uint8_t>;

// Whether `seq` occurs in `row` starting at a position from 0 to `last_start`.
bool occurs(Span row, Span seq, int last_start) {
    if (seq.empty())
        return false;
    for (int p = 0; p <= last_start && static_cast<size_t>(p) + seq.size() <= row.size(); ++p) {
        if (row.substr(static_cast<size_t>(p), seq.size()) == seq)
            return true;
    }
    return false;
}

bool occurs_anywhere(Span row, Span seq) {
    return !row.empty() && row.find(seq) != Span::npos;
}

// Whether n pixels hold one value, or two values a (the first) and b in one of the given patterns.
bool single_value(const uint8_t* v, int n) {
    return std::all_of(v, v + n, [&](uint8_t x) { return x == v[0]; });
}

// Labels each pixel 'a' when it equals the first and 'b' when it is the first other value, so 5,
// 7, 7, 5 gives "abba". A third value gives an empty view, which matches no pattern. The buffer
// limits n to 8.
std::string_view pattern_of(const uint8_t* v, int n, char (&buffer)[8]) {
    const uint8_t a = v[0];
    int b = -1;
    for (int i = 0; i < n; ++i) {
        if (v[i] == a) {
            buffer[i] = 'a';
        } else if (b < 0 || v[i] == b) {
            b = v[i];
            buffer[i] = 'b';
        } else {
            return {}; // three values
        }
    }
    return {buffer, static_cast<size_t>(n)};
}

bool two_valued_as(const uint8_t* v, int n, std::initializer_list<std::string_view> patterns) {
    char buffer[8];
    const std::string_view p = pattern_of(v, n, buffer);
    return std::find(patterns.begin(), patterns.end(), p) != patterns.end();
}

// Whether the l pixels of row C from g on (all equal to the previous layer under them) stay as they are.
// R1 and R2 are the two rows handled before, after their changes (empty for the first rows).
bool keep_run(const uint8_t* C, int w, int g, int l, int k, Span r1, Span r2) {
    // The caller clears the run when this answers false. g is the run's start and l its count of
    // pixels equal to the previous frame, at least 1. k is how many pixels from g hold h. Each
    // length has its own tests of whether the values recur nearby.
    const uint8_t h = C[g];
    const Span row(C, static_cast<size_t>(w));
    const auto at = [&](int i) { return static_cast<int>(C[i]); };
    switch (l) {
    // A single pixel stays when its value appears up to two before or three after it. It also
    // stays when its two neighbours are equal, or when its value appears earlier in the row or in
    // the two rows before.
    case 1: {
        if ((g >= 1 && at(g - 1) == h) || (g >= 2 && at(g - 2) == h))
            return true;
        for (int d = 1; d <= 3; ++d) {
            if (g + d < w && at(g + d) == h)
                return true;
        }
        if (g >= 1 && g + 1 < w && at(g - 1) == at(g + 1))
            return true;
        if (std::find(C, C + g, h) != C + g)
            return true;
        return occurs_anywhere(r1, Span(&h, 1)) || occurs_anywhere(r2, Span(&h, 1));
    }
    case 2: {
        if (g >= 2 && at(g - 2) == h && at(g - 1) == at(g + 1))
            return true;
        // Over pixels g-1..g+2, any mix of at most two values except "abba" keeps the pair. So 3,
        // 5, 5, 3 does not keep it, but 3, 5, 5, 5 does.
        if (g >= 1 && g + 2 < w) {
            char buffer[8];
            const std::string_view p = pattern_of(C + g - 1, 4, buffer);
            if (single_value(C + g - 1, 4) || (!p.empty() && p != "abba"))
                return true;
        }
        return g >= 1 && occurs(row, Span(C + g, 2), g - 1);
    }
    case 3: {
        // These tests never keep a run of three that starts at column 1.
        if (g == 1)
            return false;
        if (g + 3 < w && single_value(C + g, 4))
            return true;
        if (g >= 1 && g + 3 < w &&
            (single_value(C + g - 1, 5) || two_valued_as(C + g - 1, 5, {"abbaa", "ababa", "aabbb", "aabaa"})))
            return true;
        return g >= 1 && occurs(row, Span(C + g, 3), g - 1);
    }
    case 4: {
        // A run of four whose value holds for at least six pixels from g is kept.
        if (k >= 6)
            return true;
        if (g >= 1 && g + 4 < w &&
            (single_value(C + g - 1, 6) || two_valued_as(C + g - 1, 6, {"aabaaa", "aaabba", "aaabaa"})))
            return true;
        // The run with its left neighbour, five pixels, must recur earlier in the row, starting no
        // later than g-2.
        return g >= 2 && occurs(row, Span(C + g - 1, 5), g - 2);
    }
    case 5:
        if ((g >= 1 && at(g - 1) == h && k >= 7) || k >= 9)
            return true;
        return g >= 2 && occurs(row, Span(C + g - 1, 6), g - 2);
    // Runs of six or more are kept only when they, with their left neighbour, recur earlier in the
    // row.
    default:
        return g >= 2 && occurs(row, Span(C + g - 1, static_cast<size_t>(l + 1)), g - 2);
    }
}

} // namespace

unsigned calc_lzw_size(const BITMAPINFO* image) {
    try {
        return LzwCounter().size(image);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Answers false only when the copy cannot be made. Otherwise out stays empty when no pixel needs
// changing.
bool comparable_previous(const BITMAPINFO* prev, const SeeThrough& prev_clear, const BITMAPINFO* cur,
                         const SeeThrough& cur_clear, DibHandle& out) {
    out.reset();
    // Indexes that showed the frame beneath and now show their colour.
    SeeThrough drawn_again{};
    bool any = false;
    for (size_t v = 0; v < drawn_again.size(); ++v) {
        drawn_again[v] = prev_clear[v] && !cur_clear[v];
        any = any || drawn_again[v];
    }
    // Images the optimiser refuses need nothing either.
    if (!any || !eight_bit(prev) || !eight_bit(cur) || width_of(prev) != width_of(cur) ||
        height_of(prev) != height_of(cur))
        return true;
    const int w = width_of(cur);
    for (int y = 0; y < height_of(cur); ++y) {
        const uint8_t* a = row(prev, y);
        const uint8_t* b = row(cur, y);
        for (int x = 0; x < w; ++x) {
            // Some pixels are equal in both images and their index was see-through before. Each
            // gets a different value in the copy, 6 becoming 7 and 7 becoming 6, so it is no
            // longer taken as unchanged. The copy is made at the first such pixel.
            if (a[x] != b[x] || !drawn_again[a[x]])
                continue;
            if (!out) {
                out.reset(zelDIBDuplicate(prev));
                if (!out)
                    return false;
            }
            row(out.get(), y)[x] = static_cast<uint8_t>(a[x] ^ 1);
        }
    }
    return true;
}

bool get_diff_frame_rect(const BITMAPINFO* prev, const BITMAPINFO* cur, ZELRECT& rect) {
    if (!eight_bit(prev) || !eight_bit(cur) || width_of(prev) != width_of(cur) ||
        height_of(prev) != height_of(cur))
        return false;
    const int w = width_of(cur), h = height_of(cur);
    rect = ZELRECT{0, 0, w, h};
    const auto row_differs = [&](int y) {
        return std::memcmp(row(prev, y), row(cur, y), static_cast<size_t>(w)) != 0;
    };
    // With no_end 1, a frame with no changed row gives rows [0, 1). If only row 2 of 4 differs,
    // the downward scan finds bottom 3 and the upward scan finds top 2.
    const auto [top, bottom] = changed_span(h, 1, row_differs);
    std::vector<bool> differs(static_cast<size_t>(w), false);
    for (int y = top; y < bottom; ++y) {
        const uint8_t* a = row(prev, y);
        const uint8_t* b = row(cur, y);
        for (int x = 0; x < w; ++x)
            differs[static_cast<size_t>(x)] = differs[static_cast<size_t>(x)] || a[x] != b[x];
    }
    const auto [left, right] = changed_span(w, 1, [&](int x) { return differs[static_cast<size_t>(x)]; });
    rect = ZELRECT{left, top, right, bottom};
    // True whenever the rectangle is smaller than the image in either direction. That includes the
    // one-pixel rectangle of an unchanged frame.
    return bottom - top < h || right - left < w;
}

// Answers null for a rectangle that is empty or leaves the image. The new image has the
// rectangle's size and the source's palette count. Its pixels are copied with the source offset by
// the rectangle's negated corner.
BITMAPINFO* alloc_frame_image(const BITMAPINFO* image, const ZELRECT& r) {
    if (!eight_bit(image) || r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top ||
        r.right > width_of(image) || r.bottom > height_of(image))
        return nullptr;
    DibHandle out(
        zelDIBAlloc(r.right - r.left, r.bottom - r.top, 8, static_cast<unsigned>(zelDIBPaletteCount(image))));
    if (!out)
        return nullptr;
    zelDIBCopyPalette(out.get(), image);
    zelDIBCopyPartial(out.get(), image, -r.left, -r.top);
    return out.release();
}

bool check_frame_param(const BITMAPINFO* prev, const ZELRECT& r, const BITMAPINFO* frame, int transparent) {
    return eight_bit(prev) && eight_bit(frame) && transparent >= 0 && transparent <= 255 &&
           r.right > r.left && r.bottom > r.top && r.left >= 0 && r.top >= 0 &&
           width_of(frame) == r.right - r.left && height_of(frame) == r.bottom - r.top &&
           r.right <= width_of(prev) && r.bottom <= height_of(prev);
}

// Every pixel equal to the one under it in the previous image becomes transparent. The answer
// tells whether any pixel changed; a rule that changed nothing yields no candidate.
bool set_frame_diff_all(const BITMAPINFO* prev, const ZELRECT& r, BITMAPINFO* frame, int transparent) {
    if (!check_frame_param(prev, r, frame, transparent))
        return false;
    const auto t = static_cast<uint8_t>(transparent);
    bool changed = false;
    for (int y = 0; y < height_of(frame); ++y) {
        uint8_t* c = row(frame, y);
        const uint8_t* b = row(prev, r.top + y) + r.left;
        for (int x = 0; x < width_of(frame); ++x) {
            if (c[x] == b[x] && c[x] != t) {
                c[x] = t;
                changed = true;
            }
        }
    }
    return changed;
}

bool set_frame_diff_ignore1(const BITMAPINFO* prev, const ZELRECT& r, BITMAPINFO* frame, int transparent) {
    if (!check_frame_param(prev, r, frame, transparent))
        return false;
    const auto t = static_cast<uint8_t>(transparent);
    const int w = width_of(frame);
    bool changed = false;
    for (int y = 0; y < height_of(frame); ++y) {
        uint8_t* c = row(frame, y);
        const uint8_t* b = row(prev, r.top + y) + r.left;
        for (int x = 0; x < w; ++x) {
            if (c[x] != b[x])
                continue;
            // A lone equal pixel between changed ones costs more as a transparent index than as itself.
            const bool right_equal = x + 1 < w && c[x + 1] == b[x + 1];
            const bool left_clear = x > 0 && c[x - 1] == t;
            // The scan runs left to right. If columns 3 and 4 both equal the previous frame, 3 is
            // cleared because 4 is equal, then 4 because 3 is now clear. An equal column 3 between
            // two changed ones stays.
            const bool replace = x == 0 ? (w == 1 || right_equal) : (left_clear || right_equal);
            if (replace && c[x] != t) {
                c[x] = t;
                changed = true;
            }
        }
    }
    return changed;
}

bool set_frame_diff_optimize(const BITMAPINFO* prev, const ZELRECT& r, BITMAPINFO* frame, int transparent) {
    if (!check_frame_param(prev, r, frame, transparent))
        return false;
    const auto t = static_cast<uint8_t>(transparent);
    const int w = width_of(frame);
    std::vector<uint8_t> r1, r2;
    bool changed = false;
    const auto clear = [&](uint8_t& px) {
        if (px != t) {
            px = t;
            changed = true;
        }
    };
    for (int y = 0; y < height_of(frame); ++y) {
        uint8_t* C = row(frame, y);
        const uint8_t* B = row(prev, r.top + y) + r.left;
        // Runs at both ends of the row cost nothing as transparency.
        for (int g = 0; g < w && C[g] == B[g]; ++g)
            clear(C[g]);
        // The trailing scan stops at a transparent pixel, so a row that the leading scan cleared
        // whole is not walked again.
        for (int g = w - 1; g >= 0 && C[g] == B[g] && C[g] != t; --g)
            clear(C[g]);
        // Inside the row only runs that the LZW table is unlikely to hold already.
        const Span s1(r1.data(), r1.size()), s2(r2.data(), r2.size());
        for (int g = 0; g < w;) {
            const uint8_t h = C[g];
            if (h == t || C[g] != B[g]) {
                ++g;
                continue;
            }
            int k = 0;
            while (g + k < w && C[g + k] == h)
                ++k;
            int l = 0;
            while (g + l < w && C[g + l] == B[g + l])
                ++l;
            const Span run(C + g, static_cast<size_t>(l));
            // A run of two or more that is found in either of the two rows before stays as it is.
            const bool known = l >= 2 && (occurs_anywhere(s1, run) || occurs_anywhere(s2, run));
            if (!known && !keep_run(C, w, g, l, k, s1, s2)) {
                for (int i = 0; i < l; ++i)
                    clear(C[g + i]);
            }
            g += l;
        }
        r2.swap(r1);
        r1.assign(C, C + w);
    }
    return changed;
}

// Mode 1 tries only the crop. Mode 2 also tries the transparency rules when transparent is 0..255.
// Answers false with out empty for another mode, for images that are not 8-bit, for a size or
// palette mismatch, or when memory or sizing fails. On true, out holds the smallest candidate and
// rect gives where it lies.
bool zelenc_gifa_optimize(const BITMAPINFO* prev, const BITMAPINFO* cur, int transparent, DibHandle& out,
                          ZELRECT& rect, int mode) {
    out.reset();
    if (!eight_bit(prev) || !eight_bit(cur))
        return false;
    const int w = width_of(cur), h = height_of(cur);
    const ZELRECT whole{0, 0, w, h};
    rect = whole;
    if ((mode != 1 && mode != 2) || width_of(prev) != w || height_of(prev) != h)
        return false;
    const int colours = zelDIBPaletteCount(cur);
    if (zelDIBPaletteCount(prev) != colours)
        return false;
    const RGBQUAD* pp = zelDIBPalette(const_cast<BITMAPINFO*>(prev));
    const RGBQUAD* cp = zelDIBPalette(const_cast<BITMAPINFO*>(cur));
    for (int k = 0; k < colours; ++k) {
        if (pp[k].rgbBlue != cp[k].rgbBlue || pp[k].rgbGreen != cp[k].rgbGreen ||
            pp[k].rgbRed != cp[k].rgbRed)
            return false;
    }
    try {
        LzwCounter counter;
        DibHandle best(zelDIBDuplicate(cur));
        // The unchanged frame is the baseline. If it cannot be sized, there is nothing to compare
        // against.
        unsigned best_size = best ? counter.size(best.get()) : 0;
        if (best_size == 0)
            return false;
        ZELRECT best_rect = whole;
        const auto consider = [&](DibHandle& candidate, const ZELRECT& r) {
            const unsigned size = counter.size(candidate.get());
            // A candidate must be strictly smaller to win, so on a tie the earlier one stays. A
            // losing candidate is freed with its handle.
            if (size != 0 && size < best_size) {
                best = std::move(candidate);
                best_size = size;
                best_rect = r;
            }
        };
        using Rule = bool (*)(const BITMAPINFO*, const ZELRECT&, BITMAPINFO*, int);
        const Rule rules[] = {set_frame_diff_all, set_frame_diff_ignore1, set_frame_diff_optimize};
        // Each rule on a fresh copy of `base` lying at `r`.
        const auto try_rules = [&](const BITMAPINFO* base, const ZELRECT& r) {
            for (Rule rule : rules) {
                DibHandle candidate(zelDIBDuplicate(base));
                if (!candidate)
                    return false;
                if (rule(prev, r, candidate.get(), transparent))
                    consider(candidate, r);
            }
            return true;
        };

        const bool transparency = mode == 2 && transparent >= 0 && transparent <= 255;
        if (transparency && !try_rules(cur, whole))
            return false;
        ZELRECT diff;
        if (get_diff_frame_rect(prev, cur, diff)) {
            DibHandle crop(alloc_frame_image(cur, diff));
            if (!crop)
                return false;
            // consider may move crop into best, so the rules get their own copy, taken beforehand.
            DibHandle crop_copy(transparency ? zelDIBDuplicate(crop.get()) : nullptr);
            if (transparency && !crop_copy)
                return false;
            consider(crop, diff);
            if (transparency && !try_rules(crop_copy.get(), diff))
                return false;
        }
        out = std::move(best);
        rect = best_rect;
        return true;
    } catch (const std::bad_alloc&) {
        out.reset();
        return false;
    }
}

} // namespace zel::gifa

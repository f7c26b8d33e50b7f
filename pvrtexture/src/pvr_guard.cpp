#include "pvrtexture/pvr_guard.h"

#include "pvrtexture/pvr_optimizer.h"
#include "texkit/pvrtc.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pvrtexture {

namespace {

constexpr size_t kBlockBytes = 8;

struct Errors {
    int64_t colour = 0; // squared colour differences, each pixel's weighted by its reference alpha
    int64_t alpha = 0;
};

// Errors of the decoded pixels (RGBA, w x h, texture rows) that block (bx, by) influences: its colours
// reach from 2 pixels before its first column and row to 2 past its last (the bilinear footprint,
// rounded out), wrapping around the block grid; pixels outside the visible w x h are not there.
Errors footprint_errors(const uint8_t* decoded, const uint8_t* reference, uint32_t w, uint32_t h,
                        uint32_t grid_w, uint32_t grid_h, bool flipped, uint32_t bx, uint32_t by) {
    Errors e;
    for (int dy = -2; dy < 6; ++dy) {
        const uint32_t y = uint32_t((int(by * 4) + dy + int(grid_h)) % int(grid_h));
        if (y >= h)
            continue;
        const uint8_t* ref_row = reference + size_t(flipped ? h - 1 - y : y) * w * 4;
        const uint8_t* dec_row = decoded + size_t(y) * w * 4;
        for (int dx = -2; dx < 6; ++dx) {
            const uint32_t x = uint32_t((int(bx * 4) + dx + int(grid_w)) % int(grid_w));
            if (x >= w)
                continue;
            const uint8_t* r = ref_row + size_t(x) * 4; // B G R A
            const uint8_t* d = dec_row + size_t(x) * 4; // R G B A
            const int db = int(d[2]) - r[0], dg = int(d[1]) - r[1], dr = int(d[0]) - r[2],
                      da = int(d[3]) - r[3];
            e.colour += int64_t(db * db + dg * dg + dr * dr) * r[3];
            e.alpha += int64_t(da) * da;
        }
    }
    return e;
}

// One level: the accepted blocks end up in `current` (which starts as the original level data).
void guard_level(const uint8_t* reference, uint32_t w, uint32_t h, bool flipped, uint8_t* current,
                 const uint8_t* optimised) {
    const uint32_t grid_w = std::max(w, 8u), grid_h = std::max(h, 8u);
    const uint32_t blocks_x = grid_w / 4, blocks_y = grid_h / 4;
    const size_t bytes = size_t(blocks_x) * blocks_y * kBlockBytes;
    std::vector<uint8_t> decoded(size_t(w) * h * 4), trial_decoded(decoded.size()), trial(bytes);
    if (!texkit::decode_pvrtc(current, w, h, false, decoded.data()))
        return;
    auto block_at = [&](uint32_t bx, uint32_t by) {
        return size_t(pvr_calc_swizzle(int(grid_w), int(grid_h), int(bx * 4), int(by * 4))) * kBlockBytes;
    };
    // Blocks two apart influence disjoint pixels, so within one parity class every block is judged on its
    // own, exactly, from a single decode of the trial.
    for (uint32_t phase = 0; phase < 4; ++phase) {
        std::memcpy(trial.data(), current, bytes);
        std::vector<std::pair<uint32_t, uint32_t>> changed;
        for (uint32_t by = phase / 2; by < blocks_y; by += 2)
            for (uint32_t bx = phase % 2; bx < blocks_x; bx += 2) {
                const size_t at = block_at(bx, by);
                if (std::memcmp(current + at, optimised + at, kBlockBytes) != 0) {
                    std::memcpy(trial.data() + at, optimised + at, kBlockBytes);
                    changed.emplace_back(bx, by);
                }
            }
        if (changed.empty())
            continue;
        if (!texkit::decode_pvrtc(trial.data(), w, h, false, trial_decoded.data()))
            return;
        for (const auto& [bx, by] : changed) {
            const Errors before =
                footprint_errors(decoded.data(), reference, w, h, grid_w, grid_h, flipped, bx, by);
            const Errors after =
                footprint_errors(trial_decoded.data(), reference, w, h, grid_w, grid_h, flipped, bx, by);
            if (after.colour > before.colour || after.alpha > before.alpha ||
                (after.colour == before.colour && after.alpha == before.alpha))
                continue;
            const size_t at = block_at(bx, by);
            std::memcpy(current + at, optimised + at, kBlockBytes);
            // The accepted block's pixels now show what the trial showed.
            for (int dy = -2; dy < 6; ++dy) {
                const uint32_t y = uint32_t((int(by * 4) + dy + int(grid_h)) % int(grid_h));
                if (y >= h)
                    continue;
                for (int dx = -2; dx < 6; ++dx) {
                    const uint32_t x = uint32_t((int(bx * 4) + dx + int(grid_w)) % int(grid_w));
                    if (x < w)
                        std::memcpy(&decoded[(size_t(y) * w + x) * 4],
                                    &trial_decoded[(size_t(y) * w + x) * 4], 4);
                }
            }
        }
    }
}

} // namespace

bool pvrtc_keep_device_improvements(const uint8_t* reference, uint32_t width, uint32_t height,
                                    uint32_t levels, const uint8_t* original, uint8_t* optimised,
                                    size_t size) {
    size_t offset = 0, offset_original = 0;
    bool flipped = false, flipped_original = false;
    if (!reference || !original || !optimised ||
        !pvr_locate_texture_data(optimised, size, &offset, &flipped) ||
        !pvr_locate_texture_data(original, size, &offset_original, &flipped_original) ||
        offset != offset_original || flipped != flipped_original)
        return false;
    std::vector<uint8_t> merged(original + offset, original + size);
    size_t at = 0;
    uint32_t w = width, h = height;
    for (uint32_t level = 0; level < std::max(levels, 1u); ++level) {
        const size_t bytes = texkit::pvrtc_data_size(w, h, false);
        if (bytes == 0 || at + bytes > merged.size())
            break;
        guard_level(reference, w, h, flipped, merged.data() + at, optimised + offset + at);
        reference += size_t(w) * h * 4;
        at += bytes;
        if (w == 1 || h == 1)
            break;
        w /= 2, h /= 2;
    }
    std::memcpy(optimised + offset, merged.data(), merged.size());
    return true;
}

} // namespace pvrtexture

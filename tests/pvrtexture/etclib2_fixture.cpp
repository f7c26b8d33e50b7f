#include "etclib2_fixture.h"

#include "etckit/etc.h"

#include <algorithm>
#include <random>

namespace etclib2fixture {

std::vector<Block> sample_blocks(int count, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<Block> blocks;
    for (int n = 0; n < count; ++n) {
        Block b{};
        const int kind = n % 6;
        const int c0[3] = {int(r() % 256), int(r() % 256), int(r() % 256)};
        const int c1[3] = {int(r() % 256), int(r() % 256), int(r() % 256)};
        for (int i = 0; i < 16; ++i) {
            const int x = i % 4, y = i / 4;
            for (int k = 0; k < 3; ++k) {
                int v = 0;
                switch (kind) {
                case 0: // gradient
                    v = (c0[k] * (6 - x - y) + c1[k] * (x + y)) / 6;
                    break;
                case 1: // noise around a colour
                    v = c0[k] + int(r() % 31) - 15;
                    break;
                case 2: // two colours
                    v = (r() & 1) ? c0[k] : c1[k];
                    break;
                case 3: // grey ramp
                    v = (c0[0] * (3 - x) + c1[0] * x) / 3;
                    break;
                case 4: // left and right halves apart
                    v = x < 2 ? c0[k] + int(r() % 9) : c1[k] + int(r() % 9);
                    break;
                default: // random
                    v = int(r() % 256);
                    break;
                }
                b[i * 4 + 2 - k] = uint8_t(std::clamp(v, 0, 255)); // BGRA: red at byte 2
            }
            b[i * 4 + 3] = uint8_t(r());
        }
        blocks.push_back(b);
    }
    return blocks;
}

Coded encode(const Block& b) {
    // Search memory of each test thread's own, as each worker of the library keeps its own.
    thread_local const pvrtexture::Etclib2ScratchPtr scratch = pvrtexture::etclib2_make_scratch();
    Coded out{};
    pvrtexture::etclib2_encode(b.data(), out.data(), *scratch);
    return out;
}

Coded encode_plain(const Block& b, int level) {
    Coded out{};
    pvrtexture::reference::etclib2_encode(b.data(), out.data(), level);
    return out;
}

int64_t error_of(const Block& b, const Coded& c) {
    uint8_t rgba[64];
    etckit::decode_block(etckit::Format::Etc1, c.data(), rgba);
    int64_t err = 0;
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k) {
            const int d = b[i * 4 + 2 - k] - rgba[i * 4 + k];
            err += d * d;
        }
    return err;
}

// Every level's search differs. The plain search takes long from level 10 on, so there it gets one block
// of three colours (fewer colours to sum, still far from exact). Levels 13 to 15 take seconds even so:
// they run with the slow tests (make test-slow), levels 11 and 12 covering their wider ranges meanwhile.
void expect_plain_blocks(int level, int count) {
    pvrtexture::etclib2_set_option(level);
    std::vector<Block> blocks = sample_blocks(count, 100 + level);
    if (level >= 10) {
        std::mt19937 r(level);
        Block three{};
        uint8_t palette[3][3];
        for (auto& colour : palette)
            for (auto& v : colour)
                v = uint8_t(r());
        for (int i = 0; i < 16; ++i) {
            const auto& c = palette[r() % 3];
            three[i * 4] = c[0], three[i * 4 + 1] = c[1], three[i * 4 + 2] = c[2], three[i * 4 + 3] = 255;
        }
        blocks.push_back(three);
    }
    for (const Block& b : blocks)
        ASSERT_EQ(encode(b), encode_plain(b, level)) << "level " << level;
}

} // namespace etclib2fixture

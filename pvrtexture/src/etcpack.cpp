#include "pvrtexture/etcpack.h"

#include "etckit/compress.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace pvrtexture {

namespace {

std::atomic<int> g_quality{1};

// Open state and its lock. Our kit builds no tables at run time, so opening only marks the wrapper open.
std::mutex g_state_lock;
bool g_open = false;

// Blocks the kit allocated and has not released, per worker number (the calling thread, number 0, uses
// the list of number 1). Each worker number belongs to one thread at a time.
constexpr int kLists = kCmtMaxThreads + 1;
std::vector<void*> g_live[kLists];
thread_local int t_worker = 0;

std::vector<void*>& own_list() {
    return g_live[std::clamp(t_worker, 1, kCmtMaxThreads)];
}

std::atomic<int> g_fail_countdown{0};

// Raised by etc_exit for a code other than a failed allocation: ends the block the kit was coding.
struct KitExit {
    int code;
};

const etckit::Hooks& hooks() {
    static const etckit::Hooks h{etc_malloc, etc_free, etc_srand, etc_rand, etc_exit};
    return h;
}

// Frees what the kit left in this thread's list when a block ends, however it ends.
struct ListSweep {
    ~ListSweep() {
        for (void* p : own_list())
            std::free(p);
        own_list().clear();
    }
};

// The colour half of any of the formats decodes as an opaque ETC2 RGB block, except punch-through.
void decode_rgb(etckit::Format format, const uint8_t block[8], uint8_t rgb[48]) {
    uint8_t rgba[64];
    etckit::decode_block(format == etckit::Format::Etc2RgbA1 ? format : etckit::Format::Etc2Rgb, block, rgba);
    for (int i = 0; i < 16; ++i)
        std::memcpy(rgb + i * 3, rgba + i * 4, 3);
}

// The colour block by quality; above 0 the fast plain block replaces it when its error is smaller. The
// alpha of an RGBA block tells the kit how much each pixel's colour shows.
void colour_block(etckit::Format format, const uint8_t rgb[48], const uint8_t* alpha, int quality,
                  uint8_t out[8]) {
    using etckit::Effort, etckit::Metric;
    static constexpr struct {
        Effort effort;
        Metric metric;
    } kByQuality[4] = {{Effort::Fast, Metric::Plain},
                       {Effort::Fast, Metric::Perceptual},
                       {Effort::Exhaustive, Metric::Plain},
                       {Effort::Exhaustive, Metric::Perceptual}};
    etckit::compress_colour(format, rgb, alpha, kByQuality[quality].effort, kByQuality[quality].metric, out,
                            hooks());
    if (quality == 0)
        return;
    uint8_t decoded[48], fast[8];
    decode_rgb(format, out, decoded);
    const double first = calc_img_diff_rgb(rgb, decoded);
    etckit::compress_colour(format, rgb, alpha, Effort::Fast, Metric::Plain, fast, hooks());
    decode_rgb(format, fast, decoded);
    if (calc_img_diff_rgb(rgb, decoded) < first)
        std::memcpy(out, fast, 8);
}

// The alpha block by quality; above 1 the fast block replaces it when its error is smaller.
void alpha_block(const uint8_t alpha[16], int quality, uint8_t out[8]) {
    using etckit::Effort;
    etckit::compress_alpha(alpha, quality >= 2 ? Effort::Exhaustive : Effort::Fast, out, hooks());
    if (quality <= 1)
        return;
    uint8_t decoded[16], fast[8];
    etckit::decode_eac_alpha(out, decoded);
    const double first = calc_img_diff_alpha(alpha, decoded);
    etckit::compress_alpha(alpha, Effort::Fast, fast, hooks());
    etckit::decode_eac_alpha(fast, decoded);
    if (calc_img_diff_alpha(alpha, decoded) < first)
        std::memcpy(out, fast, 8);
}

// The 16 pixels of block (bx, by), last column and row repeated, as RGBA.
void gather(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t bx, uint32_t by,
            uint8_t rgba[64]) {
    if (bx * 4 + 4 <= width && by * 4 + 4 <= height) {
        // A whole block: four rows of four pixels, blue and red swapped in each.
        for (uint32_t j = 0; j < 4; ++j) {
            const uint8_t* p = bgra + ((size_t(by) * 4 + j) * width + size_t(bx) * 4) * 4;
            uint8_t* q = rgba + j * 16;
            for (int i = 0; i < 16; i += 4)
                q[i] = p[i + 2], q[i + 1] = p[i + 1], q[i + 2] = p[i], q[i + 3] = p[i + 3];
        }
        return;
    }
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t x = std::min(bx * 4 + i, width - 1), y = std::min(by * 4 + j, height - 1);
            const uint8_t* p = bgra + (size_t(y) * width + x) * 4;
            uint8_t* q = rgba + (j * 4 + i) * 4;
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
        }
}

} // namespace

size_t etcpack_block_bytes(int mode) {
    return mode == ETCPACK_RGBA ? 16 : 8;
}

void etcpack_open() {
    std::lock_guard lock(g_state_lock);
    g_open = true;
}

void etcpack_close() {
    std::lock_guard lock(g_state_lock);
    g_open = false;
}

bool etcpack_is_open() {
    std::lock_guard lock(g_state_lock);
    return g_open;
}

void etcpack_set_option(int quality) {
    g_quality.store(quality >= 0 && quality <= 3 ? quality : 1);
}

int etcpack_get_option() {
    return g_quality.load();
}

void* etc_malloc(size_t bytes) {
    for (int left = g_fail_countdown.load(); left > 0; left = g_fail_countdown.load())
        if (g_fail_countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 1)
                return nullptr;
            break;
        }
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (!p)
        return nullptr;
    try {
        own_list().push_back(p);
    } catch (const std::bad_alloc&) {
        // Untracked, the block could outlive the block the kit abandons for want of it.
        std::free(p);
        return nullptr;
    }
    return p;
}

void etc_free(void* block) {
    if (!block)
        return;
    auto& list = own_list();
    const auto it = std::find(list.begin(), list.end(), block);
    if (it != list.end())
        list.erase(it);
    std::free(block);
}

void etc_srand(uint32_t* state, uint32_t seed) {
    *state = seed;
}

int etc_rand(uint32_t* state) {
    *state = *state * 214013u + 2531011u;
    return int(*state >> 16 & 0x7FFF);
}

void etc_exit(int code) {
    if (code == etckit::kFailedAllocation)
        throw std::bad_alloc();
    throw KitExit{code};
}

double calc_img_diff_rgb(const uint8_t a[48], const uint8_t b[48]) {
    double sum = 0;
    for (int i = 0; i < 16; ++i) {
        const double dr = a[i * 3] - b[i * 3], dg = a[i * 3 + 1] - b[i * 3 + 1],
                     db = a[i * 3 + 2] - b[i * 3 + 2];
        const double dy = 0.299 * dr + 0.587 * dg + 0.114 * db;
        const double dcb = 0.5 * db - 0.3316 * dg - 0.1684 * dr;
        const double dcr = 0.5 * dr - 0.4187 * dg - 0.0813 * db;
        sum += 2 * dy * dy + dcb * dcb + dcr * dcr;
    }
    return sum;
}

double calc_img_diff_alpha(const uint8_t a[16], const uint8_t b[16]) {
    double sum = 0;
    for (int i = 0; i < 16; ++i) {
        const double d = a[i] - b[i];
        sum += 4 * d * d;
    }
    return sum;
}

namespace {

// One block into `out`; false for an unknown mode. Raises what the kit raised when it abandoned the block,
// and `out` is then left as it was.
bool encode_block(const uint8_t rgba[64], uint8_t* out, int mode) {
    uint8_t rgb[48], alpha[16];
    for (int i = 0; i < 16; ++i)
        std::memcpy(rgb + i * 3, rgba + i * 4, 3), alpha[i] = rgba[i * 4 + 3];
    const int quality = g_quality.load();
    const ListSweep sweep;
    uint8_t colour[8], alpha_part[8];
    switch (mode) {
    case ETCPACK_RGB:
        colour_block(etckit::Format::Etc2Rgb, rgb, nullptr, quality, colour);
        std::memcpy(out, colour, 8);
        return true;
    case ETCPACK_RGBA:
        alpha_block(alpha, quality, alpha_part);
        colour_block(etckit::Format::Etc2Rgba, rgb, alpha, quality, colour);
        std::memcpy(out, alpha_part, 8);
        std::memcpy(out + 8, colour, 8);
        return true;
    case ETCPACK_RGB_A1:
        etckit::compress_colour(etckit::Format::Etc2RgbA1, rgb, alpha, etckit::Effort::Fast,
                                etckit::Metric::Plain, colour, hooks());
        std::memcpy(out, colour, 8);
        return true;
    default:
        return false;
    }
}

} // namespace

int etcpack_encode(const uint8_t rgba[64], uint8_t* out, int mode) {
    try {
        return encode_block(rgba, out, mode) ? 1 : 0;
    } catch (...) {
        // etc_exit, or anything else the kit raised: this block is abandoned.
        return 0;
    }
}

int mp_etc2_mtfunc(tag_cmt_work* pool, int worker, int item) {
    t_worker = worker;
    if (!encode_block(static_cast<const uint8_t*>(cmt_func_get_src_buf(pool, item)),
                      static_cast<uint8_t*>(cmt_func_get_dst_buf(pool, item)),
                      int(cmt_func_get_param(pool, item))))
        throw std::invalid_argument("ETC2 block of an unknown mode");
    return 1;
}

int etcpack_conv_etc2(const uint8_t* bgra, size_t bytes, uint32_t width, uint32_t height, int mode,
                      uint8_t* out, size_t out_bytes, ZELPVR_CALLBACK callback, void* user_data,
                      bool* short_of_memory) {
    if (short_of_memory)
        *short_of_memory = false;
    if (!bgra || !out || width < 1 || width > ZELPVR_MAX_SIDE || height < 1 || height > ZELPVR_MAX_SIDE ||
        mode < ETCPACK_RGB || mode > ETCPACK_RGB_A1)
        return 0;
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    const size_t block_bytes = etcpack_block_bytes(mode), blocks = size_t(bw) * bh;
    if (bytes != size_t(width) * height * 4 || out_bytes != blocks * block_bytes)
        return 0;
    const auto no_memory = [short_of_memory] {
        if (short_of_memory)
            *short_of_memory = true;
        return 0;
    };
    etcpack_open();
    // Closed again however the conversion ends.
    struct Closer {
        ~Closer() { etcpack_close(); }
    } closer;

    if (blocks < 4 || cmt_get_num_procs() < 2) {
        t_worker = 0;
        uint8_t rgba[64];
        uint8_t* dst = out;
        try {
            for (uint32_t by = 0; by < bh; ++by) {
                for (uint32_t bx = 0; bx < bw; ++bx, dst += block_bytes) {
                    gather(bgra, width, height, bx, by, rgba);
                    encode_block(rgba, dst, mode);
                }
                if (callback && callback(user_data, int32_t(uint64_t(by) * 4 * 100 / height)) != 0)
                    return 0;
            }
        } catch (const std::bad_alloc&) {
            return no_memory();
        } catch (...) {
            return 0;
        }
        return 1;
    }

    std::unique_ptr<uint8_t[]> gathered(new (std::nothrow) uint8_t[blocks * 64]);
    if (!gathered)
        return no_memory();
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx)
            gather(bgra, width, height, bx, by, &gathered[(size_t(by) * bw + bx) * 64]);
    switch (cmt_run_blocks(gathered.get(), out, block_bytes, blocks, unsigned(mode), mp_etc2_mtfunc, callback,
                           user_data)) {
    case CmtRun::Done:
        return 1;
    case CmtRun::NoPool:   // its memory, or its threads, which are made from memory too
    case CmtRun::NoMemory: // a block abandoned for want of memory
        return no_memory();
    case CmtRun::Stopped:
    case CmtRun::Failed:
        break;
    }
    return 0;
}

void etcpack_fail_allocation_for_testing(int n) {
    g_fail_countdown.store(std::max(n, 0));
}

size_t etcpack_live_allocations_for_testing() {
    size_t n = 0;
    for (const auto& list : g_live)
        n += list.size();
    return n;
}

} // namespace pvrtexture

// GIF image data: row order, LZW coding with an open-addressing string table, and the sub-block packer.
#include "lzw_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zel::gif {

namespace {

constexpr int kHashSlots = 10007; // prime, a little above twice the 4096 codes
constexpr int kMaxCode = 4095;
constexpr int kMaxCodeBits = 12;
constexpr unsigned kSubBlockSize = 254;

constexpr std::array<int, 4> kPassStart = {0, 4, 2, 1};
constexpr std::array<int, 4> kPassStep = {8, 8, 4, 2};

// Packs codes least significant bit first and writes each 254 bytes as one data sub-block.
class BitWriter {
public:
    explicit BitWriter(ZELENCODER_IMPL* e) : e_(e) {}

    // Fewer than 8 bits are left pending between calls, so a code of up to 12 bits always fits in
    // bits_. Each whole byte goes into the block, and a full 254-byte block is written at once.
    void write(unsigned code, int bits) { // bit_write
        bits_ |= code << count_;
        count_ += bits;
        while (count_ >= 8) {
            block_[fill_++] = static_cast<uint8_t>(bits_);
            bits_ >>= 8;
            count_ -= 8;
            if (fill_ == kSubBlockSize)
                flush_block();
        }
    }

    void flush() { // bit_write_flush: a partial byte goes out padded with zeros, then the last sub-block
        // Seven zero bits complete a partial byte. With 3 bits pending there are 10, so one byte
        // goes out and 2 padding bits are dropped by the reset. With none pending, nothing is
        // emitted.
        write(0, 7);
        if (fill_ > 0)
            flush_block();
        bits_ = 0;
        count_ = 0;
    }

private:
    void flush_block() {
        put_byte(e_, static_cast<int>(fill_));
        put_write(e_, block_.data(), static_cast<int>(fill_));
        fill_ = 0;
    }

    ZELENCODER_IMPL* e_;
    uint32_t bits_ = 0;
    int count_ = 0;
    std::array<uint8_t, kSubBlockSize> block_{};
    unsigned fill_ = 0;
};

struct Slot {
    uint32_t code; // 0: empty (real codes start above the end code)
    uint32_t key;  // prefix << 8 | pixel
};

} // namespace

// 5 colours give 3 bits (8 >= 5). 0 or 1 colour gives 1, and anything above 256 stops at 8.
int table_bits(int colours) {
    int bits = 1;
    while (bits < 8 && (1 << bits) < colours)
        ++bits;
    return bits;
}

int lzw_min_code_size(int bits) {
    return std::max(bits, 2);
}

RowOrder::RowOrder(int height, bool interlaced) : height_(height), interlaced_(interlaced) {}

void RowOrder::next() {
    if (!interlaced_) {
        ++row_;
        return;
    }
    // With height 3 the order is rows 0, 2, 1. Pass 0 steps to 8. Pass 1 starts at 4 and is
    // skipped. Pass 2 gives 2 and pass 3 gives 1, and row 3 then ends the frame.
    row_ += kPassStep[static_cast<size_t>(pass_)];
    while (row_ >= height_ && pass_ < 3) {
        ++pass_;
        row_ = kPassStart[static_cast<size_t>(pass_)];
    }
}

void gif_lzw_encode(ZELENCODER_IMPL* e, BITMAPINFO* image, int bits, bool interlaced) {
    const int width = img_x_size(image);
    const int height = img_y_size(image);
    if (img_c_size(image) != 8 || width < 1 || height < 1)
        error_abort(ZELERR_INVALID);
    Block table_block = alloc_block(sizeof(Slot) * kHashSlots);
    if (!table_block)
        error_abort(ZELERR_MEMORY);
    auto* table = reinterpret_cast<Slot*>(table_block.get());

    const int min_code_size = lzw_min_code_size(bits);
    // For a minimum code size of 8: clear is 256, end is 257, the first string code is 258, codes
    // start 9 bits wide, and pixel_mask is 255.
    const unsigned clear = 1u << min_code_size;
    const unsigned end = clear + 1;
    const unsigned pixel_mask = clear - 1;
    unsigned next_code = 0;
    int code_bits = 0;
    unsigned code_limit = 0;
    const auto reset = [&] {
        next_code = clear + 2;
        code_bits = min_code_size + 1;
        code_limit = 1u << code_bits;
        std::memset(table, 0, sizeof(Slot) * kHashSlots);
    };

    put_byte(e, min_code_size);
    BitWriter out(e);
    reset();
    out.write(clear, code_bits);

    RowOrder order(height, interlaced);
    const uint8_t* row = img_y_adr(image, 0);
    unsigned prefix = row[0] & pixel_mask;
    int x = 1;
    for (;;) {
        if (x == width) {
            order.next();
            if (order.done())
                break;
            row = img_y_adr(image, static_cast<unsigned>(order.row()));
            x = 0;
        }
        const unsigned pixel = row[x++] & pixel_mask;
        const uint32_t key = prefix << 8 | pixel;
        // The largest key, prefix 4095 with pixel 255, hashes to 12255, so one subtraction brings
        // any slot below 10007. Probing then steps down by 10007 - slot, or by 1 from slot 0.
        int slot = static_cast<int>(prefix + (pixel << 5));
        if (slot >= kHashSlots)
            slot -= kHashSlots;
        const int step = slot == 0 ? 1 : kHashSlots - slot;
        // Code 0 marks an empty slot. The table holds fewer than 4096 strings in 10007 slots, so a
        // probe always reaches an empty or a matching slot.
        while (table[slot].code != 0 && table[slot].key != key) {
            slot -= step;
            if (slot < 0)
                slot += kHashSlots;
        }
        if (table[slot].code != 0) {
            prefix = table[slot].code;
            continue;
        }
        out.write(prefix, code_bits);
        prefix = pixel;
        // Codes widen when the next code reaches the limit: with clear 4, code 8 is the first code
        // assigned after widening to 4 bits. Past 4095 a clear code goes out at 12 bits, and the
        // table restarts without adding this string.
        if (next_code == code_limit) {
            if (next_code > kMaxCode) {
                out.write(clear, code_bits);
                reset();
                continue;
            }
            ++code_bits;
            code_limit <<= 1;
        }
        table[slot] = Slot{next_code++, key};
    }
    out.write(prefix, code_bits);
    // A reader adds a string for the code just sent and may widen its codes before it reads the end code.
    if (next_code == code_limit && code_bits < kMaxCodeBits)
        ++code_bits;
    out.write(end, code_bits);
    out.flush();
    put_byte(e, 0);
}

} // namespace zel::gif

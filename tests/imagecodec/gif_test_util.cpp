/*
 * Builds GIF byte streams piece by piece for the tests, and reads their image data back strictly.
 * A GifBuilder writes the header and any global table when it is constructed. Calls to control,
 * image and raw then append their parts to the public `bytes` vector in call order, and finish
 * adds the trailer. image() stores rows in interlaced order when asked and encodes them with
 * literal_lzw, taking its code size from the local table or from the `global_bits_` the
 * constructor set. parse_lzw decodes a chain of sub-blocks and records the first rule the data
 * breaks. first_image_data walks a file to the offset of the first image's data.
 */
#include "gif_test_util.h"

#include <algorithm>
#include <cstddef>

namespace giftest {

// Returns the smallest bit count from 1 to 8 whose power of two holds n entries. For example, n =
// 5 gives 3, n = 0 or 1 gives 1, and n = 300 stops at 8.
int bits_for(size_t n) {
    int bits = 1;
    while (bits < 8 && (size_t{1} << bits) < n)
        ++bits;
    return bits;
}

GifBuilder::GifBuilder(int width, int height, const std::vector<Rgb>& global, int background,
                       const std::string& signature)
    : global_bits_(global.empty() ? 1 : bits_for(global.size())) {
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    word(width);
    word(height);
    // The packed byte has the global-table flag 0x80, a colour resolution of 7 (0x70) and the size
    // bits minus one. Eight colours give 0xF2; an empty table gives 0x70.
    bytes.push_back(static_cast<uint8_t>((global.empty() ? 0 : 0x80) | 0x70 | (global_bits_ - 1)));
    bytes.push_back(static_cast<uint8_t>(background));
    // The pixel aspect ratio byte, left at 0.
    bytes.push_back(0);
    if (!global.empty())
        table(global, global_bits_);
}

void GifBuilder::word(int v) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void GifBuilder::table(const std::vector<Rgb>& colours, int bits) {
    // Pads the table to 2^bits entries with black, so 5 colours at 3 bits gain 3 black entries.
    for (int i = 0; i < (1 << bits); ++i) {
        const Rgb c =
            static_cast<size_t>(i) < colours.size() ? colours[static_cast<size_t>(i)] : Rgb{0, 0, 0};
        bytes.insert(bytes.end(), c.begin(), c.end());
    }
}

GifBuilder& GifBuilder::control(int disposal, int transparent, int delay) {
    // The extension introducer 0x21, the graphic control label 0xF9 and a block size of 4.
    bytes.insert(bytes.end(), {0x21, 0xF9, 0x04});
    // Disposal goes in bits 2 to 4 and the transparent flag in bit 0. A negative `transparent`
    // means no flag and an index byte of 0.
    bytes.push_back(static_cast<uint8_t>((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0)));
    word(delay);
    bytes.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
    bytes.push_back(0);
    return *this;
}

GifBuilder& GifBuilder::image(int left, int top, int width, int height, const std::vector<uint8_t>& pixels,
                              bool interlaced, const std::vector<Rgb>& local, int min_code_size) {
    bytes.push_back(0x2C);
    word(left);
    word(top);
    word(width);
    word(height);
    // Without a local table the bits stay 0, so the flags announce no table.
    const int local_bits = local.empty() ? 0 : bits_for(local.size());
    bytes.push_back(
        static_cast<uint8_t>((local.empty() ? 0 : 0x80 | (local_bits - 1)) | (interlaced ? 0x40 : 0)));
    if (!local.empty())
        table(local, local_bits);
    std::vector<uint8_t> stored;
    if (interlaced) {
        // Interlace passes take rows 0, 8, 16… then 4, 12… then 2, 6… then 1, 3…, so a height of 5
        // is stored as rows 0, 4, 2, 1, 3. `pixels` must hold width * height bytes, top row first.
        const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = start[pass]; y < height; y += step[pass]) {
                const auto row = pixels.begin() + static_cast<ptrdiff_t>(y) * width;
                stored.insert(stored.end(), row, row + width);
            }
        }
    } else {
        stored = pixels;
    }
    // The code size is never below the format's minimum of 2, so a 2-colour table (1 bit) still
    // gets 2.
    const int code_size =
        min_code_size ? min_code_size : std::max(2, local.empty() ? global_bits_ : local_bits);
    const std::vector<uint8_t> data = literal_lzw(stored, code_size);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

GifBuilder& GifBuilder::raw(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

std::vector<uint8_t> GifBuilder::finish() {
    bytes.push_back(0x3B);
    return bytes;
}

std::vector<uint8_t> literal_lzw(const std::vector<uint8_t>& pixels, int min_code_size, bool end_code) {
    // The clear code is 2^min_code_size and the end code follows it. Every code is written
    // min_code_size + 1 bits wide.
    const unsigned clear = 1u << min_code_size;
    const int width = min_code_size + 1;
    // After a clear the reader adds a string for every code but the first; the width grows once
    // 2^min_code_size - 2 strings were added, so a clear comes before that.
    const size_t run = (size_t{1} << min_code_size) - 2;
    std::vector<uint8_t> packed;
    uint32_t acc = 0;
    int count = 0;
    // Packs codes least significant bit first. `acc` holds `count` pending bits: with width 3,
    // codes 4 and then 1 leave acc = 12 and count = 6, and no byte is written until the third code
    // arrives.
    const auto put = [&](unsigned code) {
        acc |= code << count;
        count += width;
        while (count >= 8) {
            packed.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            count -= 8;
        }
    };
    for (size_t i = 0; i < pixels.size(); ++i) {
        // A clear code goes before pixel 0 and before every run of `run` pixels. With
        // min_code_size 2, run is 2: clear, p0, p1, clear, p2, p3.
        if (i % run == 0)
            put(clear);
        put(pixels[i]);
    }
    if (end_code)
        put(clear + 1);
    // Flushes the remaining bits, with the high bits zero.
    if (count > 0)
        packed.push_back(static_cast<uint8_t>(acc));
    std::vector<uint8_t> out{static_cast<uint8_t>(min_code_size)};
    // Splits the stream into sub-blocks of at most 255 bytes, each preceded by its length, so 600
    // bytes become 255, 255 and 90, followed by a zero terminator.
    for (size_t i = 0; i < packed.size(); i += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - i);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), packed.begin() + static_cast<ptrdiff_t>(i),
                   packed.begin() + static_cast<ptrdiff_t>(i + n));
    }
    out.push_back(0);
    return out;
}

LzwData parse_lzw(const std::vector<uint8_t>& data, size_t offset, size_t expected_pixels) {
    LzwData out;
    // `offset` must point at the code size byte. Each check returns at once with `problem` set,
    // and `well_formed` is set only after every check has passed.
    if (offset >= data.size()) {
        out.problem = "no image data";
        return out;
    }
    out.min_code_size = data[offset++];
    std::vector<uint8_t> stream;
    for (;;) {
        if (offset >= data.size()) {
            out.problem = "no terminator";
            return out;
        }
        const size_t n = data[offset++];
        if (n == 0)
            break;
        out.sub_block_sizes.push_back(static_cast<int>(n));
        if (offset + n > data.size()) {
            out.problem = "short sub-block";
            return out;
        }
        stream.insert(stream.end(), data.begin() + static_cast<ptrdiff_t>(offset),
                      data.begin() + static_cast<ptrdiff_t>(offset + n));
        offset += n;
    }
    // Every sub-block but the last must be 254 bytes long; a single sub-block of any size passes.
    for (size_t i = 0; i + 1 < out.sub_block_sizes.size(); ++i) {
        if (out.sub_block_sizes[i] != 254) {
            out.problem = "a sub-block before the last is not 254 bytes";
            return out;
        }
    }
    const int clear = 1 << out.min_code_size, end = clear + 1;
    std::vector<std::vector<uint8_t>> table;
    // Entries below the clear code become single bytes. The clear and end slots stay empty, so the
    // first string added gets code clear + 2.
    const auto reset = [&] {
        table.assign(static_cast<size_t>(clear + 2), {});
        for (int i = 0; i < clear; ++i)
            table[static_cast<size_t>(i)] = {static_cast<uint8_t>(i)};
    };
    size_t bit = 0;
    int width = out.min_code_size + 1;
    // Reads width bits, least significant first, and fails without consuming anything if fewer
    // remain.
    const auto read = [&](int& code) {
        if (bit + static_cast<size_t>(width) > stream.size() * 8)
            return false;
        code = 0;
        for (int i = 0; i < width; ++i, ++bit)
            code |= ((stream[bit / 8] >> (bit % 8)) & 1) << i;
        return true;
    };
    int code = 0;
    if (!read(code) || code != clear) {
        out.problem = "the data does not start with a clear code";
        return out;
    }
    reset();
    ++out.clears;
    int previous = -1;
    for (;;) {
        if (!read(code)) {
            out.problem = "no end code";
            return out;
        }
        if (code == clear) {
            reset();
            width = out.min_code_size + 1;
            previous = -1;
            ++out.clears;
            continue;
        }
        if (code == end)
            break;
        std::vector<uint8_t> entry;
        // The clear and end slots are no real strings. A code equal to the table size is the one
        // about to be added: the previous string plus its own first byte.
        if (code < static_cast<int>(table.size()) && (code < clear || code > end)) {
            entry = table[static_cast<size_t>(code)];
        } else if (code == static_cast<int>(table.size()) && previous >= 0) {
            entry = table[static_cast<size_t>(previous)];
            entry.push_back(entry[0]);
        } else {
            out.problem = "invalid code " + std::to_string(code);
            return out;
        }
        // Adds the previous string plus the entry's first byte, up to 4096 entries. The width
        // grows when the table reaches 2^width: with min_code_size 2, width 3 becomes 4 at 8
        // entries.
        if (previous >= 0 && table.size() < 4096) {
            std::vector<uint8_t> added = table[static_cast<size_t>(previous)];
            added.push_back(entry[0]);
            table.push_back(added);
            if (table.size() == (size_t{1} << width) && width < 12)
                ++width;
        }
        out.pixels.insert(out.pixels.end(), entry.begin(), entry.end());
        previous = code;
    }
    // Only the padding of the last byte may follow the end code.
    if (stream.size() * 8 - bit >= 8) {
        out.problem = "data after the end code";
        return out;
    }
    if (out.pixels.size() != expected_pixels) {
        out.problem = "pixel count " + std::to_string(out.pixels.size());
        return out;
    }
    out.well_formed = true;
    return out;
}

size_t first_image_data(const std::vector<uint8_t>& gif) {
    // 13 bytes are the 6-byte signature plus the 7-byte logical screen descriptor. A global table
    // adds 3 * 2^(size bits + 1) bytes.
    if (gif.size() < 13)
        return 0;
    size_t pos = 13;
    if (gif[10] & 0x80)
        pos += 3u << ((gif[10] & 7) + 1);
    while (pos < gif.size()) {
        if (gif[pos] == 0x2C) {
            // The image descriptor is 10 bytes long and its packed byte is the last of them; any
            // local table follows it.
            pos += 10;
            if (pos <= gif.size() && (gif[pos - 1] & 0x80))
                pos += 3u << ((gif[pos - 1] & 7) + 1);
            return pos;
        }
        // Any byte other than an extension or image introducer makes the walk give up with 0.
        if (gif[pos] != 0x21)
            return 0;
        // Skips the introducer and label, then sub-blocks by their lengths up to the zero
        // terminator.
        pos += 2;
        while (pos < gif.size() && gif[pos] != 0)
            pos += gif[pos] + 1u;
        ++pos;
    }
    return 0;
}

} // namespace giftest

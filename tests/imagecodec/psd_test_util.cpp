/*
 * Builds PSD files byte by byte from a PsdDoc so the PSD tests can feed exact inputs to the
 * reader. Writer appends big-endian fields and back-patches 32-bit section lengths once a
 * section's body is written. pack_row and encode_planes turn planes into raw or PackBits form.
 * make_psd writes, in file order, the header, colour data, resources, the optional layer-and-mask
 * section and the composite image. Layer channel data is encoded before the layer records because
 * each record states its channels' byte lengths, and row_bytes decides whether a channel's bytes
 * are encoded as a plane or copied unchanged.
 */
#include "psd_test_util.h"

#include "imagecodec/decoder/zeldecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace psdtest {

namespace {

// Appends integers most significant byte first, so u32(0x01020304) adds 01 02 03 04.
class Writer {
public:
    std::vector<uint8_t> bytes;
    // Keeps only the low 8 bits of v, so u16 and u32 can pass shifted values without masking them
    // first.
    void u8(unsigned v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void text(const std::string& s) {
        for (char c : s)
            u8(static_cast<uint8_t>(c));
    }
    void add(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    // Writes a 32-bit length now and fills it in when `body` has written its bytes.
    template <class F> void sized(F&& body) {
        // Each sized call keeps its own offset, so nested sections patch their inner lengths
        // before the outer length is measured.
        const size_t at = bytes.size();
        u32(0);
        body();
        // The length excludes its own four bytes: a body that writes 6 bytes makes the size at +
        // 10, and 6 is patched in.
        const auto n = static_cast<uint32_t>(bytes.size() - at - 4);
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
};

// PackBits: runs of three or more equal bytes repeat, everything else goes in literal runs.
std::vector<uint8_t> pack_row(const uint8_t* row, size_t n) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        // Counts the bytes from i equal to row[i], capped at 128, the longest run one PackBits
        // header can hold.
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            // 257 - run is the signed header 1 - run: a run of 3 writes 254, a run of 128 writes
            // 129, then the repeated byte once.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t lit = 0;
        // A literal run stops at 128 bytes or just before three equal bytes, which the next pass
        // then packs as a repeat.
        while (i + lit < n && lit < 128) {
            // This cannot stop at lit 0, since three equal bytes at i already took the repeat
            // branch, so lit - 1 below never wraps; two equal bytes at the row's end stay literal.
            if (i + lit + 2 < n && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2])
                break;
            ++lit;
        }
        // Header lit - 1 (0..127) announces lit literal bytes; the row 5 5 5 5 7 8 packs to 253 5
        // 1 7 8.
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), row + i, row + i + lit);
        i += lit;
    }
    return out;
}

// The planes in the form of `compression`: raw as they are; PackBits as the row counts of every plane,
// then the packed rows.
std::vector<uint8_t> encode_planes(const std::vector<const std::vector<uint8_t>*>& planes, size_t rb,
                                   int height, int compression) {
    Writer w;
    // Compression 0 concatenates the planes unchanged, whatever their size; rb and height are then
    // unused.
    if (compression == 0) {
        for (const auto* p : planes)
            w.add(*p);
        return w.bytes;
    }
    // Any nonzero compression is packed as PackBits, and each plane must then hold at least height
    // rows of rb bytes.
    std::vector<std::vector<uint8_t>> rows;
    for (const auto* p : planes)
        for (int y = 0; y < height; ++y)
            rows.push_back(pack_row(p->data() + size_t(y) * rb, rb));
    // Every row's 16-bit byte count, in plane order, comes before any row data: 3 planes of height
    // 2 write six counts, then six rows.
    for (const auto& r : rows)
        w.u16(static_cast<unsigned>(r.size()));
    for (const auto& r : rows)
        w.add(r);
    return w.bytes;
}

} // namespace

size_t row_bytes(const PsdDoc& doc, int width) {
    // Mode 0 stores one bit per pixel, rounded up to whole bytes: width 9 gives 2.
    if (doc.mode == 0)
        return (size_t(width) + 7) / 8;
    // Other modes use whole bytes per sample by depth (up to 8 is 1, up to 16 is 2, up to 24 is 3,
    // deeper is 4), so depth 16 at width 4 gives 8.
    const int bytes = doc.depth <= 8 ? 1 : doc.depth <= 16 ? 2 : doc.depth <= 24 ? 3 : 4;
    return size_t(width) * size_t(bytes);
}

std::vector<uint8_t> make_psd(const PsdDoc& doc) {
    Writer w;
    // Header: signature, version, six zero bytes, channel count, height, width, depth and mode,
    // all big-endian.
    w.text("8BPS");
    w.u16(static_cast<unsigned>(doc.version));
    for (int i = 0; i < 6; ++i)
        w.u8(0);
    w.u16(static_cast<unsigned>(doc.channels));
    w.u32(static_cast<uint32_t>(doc.height));
    w.u32(static_cast<uint32_t>(doc.width));
    w.u16(static_cast<unsigned>(doc.depth));
    w.u16(static_cast<unsigned>(doc.mode));
    // Colour-mode data is written with its length in front; an empty colour_data writes only a
    // zero length.
    w.sized([&] { w.add(doc.colour_data); });
    // Each resource is written as signature, id, an empty name as two zero bytes, the data length
    // and the data; the section length covers them all.
    w.sized([&] {
        for (const auto& [id, data] : doc.resources) {
            w.text("8BIM");
            w.u16(static_cast<unsigned>(id));
            w.u16(0); // empty name, padded to even
            w.u32(static_cast<uint32_t>(data.size()));
            w.add(data);
            // Odd-sized data gets one zero byte of padding, while the length written before it
            // stays the unpadded size.
            if (data.size() % 2)
                w.u8(0);
        }
    });
    if (!doc.layer_section) {
        // Without a layer section, only a zero section length is written.
        w.u32(0);
    } else {
        w.sized([&] {
            // An empty layer-info block means no layer records or channel data follow, even when
            // doc.layers has entries.
            if (doc.zero_info_length) {
                w.u32(0);
            } else {
                w.sized([&] {
                    const int n = static_cast<int>(doc.layers.size());
                    // The count is 16-bit two's complement, so negative_count with 2 layers writes
                    // 0xFFFE.
                    w.u16(static_cast<unsigned>(doc.negative_count ? -n : n) & 0xFFFF);
                    // Channel data first, so the records can state their lengths.
                    std::vector<std::vector<uint8_t>> data;
                    for (const PsdLayer& l : doc.layers) {
                        for (const Channel& c : l.channels) {
                            // Channels with id -2 or below use the mask rectangle when the layer
                            // has a mask; every other channel uses the layer rectangle.
                            const bool on_mask = c.id <= -2 && l.mask;
                            const int width = on_mask ? l.mask_right - l.mask_left : l.right - l.left;
                            const int height = on_mask ? l.mask_bottom - l.mask_top : l.bottom - l.top;
                            Writer cw;
                            cw.u16(static_cast<unsigned>(c.compression));
                            // Bytes that are not a whole plane go in as they are (an empty or a crafted
                            // channel).
                            if (width > 0 && height > 0 &&
                                c.bytes.size() == row_bytes(doc, width) * size_t(height))
                                cw.add(
                                    encode_planes({&c.bytes}, row_bytes(doc, width), height, c.compression));
                            else
                                cw.add(c.bytes);
                            // Padding follows the encoded data and counts toward the channel
                            // length written in the record.
                            cw.add(c.padding);
                            data.push_back(std::move(cw.bytes));
                        }
                    }
                    // k walks data in the same layer-then-channel order it was filled, so each
                    // channel id is paired with its own length, which includes the 2-byte
                    // compression field.
                    size_t k = 0;
                    for (const PsdLayer& l : doc.layers) {
                        w.u32(static_cast<uint32_t>(l.top));
                        w.u32(static_cast<uint32_t>(l.left));
                        w.u32(static_cast<uint32_t>(l.bottom));
                        w.u32(static_cast<uint32_t>(l.right));
                        w.u16(static_cast<unsigned>(l.channels.size()));
                        for (const Channel& c : l.channels) {
                            w.u16(static_cast<unsigned>(c.id) & 0xFFFF);
                            w.u32(static_cast<uint32_t>(data[k++].size()));
                        }
                        // Blend signature and mode key, then opacity, a zero byte, the flags and a
                        // filler byte.
                        w.text("8BIMnorm");
                        w.u8(l.opacity);
                        w.u8(0);
                        w.u8(l.flags);
                        w.u8(0);
                        // Extra data: the mask block, the blending ranges, the name, then the
                        // caller's blocks unchanged, all under one length.
                        w.sized([&] {
                            w.sized([&] {
                                // Returning early leaves the mask block's length at 0.
                                if (!l.mask)
                                    return;
                                w.u32(static_cast<uint32_t>(l.mask_top));
                                w.u32(static_cast<uint32_t>(l.mask_left));
                                w.u32(static_cast<uint32_t>(l.mask_bottom));
                                w.u32(static_cast<uint32_t>(l.mask_right));
                                // The mask record is 20 bytes: the rectangle, the default colour,
                                // a zero flags byte and two zero padding bytes.
                                w.u8(l.mask_default);
                                w.u8(0);
                                w.u16(0);
                            });
                            w.u32(0);                            // blending ranges
                            w.text(std::string("\x01L\0\0", 4)); // name, padded to 4
                            w.add(l.blocks);
                        });
                    }
                    // All channel data follows all the records, in the order their lengths were
                    // stated.
                    for (const auto& b : data)
                        w.add(b);
                });
            }
            w.u32(0); // global layer mask info
        });
    }
    // The composite image has one compression field for all planes, which are encoded at the full
    // document width and height.
    w.u16(static_cast<unsigned>(doc.compression));
    std::vector<const std::vector<uint8_t>*> planes;
    for (const auto& p : doc.planes)
        planes.push_back(&p);
    w.add(encode_planes(planes, row_bytes(doc, doc.width), doc.height, doc.compression));
    return w.bytes;
}

} // namespace psdtest

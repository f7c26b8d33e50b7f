/*
 * Exercises the PVR header layer on its own: writing a header and reading it back, telling the two
 * containers apart, and mapping kit formats to and from header labels. It also covers
 * `read_pvr_layout`, which, given a header `read_pvr_header` has already accepted, finds where the
 * texture data starts and reads the orientation from the version 3 metadata blocks or the legacy
 * flags. Header reading alone checks signatures and the header length. The metadata size and the
 * legacy header-size word are checked only by the layout step, against the real file length.
 */
#include "texkit/byte_order.h"
#include "texkit/pvr_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes exactly `kPvrHeaderSize` bytes and nothing more: no metadata and no texture data.
Bytes header_bytes(const texkit::PvrHeader& h) {
    Bytes out(texkit::kPvrHeaderSize);
    texkit::write_pvr_header(h, out.data());
    return out;
}

// Byte-for-byte equality after reading proves that every field survives, including those that need
// not agree with the others.
TEST(PvrHeader, WrittenHeadersReadBackWordForWord) {
    texkit::PvrHeader v3;
    v3.flags = 2, v3.pixel_format = 0x0005060500000000ull | 'r', v3.colour_space = 1, v3.channel_type = 8;
    v3.height = 300, v3.width = 17, v3.depth = 1, v3.surfaces = 1, v3.faces = 1, v3.levels = 5;
    v3.metadata_size = 15;
    texkit::PvrHeader legacy;
    legacy.container = texkit::PvrContainer::Legacy;
    legacy.height = 64, legacy.width = 128, legacy.levels = 6,
    legacy.flags = 0x19 | texkit::kPvrLegacyFlippedY;
    // `data_size` 999 does not match 128 × 64 at 4 bpp, yet the header still reads back: the
    // header reader does not check it against the dimensions.
    legacy.data_size = 999, legacy.bits_per_pixel = 4, legacy.masks[0] = 0xF800, legacy.masks[3] = 1;
    for (const texkit::PvrHeader& h : {v3, legacy}) {
        const Bytes bytes = header_bytes(h);
        const auto back = texkit::read_pvr_header(bytes.data(), bytes.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(header_bytes(*back), bytes);
        EXPECT_EQ(back->container, h.container);
    }
    EXPECT_EQ(texkit::load_le32(header_bytes(v3).data()), texkit::kPvr3Version);
    EXPECT_EQ(texkit::load_le32(header_bytes(legacy).data() + 44), texkit::kPvrLegacyMagic);
    // The legacy header-size word comes out as 52 even though it was never set.
    EXPECT_EQ(texkit::load_le32(header_bytes(legacy).data()), 52u);
}

TEST(PvrHeader, RecognisesEachKindByItsSignature) {
    texkit::PvrHeader legacy;
    legacy.container = texkit::PvrContainer::Legacy;
    const Bytes legacy_bytes = header_bytes(legacy);
    const Bytes v3_bytes = header_bytes(texkit::PvrHeader{});

    EXPECT_FALSE(texkit::read_pvr_header(nullptr, 52));
    EXPECT_FALSE(texkit::read_pvr_header(v3_bytes.data(), 51));
    // Fifty-two zero bytes carry neither signature.
    EXPECT_FALSE(texkit::read_pvr_header(Bytes(52).data(), 52));
    Bytes short_legacy = legacy_bytes;
    // A header-size word below the 52 bytes of the legacy header is refused.
    texkit::store_le32(short_legacy.data(), 51); // header-size word
    EXPECT_FALSE(texkit::read_pvr_header(short_legacy.data(), 52));
    EXPECT_FALSE(texkit::read_pvr3_header(legacy_bytes.data(), 52));
    EXPECT_FALSE(texkit::read_pvr_legacy_header(v3_bytes.data(), 52));

    // Both signatures in one header: legacy first, the version 3 reading still to be had on its own.
    Bytes both = v3_bytes;
    // In a version 3 header, offset 44 is the levels word, so this is still a readable version 3
    // header carrying a very large level count; `read_pvr_header` reports it as legacy all the
    // same.
    texkit::store_le32(both.data() + 44, texkit::kPvrLegacyMagic);
    EXPECT_EQ(texkit::read_pvr_header(both.data(), 52)->container, texkit::PvrContainer::Legacy);
    EXPECT_TRUE(texkit::read_pvr3_header(both.data(), 52));
}

// What the optimiser's own rules build on: where the data starts, the orientation, metadata of another kind.
TEST(PvrHeader, LayoutFromHeaderAndMetadata) {
    // Builds one metadata block: four-character code, key, data length, then the data.
    auto block = [](uint32_t fourcc, uint32_t key, Bytes data) {
        Bytes b(12);
        texkit::store_le32(b.data(), fourcc);
        texkit::store_le32(b.data() + 4, key);
        texkit::store_le32(b.data() + 8, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    // The claimed metadata size may differ from the bytes actually appended, and 8 data bytes
    // always follow, so a refusal comes only from the metadata.
    auto v3 = [](Bytes meta, uint32_t claimed_meta) {
        texkit::PvrHeader h;
        h.metadata_size = claimed_meta;
        Bytes f = header_bytes(h);
        f.insert(f.end(), meta.begin(), meta.end());
        f.resize(f.size() + 8);
        return f;
    };
    const uint32_t kPvr3 = texkit::kPvr3Version;
    Bytes orientation(texkit::kPvr3OrientationBlockSize);
    texkit::write_pvr3_orientation(orientation.data());
    // A block with a code other than the version 3 signature, 14 bytes long in all, placed before
    // the orientation block.
    Bytes foreign_then_orientation = block(0x21444D43, 7, {1, 2});
    foreign_then_orientation.insert(foreign_then_orientation.end(), orientation.begin(), orientation.end());

    struct Row {
        const char* name;
        Bytes file;
        bool ok;
        uint64_t offset;
        bool flipped, foreign;
    } rows[] = {
        {"orientation block", v3(orientation, 15), true, 67, true, false},
        {"other fourCC first", v3(foreign_then_orientation, 29), true, 81, true, true},
        {"orientation of another size", v3(block(kPvr3, 3, {0, 1, 0, 0}), 16), true, 68, false, false},
        {"short tail", v3({9, 9, 9}, 3), true, 55, false, false},
        {"block past the metadata", v3(block(kPvr3, 3, {0, 1, 0}), 14), false, 0, false, false},
        {"metadata past the file", v3({}, 100), false, 0, false, false},
    };
    for (const Row& r : rows) {
        const auto header = texkit::read_pvr_header(r.file.data(), r.file.size());
        // Every row passes header reading, so each refusal here comes from the layout step.
        ASSERT_TRUE(header) << r.name;
        const auto layout = texkit::read_pvr_layout(r.file.data(), r.file.size(), *header);
        ASSERT_EQ(layout.has_value(), r.ok) << r.name;
        if (!r.ok)
            continue;
        EXPECT_EQ(layout->data_offset, r.offset) << r.name;
        EXPECT_EQ(layout->flipped_y, r.flipped) << r.name;
        EXPECT_EQ(layout->foreign_metadata, r.foreign) << r.name;
    }

    // Legacy: the data follows the header as its size word says; the orientation is a flag.
    texkit::PvrHeader legacy;
    legacy.container = texkit::PvrContainer::Legacy;
    legacy.header_size = 60;
    legacy.flags = texkit::kPvrLegacyFlippedY;
    Bytes file = header_bytes(legacy);
    // The file holds 4 bytes past the 60-byte header; at 59 bytes the header itself no longer
    // fits.
    file.resize(64);
    auto layout = texkit::read_pvr_layout(file.data(), file.size(), legacy);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->data_offset, 60u);
    EXPECT_TRUE(layout->flipped_y);
    EXPECT_FALSE(texkit::read_pvr_layout(file.data(), 59, legacy));
}

TEST(PvrHeader, FormatLabelsOfBothKinds) {
    using texkit::PixelFormat;
    for (PixelFormat f : {PixelFormat::Rgba8, PixelFormat::Pvrtc2, PixelFormat::Pvrtc4, PixelFormat::Rgba4444,
                          PixelFormat::Rgba5551, PixelFormat::Rgb565, PixelFormat::Etc1}) {
        texkit::PvrHeader v3;
        v3.pixel_format = texkit::pvr3_pixel_format(f);
        EXPECT_EQ(texkit::pvr_kit_format(v3), f);
        texkit::PvrHeader legacy;
        legacy.container = texkit::PvrContainer::Legacy;
        // The mip-map flag is combined with the pixel type to show that other flag bits do not
        // affect the format lookup.
        legacy.flags = texkit::pvr_legacy_format(f)->pixel_type | texkit::kPvrLegacyMipMaps;
        EXPECT_EQ(texkit::pvr_kit_format(legacy), f);
    }
    // Green takes the middle six bits of a 565 pixel.
    EXPECT_EQ(texkit::pvr_legacy_format(PixelFormat::Rgb565)->masks[1], 0x07E0u);
    // ETC: version 3 pixel formats 6, 22, 23, 24; only ETC1 has a legacy pixel type (54).
    struct Etc {
        PixelFormat format;
        uint64_t v3;
    };
    for (const Etc& e : {Etc{PixelFormat::Etc1, 6}, Etc{PixelFormat::Etc2Rgb, 22}, Etc{PixelFormat::Etc2Rgba, 23},
                         Etc{PixelFormat::Etc2RgbA1, 24}}) {
        EXPECT_EQ(texkit::pvr3_pixel_format(e.format), e.v3);
        texkit::PvrHeader v3;
        v3.pixel_format = e.v3;
        EXPECT_EQ(texkit::pvr_kit_format(v3), e.format);
    }
    EXPECT_EQ(texkit::pvr_legacy_format(PixelFormat::Etc1)->pixel_type, 54u);
    EXPECT_FALSE(texkit::pvr_legacy_format(PixelFormat::Etc2Rgb));
    texkit::PvrHeader pvrtc2;
    pvrtc2.pixel_format = 5; // PVRTC II 4 bpp: not the kit's
    EXPECT_FALSE(texkit::pvr_kit_format(pvrtc2));
}

} // namespace

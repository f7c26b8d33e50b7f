/*
 * Checks pvrtexture::pvrtc_keep_device_improvements, which takes an original PVR file image and a
 * rewritten copy and keeps, in the copy, only those rewritten 8-byte PVRTC blocks that lower the
 * error against the reference picture. picture makes a BGRA reference with partly transparent
 * alpha. file_image wraps a low-effort 4 bpp encode of it in a version 3 header, optionally with
 * the orientation block and bottom-up rows. errors decodes a file image and scores it against the
 * reference. The tests build a mix of better and damaged blocks and check that the result is never
 * worse, that the header survives and that refused inputs are left untouched.
 */
#include "pvrtexture/pvr_guard.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_header.h"
#include "texkit/pvrtc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A BGRA picture with soft alpha.
Bytes picture(uint32_t w, uint32_t h) {
    Bytes px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Blue rises across the picture, green rises down it, and red is x * y wrapped to a
            // byte.
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t(y * 255 / h);
            p[2] = uint8_t((x * y) % 256);
            // The left half is opaque; in the right half alpha is (x * 37 + y * 11) % 256, which
            // can be 0, so colour error there is weighted unevenly.
            p[3] = uint8_t(x < w / 2 ? 255 : (x * 37 + y * 11) % 256);
        }
    return px;
}

// A version 3 file image of one level; `flip` records the orientation block and stores rows bottom-up.
Bytes file_image(const Bytes& bgra, uint32_t w, uint32_t h, bool flip) {
    Bytes rgba(bgra.size());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Swaps BGRA to the encoder's RGBA order; with flip set, file row y takes reference
            // row h - 1 - y.
            const uint8_t* s = &bgra[(size_t(flip ? h - 1 - y : y) * w + x) * 4];
            uint8_t* d = &rgba[(size_t(y) * w + x) * 4];
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
        }
    const size_t meta = flip ? texkit::kPvr3OrientationBlockSize : 0;
    // File size is the 52-byte header, plus the orientation block if flipped, plus the level's
    // data; for example, 64 x 32 at 4 bpp is 64 * 32 / 2 = 1024 bytes.
    Bytes file(52 + meta + texkit::pvrtc_data_size(w, h, false));
    texkit::PvrHeader header;
    header.pixel_format = 3; // PVRTC 4 bpp RGBA
    header.height = h;
    header.width = w;
    header.metadata_size = uint32_t(meta);
    texkit::write_pvr_header(header, file.data());
    if (flip)
        texkit::write_pvr3_orientation(file.data() + texkit::kPvrHeaderSize);
    texkit::PvrtcEncodeOptions options;
    // Effort 1 leaves room for the effort 4 encode in the test to beat it.
    options.effort = 1;
    EXPECT_TRUE(texkit::encode_pvrtc(rgba.data(), w, h, false, options, file.data() + 52 + meta));
    return file;
}

struct Errors {
    double colour = 0, alpha = 0;
};

// Colour error is weighted by the reference alpha, so invisible pixels add nothing to it; alpha
// error is the plain squared difference.
Errors errors(const Bytes& file, const Bytes& reference, uint32_t w, uint32_t h, bool flip) {
    const size_t offset = 52 + (flip ? texkit::kPvr3OrientationBlockSize : 0);
    Bytes decoded(size_t(w) * h * 4);
    EXPECT_TRUE(texkit::decode_pvrtc(file.data() + offset, w, h, false, decoded.data()));
    Errors e;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* r = &reference[(size_t(flip ? h - 1 - y : y) * w + x) * 4];
            const uint8_t* d = &decoded[(size_t(y) * w + x) * 4];
            // The decode is RGBA and the reference is BGRA, so d[2] is compared with r[0] (blue)
            // and d[0] with r[2] (red).
            const double db = double(d[2]) - r[0], dg = double(d[1]) - r[1], dr = double(d[0]) - r[2];
            e.colour += (db * db + dg * dg + dr * dr) * r[3];
            e.alpha += (double(d[3]) - r[3]) * (double(d[3]) - r[3]);
        }
    return e;
}

TEST(DeviceGuard, KeepsOnlyRewritesThatTheDeviceConfirms) {
    for (bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "flipped" : "upright");
        const uint32_t w = 64, h = 32;
        const Bytes reference = picture(w, h);
        const Bytes original = file_image(reference, w, h, flip);
        // Texture data sits at the end of the file, so its offset is the file size less the data
        // size; this also covers the orientation block.
        const size_t offset = original.size() - texkit::pvrtc_data_size(w, h, false);
        const Errors before = errors(original, reference, w, h, flip);

        // A better texture (encoded at a higher effort) for some blocks, random damage for others.
        Bytes better = original;
        {
            Bytes rgba(reference.size());
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    // Uses the same row flip and channel swap as file_image, so the effort 4
                    // blocks describe the same orientation.
                    const uint8_t* s = &reference[(size_t(flip ? h - 1 - y : y) * w + x) * 4];
                    uint8_t* d = &rgba[(size_t(y) * w + x) * 4];
                    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
                }
            texkit::PvrtcEncodeOptions best;
            best.effort = 4;
            ASSERT_TRUE(texkit::encode_pvrtc(rgba.data(), w, h, false, best, better.data() + offset));
        }
        Bytes optimised = better;
        std::mt19937 random(7);
        // Overwrites every third block, starting with block 0, with the low bytes of a seeded
        // Mersenne Twister; 1024 bytes make 128 blocks, so blocks 0, 3, ..., 126 (43 in all) are
        // damaged.
        for (size_t block = 0; block < (optimised.size() - offset) / 8; block += 3)
            for (int i = 0; i < 8; ++i)
                optimised[offset + block * 8 + size_t(i)] = uint8_t(random());

        // Works on optimised in place; the original file serves as the fallback source for every
        // block that is not kept.
        ASSERT_TRUE(pvrtexture::pvrtc_keep_device_improvements(reference.data(), w, h, 1, original.data(),
                                                               optimised.data(), optimised.size()));
        const Errors after = errors(optimised, reference, w, h, flip);
        EXPECT_LE(after.colour, before.colour);
        EXPECT_LE(after.alpha, before.alpha);
        // Strictly lower total error means at least some of the effort 4 blocks survived.
        EXPECT_LT(after.colour + after.alpha, before.colour + before.alpha) << "the good rewrites are kept";
        EXPECT_TRUE(std::equal(optimised.begin(), optimised.begin() + long(offset), original.begin()))
            << "the header is untouched";
        for (size_t block = 0; block < (optimised.size() - offset) / 8; ++block) {
            const auto at = optimised.begin() + long(offset + block * 8);
            const bool from_original = std::equal(at, at + 8, original.begin() + long(offset + block * 8));
            const bool from_better = std::equal(at, at + 8, better.begin() + long(offset + block * 8));
            // A block may differ from the original only if it is one of the undamaged effort 4
            // blocks.
            EXPECT_TRUE(from_original || (from_better && block % 3 != 0))
                << "block " << block << " is neither the original nor a confirmed rewrite";
        }
    }
}

TEST(DeviceGuard, RefusesWhatIsNotTheSameTexture) {
    const Bytes reference = picture(16, 16);
    const Bytes original = file_image(reference, 16, 16, false);
    Bytes flipped = file_image(reference, 16, 16, true);
    Bytes copy = flipped;
    // An upright original paired with a flipped rewrite is refused and leaves the rewrite
    // byte-for-byte as it was.
    EXPECT_FALSE(pvrtexture::pvrtc_keep_device_improvements(reference.data(), 16, 16, 1, original.data(),
                                                            flipped.data(), original.size()));
    EXPECT_EQ(flipped, copy);
    // An original made of repeated 0x11 bytes is not a readable PVR file and is refused as well.
    Bytes garbage(original.size(), 0x11);
    EXPECT_FALSE(pvrtexture::pvrtc_keep_device_improvements(reference.data(), 16, 16, 1, garbage.data(),
                                                            copy.data(), copy.size()));
}

} // namespace

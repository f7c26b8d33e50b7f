// Encoding and decoding through the numbered interface: argument checks, padding, progress and cancel,
// the optimiser path, and the library lock under concurrent callers.
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/zelpvr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A smooth, slightly noisy BGRA image; with `hole`, a transparent disc in the middle.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, bool hole = false) {
    // The seed advances once per pixel, so the image is the same on every call.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245 + 12345;
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Byte 0 ramps across x from 40 and gains up to 15 from the seed's top four bits, so
            // it stays within a byte at 204 or less.
            p[0] = uint8_t(40 + 150 * x / w + (seed >> 28));
            p[1] = uint8_t(200 - 120 * y / h);
            p[2] = uint8_t(60 + 100 * (x + y) / (w + h));
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            // The hole is a disc of squared radius w*h/16 around the centre; at 32 x 32 that is
            // 64, a radius of 8.
            p[3] = hole && dx * dx + dy * dy < w * h / 16.0 ? 0 : 255;
        }
    return px;
}

// zelpvr06 fills in every default first, so only format, v3_header and optimize differ from the
// defaults.
ZELPVR_ENCODE_OPTION options(int32_t format = ZELPVR_FORMAT_PVRTC_4BPP, bool optimize = true) {
    ZELPVR_ENCODE_OPTION o;
    zelpvr06(&o);
    o.format = format;
    o.v3_header = 1;
    o.optimize = optimize;
    return o;
}

struct Encoded {
    int result;
    std::vector<uint8_t> file;
};

Encoded encode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, const ZELPVR_ENCODE_OPTION& o) {
    // The buffer is sized by zelpvr07 for one level, so a good encode must fit it exactly.
    Encoded e{0, std::vector<uint8_t>(zelpvr07(w, h, 1, &o))};
    e.result = zelpvr08(px.data(), px.size(), w, h, 1, e.file.data(), e.file.size(), &o);
    return e;
}

// zelpvr03 reads the size and level count, zelpvr04 sizes the chain, and zelpvr05 decodes into it.
// Any failure returns an empty vector, which callers test with empty().
std::vector<uint8_t> decode(const std::vector<uint8_t>& file, uint32_t& w, uint32_t& h) {
    uint32_t levels = 0;
    if (zelpvr03(file.data(), file.size(), &w, &h, &levels) != ZELPVR_OK)
        return {};
    std::vector<uint8_t> out(zelpvr04(w, h, levels));
    if (zelpvr05(file.data(), file.size(), out.data(), out.size()) != ZELPVR_OK)
        return {};
    return out;
}

// RGB PSNR over the top-left w x h pixels of a decoded image of width dw.
double psnr(const std::vector<uint8_t>& ref, uint32_t w, uint32_t h, const std::vector<uint8_t>& dec,
            uint32_t dw) {
    // Only the first three bytes of each pixel count, not alpha. ref is indexed with width w and
    // dec with dw, so padding in the decode is ignored. For example, an MSE of 65.025 gives 10 *
    // log10(1000) = 30 dB.
    double sum = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(ref[(size_t(y) * w + x) * 4 + c]) - dec[(size_t(y) * dw + x) * 4 + c];
                sum += d * d;
            }
    const double mse = sum / (3.0 * w * h);
    // A perfect match has zero MSE and is reported as 99, since the logarithm would be unbounded.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Zelpvr08, RefusesBadArgumentsWithoutTouchingTheOutput) {
    const auto px = picture(16, 16);
    auto o = options();
    const size_t need = zelpvr07(16, 16, 1, &o);
    // Eight bytes of 0xAB beyond the needed size mean a refused call that wrote even past the
    // announced length is caught.
    std::vector<uint8_t> out(need + 8, 0xAB);
    auto bad_format = o;
    // ETC2 is paired with a legacy header, which zelpvr07 also refuses (size 0).
    bad_format.format = ZELPVR_FORMAT_ETC2_RGB;
    bad_format.v3_header = 0;
    struct Case {
        const char* what;
        const void* src;
        size_t src_size;
        uint32_t w, h, levels;
        void* dst;
        size_t dst_size;
        const ZELPVR_ENCODE_OPTION* option;
    } cases[] = {
        {"null source", nullptr, px.size(), 16, 16, 1, out.data(), need, &o},
        {"null output", px.data(), px.size(), 16, 16, 1, nullptr, need, &o},
        {"null option", px.data(), px.size(), 16, 16, 1, out.data(), need, nullptr},
        {"empty source", px.data(), 0, 16, 16, 1, out.data(), need, &o},
        {"empty output", px.data(), px.size(), 16, 16, 1, out.data(), 0, &o},
        {"zero width", px.data(), px.size(), 0, 16, 1, out.data(), need, &o},
        {"width 4097", px.data(), px.size(), 4097, 16, 1, out.data(), need, &o},
        {"13 levels", px.data(), px.size(), 16, 16, 13, out.data(), need, &o},
        {"short source", px.data(), px.size() - 1, 16, 16, 1, out.data(), need, &o},
        {"two levels from one", px.data(), px.size(), 16, 16, 2, out.data(), need, &o},
        {"output one byte short", px.data(), px.size(), 16, 16, 1, out.data(), need - 1, &o},
        {"ETC2 in a legacy file", px.data(), px.size(), 16, 16, 1, out.data(), need, &bad_format},
    };
    // Each case differs from a valid call in exactly one argument, so ZELPVR_BAD_ARGUMENT is tied
    // to that argument.
    for (const auto& c : cases) {
        EXPECT_EQ(zelpvr08(c.src, c.src_size, c.w, c.h, c.levels, c.dst, c.dst_size, c.option),
                  ZELPVR_BAD_ARGUMENT)
            << c.what;
    }
    // After all twelve refusals every byte, spare bytes included, must still be 0xAB.
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xAB);
}

TEST(Zelpvr08, FileImagesHaveTheAnnouncedLengthAndDecodeBack) {
    struct Case {
        uint32_t w, h;
        int32_t format;
        bool optimize, flip, v3;
        double min_psnr;
    } cases[] = {
        // Floors well below what the codec reaches: they catch a wrong layout, not a weaker encoder.
        {64, 64, ZELPVR_FORMAT_PVRTC_4BPP, true, false, true, 25},
        {64, 64, ZELPVR_FORMAT_PVRTC_4BPP, true, true, true, 25},
        {64, 64, ZELPVR_FORMAT_PVRTC_4BPP, true, false, false, 25},
        {64, 32, ZELPVR_FORMAT_PVRTC_4BPP, false, true, false, 24},
        {50, 20, ZELPVR_FORMAT_PVRTC_4BPP, true, false, true, 24}, // padded to 64 x 32
        {5, 3, ZELPVR_FORMAT_PVRTC_4BPP, true, false, true, 15},   // padded to the 8 x 8 minimum
        {64, 64, ZELPVR_FORMAT_PVRTC_2BPP, false, false, true, 20},
        {33, 17, ZELPVR_FORMAT_RGB565, false, true, true, 40},
        {33, 17, ZELPVR_FORMAT_RGBA4444, false, false, false, 30},
        // ETC: padded to whole blocks (ETC1) or to at least 4 x 4 (ETC2, partial blocks coded whole).
        {30, 18, ZELPVR_FORMAT_ETC1, false, false, true, 30},
        {30, 18, ZELPVR_FORMAT_ETC1, false, true, false, 30}, // a legacy header records no flip
        {5, 3, ZELPVR_FORMAT_ETC1, false, false, false, 18},
        {30, 18, ZELPVR_FORMAT_ETC2_RGB, false, false, true, 30},
        {30, 18, ZELPVR_FORMAT_ETC2_RGBA, false, false, true, 30},
        {30, 18, ZELPVR_FORMAT_ETC2_RGB_A1, false, false, true, 30},
        {3, 2, ZELPVR_FORMAT_ETC2_RGB, false, false, true, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " format " << c.format << " optimize "
                                        << c.optimize << " flip " << c.flip << " v3 " << c.v3);
        const auto px = picture(c.w, c.h);
        auto o = options(c.format, c.optimize);
        o.flip = c.flip;
        o.v3_header = c.v3;
        // Each image is encoded into a buffer of the announced size and decoded back, so a wrong
        // length or layout shows up as a failed decode or a low PSNR.
        const auto e = encode(px, c.w, c.h, o);
        ASSERT_EQ(e.result, ZELPVR_OK);
        uint32_t dw = 0, dh = 0;
        const auto dec = decode(e.file, dw, dh);
        ASSERT_FALSE(dec.empty());
        // Decoded sides can exceed the source because of padding, never fall short of it.
        EXPECT_GE(dw, c.w);
        EXPECT_GE(dh, c.h);
        // PSNR is measured over the source area only, so the padded pixels do not count.
        EXPECT_GT(psnr(px, c.w, c.h, dec, dw), c.min_psnr);
    }
}

TEST(Zelpvr08, PaddingRepeatsTheLastColumnAndRow) {
    // Green everywhere, red in the last column, blue in the last row: the padded area must continue them.
    const uint32_t w = 13, h = 11;
    // Bytes are BGRA, so p[2] is red and p[0] is blue; the last column is red except at the
    // bottom, and the bottom row is blue.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = y == h - 1 ? 255 : 0;
            p[1] = x < w - 1 && y < h - 1 ? 255 : 0;
            p[2] = x == w - 1 && y < h - 1 ? 255 : 0;
            p[3] = 255;
        }
    // Encoded without the optimiser; 13 x 11 is expected to pad to 16 x 16.
    const auto e = encode(px, w, h, options(ZELPVR_FORMAT_PVRTC_4BPP, false));
    ASSERT_EQ(e.result, ZELPVR_OK);
    uint32_t dw = 0, dh = 0;
    const auto dec = decode(e.file, dw, dh);
    ASSERT_EQ(dw, 16u);
    ASSERT_EQ(dh, 16u);
    auto at = [&](uint32_t x, uint32_t y) { return &dec[(size_t(y) * dw + x) * 4]; };
    // PVRTC blends neighbouring blocks, so the colours are only near their source.
    EXPECT_GT(at(15, 4)[2], 150) << "right padding is red";
    EXPECT_LT(at(15, 4)[1], 100);
    // Row 15 lies in the bottom padding, past the last source row 10.
    EXPECT_GT(at(4, 15)[0], 150) << "bottom padding is blue";
    EXPECT_LT(at(4, 15)[1], 100);
}

TEST(Zelpvr08, ProgressAndCancel) {
    const auto px = picture(32, 32, true);
    struct Log {
        std::vector<int> seen;
        int cancel_at = -1;
    };
    auto callback = [](void* user, int32_t percent) -> ZELPVR_CALLBACK_RESULT {
        auto* log = static_cast<Log*>(user);
        log->seen.push_back(percent);
        // Asks to stop at the first report at or above cancel_at; cancel_at -1 never stops.
        return log->cancel_at >= 0 && percent >= log->cancel_at ? 1 : 0;
    };

    Log full;
    auto o = options();
    o.callback = callback;
    o.user_data = &full;
    ASSERT_EQ(encode(px, 32, 32, o).result, ZELPVR_OK);
    ASSERT_GE(full.seen.size(), 5u);
    // With the optimiser the first four reports are 0, 10, 20 and 30, and the last one is 100.
    EXPECT_EQ(std::vector<int>(full.seen.begin(), full.seen.begin() + 4), (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(full.seen.back(), 100);

    Log plain;
    auto p = options(ZELPVR_FORMAT_PVRTC_4BPP, false);
    p.callback = callback;
    p.user_data = &plain;
    ASSERT_EQ(encode(px, 32, 32, p).result, ZELPVR_OK);
    // Without the optimiser only 0 and 20 are reported.
    EXPECT_EQ(plain.seen, (std::vector<int>{0, 20}));

    // A stop asked at any report but the last ends the call as cancelled; on one processor the optimiser
    // reports between its search phases (47 and on).
    pvrtexture::cmt_set_num_procs_override(1);
    // 31 falls between reports, so the stop comes at the optimiser's next report after 30.
    for (int at : {0, 10, 20, 30, 31}) {
        Log log;
        log.cancel_at = at;
        auto c = o;
        c.user_data = &log;
        std::vector<uint8_t> out(zelpvr07(32, 32, 1, &c), 0xAB);
        EXPECT_EQ(zelpvr08(px.data(), px.size(), 32, 32, 1, out.data(), out.size(), &c), ZELPVR_FAILED)
            << "cancel at " << at;
        // A stop at the very first report leaves the output buffer untouched.
        if (at == 0) {
            for (uint8_t b : out)
                ASSERT_EQ(b, 0xAB) << "nothing is written when stopped at the start";
        }
    }
    pvrtexture::cmt_set_num_procs_override(0);
    Log last;
    last.cancel_at = 100;
    auto l = o;
    l.user_data = &last;
    // cancel_at 100 fires only on the final report.
    EXPECT_EQ(encode(px, 32, 32, l).result, ZELPVR_OK) << "the answer to 100 % changes nothing";
}

TEST(Zelpvr08, EtcCancelledEncodesFailAndLeaveTheOutput) {
    const auto px = picture(64, 64);
    // Stops at the first report above 0.
    auto stop = [](void*, int32_t percent) -> ZELPVR_CALLBACK_RESULT { return percent > 0 ? 1 : 0; };
    for (int procs : {1, 8}) {
        pvrtexture::cmt_set_num_procs_override(procs);
        for (int32_t format : {ZELPVR_FORMAT_ETC1, ZELPVR_FORMAT_ETC2_RGB, ZELPVR_FORMAT_ETC2_RGBA}) {
            auto o = options(format, false);
            o.v3_header = 1;
            o.etc2_quality = 3;
            o.callback = stop;
            std::vector<uint8_t> out(zelpvr07(64, 64, 1, &o), 0xAB);
            const int result = zelpvr08(px.data(), px.size(), 64, 64, 1, out.data(), out.size(), &o);
            // On several processors the encoder asks only while it works; a fast one may be done first.
            if (procs == 1) {
                EXPECT_EQ(result, ZELPVR_FAILED) << "format " << format;
            }
            // Whenever an encode does fail, the buffer must be left exactly as it was.
            if (result == ZELPVR_FAILED) {
                for (uint8_t b : out)
                    ASSERT_EQ(b, 0xAB) << "format " << format << ": nothing written";
            }
        }
    }
    pvrtexture::cmt_set_num_procs_override(0);
}

TEST(Zelpvr08, SourceIsNeverModified) {
    for (bool optimize : {false, true}) {
        auto px = picture(40, 24, true);
        const auto before = px;
        auto o = options(ZELPVR_FORMAT_PVRTC_4BPP, optimize);
        // select 4 and a source with a hole take the encode through a non-default path that must
        // still leave px unchanged.
        o.select = 4;
        ASSERT_EQ(encode(px, 40, 24, o).result, ZELPVR_OK);
        EXPECT_EQ(px, before);
        // 64 x 24 needs 64 * 24 * 4 bytes, but px holds 40 * 24 * 4, so the call is refused.
        ASSERT_EQ(encode(px, 64, 32 - 8, o).result, ZELPVR_BAD_ARGUMENT) << "a source too short for the size";
    }
}

TEST(Zelpvr08, ConcurrentCallersGetTheSameBytesAsOne) {
    const auto px = picture(64, 64, true);
    auto plain = options();
    auto flipped = options();
    flipped.flip = 1;
    const auto want_plain = encode(px, 64, 64, plain);
    const auto want_flipped = encode(px, 64, 64, flipped);
    ASSERT_EQ(want_plain.result, ZELPVR_OK);
    // The two expected files must differ, otherwise a flip leaking from one caller to another
    // could not be seen.
    ASSERT_NE(want_plain.file, want_flipped.file);

    // The conversions share library-wide settings; without the lock a flip could leak between callers.
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so the threads never write to the same element.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const auto& o = t % 2 ? flipped : plain;
                const auto got = encode(px, 64, 64, o);
                if (got.result != ZELPVR_OK || got.file != (t % 2 ? want_flipped : want_plain).file)
                    ++mismatches[size_t(t)];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

TEST(Zelpvr05, RefusalsAndFailures) {
    const auto px = picture(16, 16);
    const auto e = encode(px, 16, 16, options());
    ASSERT_EQ(e.result, ZELPVR_OK);
    // Exactly the chain size of one 16 x 16 level; one byte less is refused as an argument.
    std::vector<uint8_t> out(16 * 16 * 4);
    EXPECT_EQ(zelpvr05(nullptr, e.file.size(), out.data(), out.size()), ZELPVR_BAD_ARGUMENT);
    EXPECT_EQ(zelpvr05(e.file.data(), 0, out.data(), out.size()), ZELPVR_BAD_ARGUMENT);
    // A length of 104857601 (one past 100 * 1024 * 1024) is refused as an argument before anything
    // is read.
    EXPECT_EQ(zelpvr05(e.file.data(), 104857601, out.data(), out.size()), ZELPVR_BAD_ARGUMENT);
    EXPECT_EQ(zelpvr05(e.file.data(), e.file.size(), nullptr, out.size()), ZELPVR_BAD_ARGUMENT);
    EXPECT_EQ(zelpvr05(e.file.data(), e.file.size(), out.data(), 0), ZELPVR_BAD_ARGUMENT);
    EXPECT_EQ(zelpvr05(e.file.data(), e.file.size(), out.data(), out.size() - 1), ZELPVR_BAD_ARGUMENT);
    // Bad arguments give ZELPVR_BAD_ARGUMENT, while a cut or unreadable file gives ZELPVR_FAILED.
    EXPECT_EQ(zelpvr05(e.file.data(), e.file.size() - 1, out.data(), out.size()), ZELPVR_FAILED)
        << "a cut file";
    const std::vector<uint8_t> garbage(200, 0x5A);
    EXPECT_EQ(zelpvr05(garbage.data(), garbage.size(), out.data(), out.size()), ZELPVR_FAILED);
    EXPECT_EQ(zelpvr05(e.file.data(), e.file.size(), out.data(), out.size()), ZELPVR_OK);
}

TEST(Zelpvr05, FlippedFilesDecodeTopRowFirst) {
    const auto px = picture(32, 32);
    auto o = options();
    const auto straight = encode(px, 32, 32, o);
    o.flip = 1;
    const auto flipped = encode(px, 32, 32, o);
    ASSERT_EQ(straight.result, ZELPVR_OK);
    ASSERT_EQ(flipped.result, ZELPVR_OK);
    uint32_t w = 0, h = 0;
    const auto a = decode(straight.file, w, h);
    const auto b = decode(flipped.file, w, h);
    ASSERT_EQ(a.size(), b.size());
    // The flipped file decodes close to the source, so rows come out top first.
    EXPECT_GT(psnr(px, 32, 32, b, 32), 30);
    // Both decodes are also compared with each other to show they line up.
    EXPECT_GT(psnr(a, 32, 32, b, 32), 30);
}

} // namespace

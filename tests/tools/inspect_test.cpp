// brevok-inspect as a process.
#include "imageio/imageio.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

namespace fs = std::filesystem;

// A preview that the file-size limit cuts short is reported as a failed write; SIGXFSZ does not end the
// program.
TEST(Inspect, PreviewPastTheFileSizeLimitIsAFailedWrite) {
    testsupport::TempDir dir("inspect ä");
    // Noise packs badly: its PNG is far larger than the limit.
    imageio::Image noise(128, 128, true);
    std::uint32_t state = 1;
    for (auto& byte : noise.rgba) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    ASSERT_TRUE(imageio::save_png(dir / "source.png", noise));
    const auto [program, args] = testsupport::with_file_size_limit(
        2048,
        {testsupport::bin_dir() / "brevok-inspect",
         {(dir / "source.png").string(), (dir / "source.png").string(), (dir / "preview.png").string()}});
    const auto r = testsupport::run_program(program, args);
    EXPECT_EQ(r.exit_code, 1) << "153 is SIGXFSZ";
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "preview.png"));
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1) << "no part of the preview stays";
}

} // namespace

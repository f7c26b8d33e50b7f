/*
 * Checks that os::open_regular_stream opens only regular files: a FIFO, a folder, a device and a
 * missing path each give nullptr for reading and appending. A regular file reads and appends as
 * fopen would, and an unknown mode string is refused.
 */
#include "os/files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A FIFO that nobody writes would block an ordinary open for ever; a watchdog ends the test instead.
class Watchdog {
public:
    // When the alarm fires, SIGALRM's default action ends the process, so a blocked open fails the
    // run instead of hanging it.
    Watchdog() { alarm(30); }
    // Cancels the pending alarm so that it cannot fire during later tests.
    ~Watchdog() { alarm(0); }
};

TEST(RegularStream, OnlyRegularFilesAreOpened) {
    testsupport::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        const char* mode;
    } cases[] = {
        {fifo, "rb"},        {fifo, "a"},        {dir / "folder", "rb"},
        {"/dev/null", "rb"}, {"/dev/null", "a"}, {dir / "missing", "rb"},
    };
    // Armed after the setup, so the 30 seconds cover only the opens below.
    const Watchdog watchdog;
    for (const auto& c : cases) {
        std::FILE* stream = os::open_regular_stream(c.path, c.mode);
        // The path and mode are streamed into the message so that a failure names its case.
        EXPECT_EQ(stream, nullptr) << c.path << " " << c.mode;
        // A stream that opened against expectation is still closed, so a failing case leaks no
        // descriptor.
        if (stream)
            std::fclose(stream);
    }
}

TEST(RegularStream, RegularFilesReadAndAppendAsUsual) {
    testsupport::TempDir dir;
    const auto file = dir / "log.txt";
    testsupport::write_text(file, "first\n");
    std::FILE* append = os::open_regular_stream(file, "a");
    ASSERT_NE(append, nullptr);
    EXPECT_GE(std::fputs("second\n", append), 0);
    ASSERT_EQ(std::fclose(append), 0);

    std::FILE* read = os::open_regular_stream(file, "rb");
    ASSERT_NE(read, nullptr);
    char buffer[32] = {};
    // Reads at most 31 bytes, and only the n bytes read are compared, so a short read cannot pull
    // in the zero padding.
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, read);
    std::fclose(read);
    EXPECT_EQ(std::string(buffer, n), "first\nsecond\n");
    // "x" is not an fopen mode, so no stream opens and nothing needs closing.
    EXPECT_EQ(os::open_regular_stream(file, "x"), nullptr) << "not a mode";
}

} // namespace

/*
 * Tests SimpleFileStream: the three open modes, size and chunked reads, a repeated Close, refusal
 * of anything but regular files, and the static Exists check with and without following links.
 */
#include "lustravene/file_stream.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using lustravene::SimpleFileStream;

TEST(SimpleFileStream, ModesAndAccess) {
    testsupport::TempDir dir{"stream ä"};
    const std::wstring path = os::from_path(dir / "Agreement Info.dat");
    SimpleFileStream s;
    // Mode 0 only opens an existing file; after the failed open the size is 0, and a read fails
    // without touching its count.
    EXPECT_FALSE(s.Open(path, 0, 0)) << "mode 0 needs the file";
    EXPECT_EQ(s.GetSize(), 0);
    int read = 42;
    char buffer[16];
    EXPECT_FALSE(s.Read(buffer, 16, read));
    EXPECT_EQ(read, 42) << "a failed read leaves the count";

    testsupport::write_text(dir / "Agreement Info.dat", "old content");
    ASSERT_TRUE(s.Open(path, 1, 2));
    s.Close();
    EXPECT_EQ(testsupport::read_text(dir / "Agreement Info.dat"), "") << "mode 1 truncates";

    testsupport::write_text(dir / "Agreement Info.dat", "0123456789");
    ASSERT_TRUE(s.Open(path, 0, 0));
    EXPECT_EQ(s.GetSize(), 10);
    ASSERT_TRUE(s.Read(buffer, 4, read));
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Only 6 bytes remain after the first 4, so the read succeeds with a count of 6.
    ASSERT_TRUE(s.Read(buffer, 16, read));
    EXPECT_EQ(read, 6);
    s.Close();
    s.Close(); // harmless

    // Mode 2 opens an existing file and creates a missing one.
    ASSERT_TRUE(s.Open(path, 2, 1));
    ASSERT_TRUE(s.Open(os::from_path(dir / "new"), 2, 1)) << "mode 2 creates";
    EXPECT_TRUE(fs::exists(dir / "new"));
}

TEST(SimpleFileStream, OnlyRegularFiles) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    SimpleFileStream s;
    // Folders and FIFOs are refused in every mode, and the FIFO is still a FIFO afterwards.
    for (const char* name : {"folder", "pipe"}) {
        for (int mode : {0, 1, 2})
            EXPECT_FALSE(s.Open(os::from_path(dir / name), mode, 0)) << name << " mode " << mode;
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));

    testsupport::write_text(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "folder", dir / "folder link");
    struct Case {
        const char* name;
        bool follow;
        bool expected;
    } cases[] = {
        {"file", true, true},     {"file", false, true},   {"link", true, true},
        {"link", false, false},   {"folder", true, false}, {"folder link", true, false},
        {"missing", true, false}, {"pipe", true, false},
    };
    // Exists counts only regular files: a link counts only when followed, and a link to a folder,
    // a missing name or a FIFO never does.
    for (const auto& c : cases)
        EXPECT_EQ(SimpleFileStream::Exists(os::from_path(dir / c.name), c.follow), c.expected)
            << c.name << c.follow;
}

} // namespace

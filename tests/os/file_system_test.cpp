#include "os/file_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(FileSystem, OpenReadTakesRegularFilesOnlyAndNeverBlocks) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "file ä", "12345");
    std::error_code ec;
    auto file = os::file_system().open_read(dir / "file ä", ec);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    char buffer[8];
    EXPECT_EQ(file->read(buffer, sizeof buffer), 5u);

    EXPECT_FALSE(os::file_system().open_read(dir.path(), ec));
    EXPECT_TRUE(ec);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(os::file_system().open_read(dir / "pipe", ec)) << "a pipe without a writer must not block";
    EXPECT_FALSE(os::file_system().open_read(dir / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(FileSystem, ReplacementAppearsOnlyOnCommitWithTheGivenPermissions) {
    testsupport::TempDir dir;
    const fs::path target = dir / "PVRTexTool.exe";
    std::error_code ec;
    {
        auto pending = os::file_system().create_replacement(target, fs::perms(0755),
                                                            os::ReplacementFile::Links::follow, ec);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write("abc", 3));
        ASSERT_TRUE(pending->close());
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "dropped without commit: no file, no temporary file";

    auto pending =
        os::file_system().create_replacement(target, fs::perms(0755), os::ReplacementFile::Links::follow, ec);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write("abc", 3));
    ASSERT_TRUE(pending->commit());
    EXPECT_EQ(testsupport::read_text(target), "abc");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    EXPECT_FALSE(os::file_system().create_replacement(dir / "no folder" / "x", std::nullopt,
                                                      os::ReplacementFile::Links::follow, ec));
}

// Under a umask that leaves the owner no write permission the new file is still written (through the
// descriptor that created it) and gets the mode an ordinary create gives, or the one asked for.
TEST(FileSystem, ReplacementUnderAUmaskWithoutOwnerWrite) {
    testsupport::TempDir dir("umask", testsupport::reachable_temp_base());
    testsupport::give_to_unprivileged(dir.path());
    EXPECT_TRUE(testsupport::run_unprivileged(
        [&] {
            std::error_code ec;
            auto plain = os::file_system().create_replacement(dir / "registry.ini", std::nullopt,
                                                              os::ReplacementFile::Links::follow, ec);
            auto tool = os::file_system().create_replacement(dir / "PVRTexTool.exe", fs::perms(0755),
                                                             os::ReplacementFile::Links::replace, ec);
            return plain && plain->write("a", 1) && plain->commit() && tool && tool->write("b", 1) &&
                   tool->commit();
        },
        0222));
    EXPECT_EQ(testsupport::read_text(dir / "registry.ini"), "a");
    EXPECT_EQ(fs::status(dir / "registry.ini").permissions(), fs::perms(0444));
    EXPECT_EQ(fs::status(dir / "PVRTexTool.exe").permissions(), fs::perms(0755));
}

TEST(FileSystem, CanReplaceTreatsMissingWriteBitsAsReadOnly) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "settings.xml", "x");
    fs::create_directories(dir / "ro folder");
    fs::create_directories(dir / "sub");
    testsupport::write_text(dir / "ro file", "x");
    ASSERT_EQ(chmod((dir / "ro folder").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir / "ro file").c_str(), 0444), 0);
    struct Case {
        fs::path target;
        bool expected;
    } cases[] = {
        {dir / "settings.xml", true},
        {dir / "new file", true},
        {dir / "ro file", false},
        {dir / "ro folder" / "new file", false},
        {dir / "missing" / "new file", false},
        {dir / "sub", false}, // a folder is not replaced by a file
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::can_replace(c.target), c.expected) << c.target;
    chmod((dir / "ro folder").c_str(), 0755);
}

} // namespace

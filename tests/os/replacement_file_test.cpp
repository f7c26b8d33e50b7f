#include "os/files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace os {

void PrintTo(ReplacementFile::Staging staging, std::ostream* os) {
    *os << (staging == ReplacementFile::Staging::automatic ? "automatic" : "named_file");
}

} // namespace os

namespace {

namespace fs = std::filesystem;
using Staging = os::ReplacementFile::Staging;

// Every behaviour holds for both ways of keeping the new file; `named_file` is also what the automatic way
// falls back to on file systems without unnamed files.
class ReplacementFileTest : public testing::TestWithParam<Staging> {};

INSTANTIATE_TEST_SUITE_P(Staging, ReplacementFileTest,
                         testing::Values(Staging::automatic, Staging::named_file));

TEST_P(ReplacementFileTest, TargetChangesOnlyOnCommit) {
    testsupport::TempDir dir;
    const auto target = dir / "out.pvr";
    testsupport::write_text(target, "old");
    {
        os::ReplacementFile file(target, GetParam());
        ASSERT_TRUE(file.valid());
        if (GetParam() == Staging::named_file) {
            EXPECT_FALSE(file.unnamed());
            EXPECT_EQ(file.temp_path().parent_path(), dir.path());
        }
        testsupport::write_text(file.temp_path(), "half");
        if (file.unnamed()) {
            EXPECT_EQ(testsupport::count_entries(dir.path()), 1)
                << "an unnamed file shows nowhere before its commit";
        }
        // Abandoned: the target keeps its bytes and no temporary file stays behind.
    }
    EXPECT_EQ(testsupport::read_text(target), "old");
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1);

    os::ReplacementFile file(target, GetParam());
    testsupport::write_text(file.temp_path(), "new");
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(testsupport::read_text(target), "new");
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1);
    EXPECT_FALSE(file.commit()) << "a second commit has nothing to move";
}

TEST_P(ReplacementFileTest, CommitCreatesAMissingTarget) {
    testsupport::TempDir dir;
    const auto target = dir / "new.pvr";
    os::ReplacementFile file(target, GetParam());
    // Written the way the codecs write: a stream opened on the path.
    std::FILE* stream = os::open_stream(file.temp_path(), "wb");
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("texture", stream), 0);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(testsupport::read_text(target), "texture");
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1);
}

TEST_P(ReplacementFileTest, KeepsThePermissionsOfTheFileItReplaces) {
    testsupport::TempDir dir;
    const auto target = dir / "tool.exe";
    testsupport::write_text(target, "x");
    ASSERT_EQ(chmod(target.c_str(), 0750), 0);
    os::ReplacementFile file(target, GetParam());
    testsupport::write_text(file.temp_path(), "y");
    ASSERT_TRUE(file.commit());
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_P(ReplacementFileTest, MissingFolderIsNotValid) {
    testsupport::TempDir dir;
    os::ReplacementFile file(dir / "no" / "such" / "file", GetParam());
    EXPECT_FALSE(file.valid());
    EXPECT_FALSE(file.commit());
}

TEST(ReplacementFile, KilledWriterLeavesNothingBehind) {
    testsupport::TempDir dir;
    const auto target = dir / "out.pvr";
    if (!os::ReplacementFile(target).unnamed())
        GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "no earlier file");
        if (earlier)
            testsupport::write_text(target, "old");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            os::ReplacementFile file(target);
            std::FILE* stream = os::open_stream(file.temp_path(), "wb");
            if (stream) {
                std::fputs("half", stream);
                std::fflush(stream);
            }
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(testsupport::count_entries(dir.path()), earlier ? 1 : 0);
        if (earlier) {
            EXPECT_EQ(testsupport::read_text(target), "old");
        }
    }
}

} // namespace

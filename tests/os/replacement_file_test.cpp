#include "os/files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

int entries(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(ReplacementFile, TargetChangesOnlyOnCommit) {
    testsupport::TempDir dir;
    const auto target = dir / "out.pvr";
    testsupport::write_text(target, "old");
    {
        os::ReplacementFile file(target);
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(file.temp_path().parent_path(), dir.path());
        testsupport::write_text(file.temp_path(), "half");
        // Abandoned: the target keeps its bytes and no temporary file stays behind.
    }
    EXPECT_EQ(testsupport::read_text(target), "old");
    EXPECT_EQ(entries(dir.path()), 1);

    os::ReplacementFile file(target);
    testsupport::write_text(file.temp_path(), "new");
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(testsupport::read_text(target), "new");
    EXPECT_EQ(entries(dir.path()), 1);
    EXPECT_FALSE(file.commit()) << "a second commit has nothing to move";
}

TEST(ReplacementFile, KeepsThePermissionsOfTheFileItReplaces) {
    testsupport::TempDir dir;
    const auto target = dir / "tool.exe";
    testsupport::write_text(target, "x");
    ASSERT_EQ(chmod(target.c_str(), 0750), 0);
    os::ReplacementFile file(target);
    testsupport::write_text(file.temp_path(), "y");
    ASSERT_TRUE(file.commit());
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(ReplacementFile, MissingFolderIsNotValid) {
    testsupport::TempDir dir;
    os::ReplacementFile file(dir / "no" / "such" / "file");
    EXPECT_FALSE(file.valid());
    EXPECT_FALSE(file.commit());
}

} // namespace

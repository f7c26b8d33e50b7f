/*
 * Checks where folders come from: the documents folder is XDG_DOCUMENTS_DIR, else HOME plus
 * Documents, else none; ensure_private_directory makes or reuses a mode-0700 folder but refuses
 * one open to all, a symbolic link or a file; the runtime folder falls back to one under TMPDIR
 * when XDG_RUNTIME_DIR is unset.
 */
#include "os/folders.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(Folders, DocumentsFollowsXdgThenHome) {
    {
        // HOME is left as it is here, so the XDG variable wins over it.
        testsupport::ScopedEnv xdg("XDG_DOCUMENTS_DIR", "/some/where");
        EXPECT_EQ(os::documents_folder(), std::filesystem::path("/some/where"));
    }
    {
        testsupport::ScopedEnv xdg("XDG_DOCUMENTS_DIR", std::nullopt);
        testsupport::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(os::documents_folder(), std::filesystem::path("/home/someone/Documents"));
    }
    testsupport::ScopedEnv xdg("XDG_DOCUMENTS_DIR", std::nullopt);
    testsupport::ScopedEnv home("HOME", std::nullopt);
    // With neither variable set there is no guessed folder, only nullopt.
    EXPECT_EQ(os::documents_folder(), std::nullopt);
}

TEST(Folders, PrivateDirectoryRefusesFoldersOthersControl) {
    testsupport::TempDir dir;
    const auto fresh = dir / "fresh";
    ASSERT_TRUE(os::ensure_private_directory(fresh));
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(os::ensure_private_directory(fresh)) << "an existing private folder is reused";

    const auto open_to_all = dir / "open";
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
    // A folder that already exists with mode 0777 is refused, not tightened.
    EXPECT_FALSE(os::ensure_private_directory(open_to_all));

    const auto link = dir / "link";
    std::filesystem::create_directory_symlink(fresh, link);
    // The link points to a folder that passed above, yet a link is refused.
    EXPECT_FALSE(os::ensure_private_directory(link));

    testsupport::write_text(dir / "file", "x");
    EXPECT_FALSE(os::ensure_private_directory(dir / "file"));
}

TEST(Folders, RuntimeFolderFallsBackToPrivateTempFolder) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const auto folder = os::private_runtime_folder();
    ASSERT_TRUE(folder.has_value());
    // Only the parent is checked; the name of the folder made inside TMPDIR is not fixed by this
    // test.
    EXPECT_EQ(folder->parent_path(), tmp.path());
}

} // namespace

// File-system helpers and the private temporary folder.
#include "test_support.h"

#include "imagecodec/core/file_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path private_folder() {
    return fs::temp_directory_path() / "{743381CA-CDE2-4573-A133-00889F45ABFC}";
}

// Each test starts without the private folder (TMPDIR is the test process's own).
class TempFolder : public testing::Test {
protected:
    // The private folder may be left with its owner permissions removed, which would make
    // remove_all fail, so owner_all is added back first. The error_code overloads keep a missing
    // folder from throwing.
    void SetUp() override {
        std::error_code ec;
        fs::permissions(private_folder(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(private_folder(), ec);
    }
    // Cleaning up again after each test keeps the folder from carrying over into the next test.
    void TearDown() override { SetUp(); }
};

TEST_F(TempFolder, LifeCycle) {
    wchar_t first[ZEL_MAX_PATH];
    wchar_t second[ZEL_MAX_PATH];
    // The first call creates the folder. The second call at 41 must hand back the same path rather
    // than refuse because the folder already exists.
    ASSERT_TRUE(zel::make_temp_dir(first));
    EXPECT_EQ(fs::path(first), private_folder());
    struct stat st {};
    ASSERT_EQ(::stat(private_folder().c_str(), &st), 0);
    // Only the permission bits are kept. 0700 means the owner alone may read, write and enter the
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(zel::make_temp_dir(second));
    EXPECT_EQ(std::wstring(first), std::wstring(second));

    wchar_t file[ZEL_MAX_PATH];
    ASSERT_TRUE(zel::make_temp_fname(file));
    const fs::path made(file);
    EXPECT_EQ(made.parent_path(), private_folder());
    // rfind with position 0 works as a starts-with check on the generated file name.
    EXPECT_EQ(made.filename().string().rfind("tmp", 0), 0u);
    EXPECT_TRUE(zel::is_file_exist(file));
    // Size starts at 99 so that a call which leaves it untouched cannot pass. A size of 0 shows
    // that make_temp_fname created an empty file and did not just invent a name.
    uint64_t size = 99;
    EXPECT_TRUE(zel::get_filesize(file, size));
    EXPECT_EQ(size, 0u);

    wchar_t other[ZEL_MAX_PATH];
    ASSERT_TRUE(zel::make_temp_fname(other));
    // Two names taken while the first file still exists must differ.
    EXPECT_NE(std::wstring(file), std::wstring(other));

    // Both files are still inside, so the folder must survive this call. They are deleted at 60
    // and 61 so that the removal at 63 can succeed.
    zel::remove_directory(first); // not empty: refused
    EXPECT_TRUE(zel::is_dir_exist(first));
    zel::delete_file(file);
    zel::delete_file(other);
    EXPECT_FALSE(zel::is_file_exist(file));
    zel::remove_directory(first);
    EXPECT_FALSE(zel::is_dir_exist(first));
}

TEST_F(TempFolder, RefusesAPlantedFolder) {
    testsupport::TempDir elsewhere;
    // A directory symlink takes the place of the private folder.
    fs::create_directory_symlink(elsewhere.path(), private_folder());
    wchar_t buffer[ZEL_MAX_PATH] = L"junk";
    EXPECT_FALSE(zel::make_temp_dir(buffer));
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_FALSE(zel::make_temp_fname(buffer));
    // fs::remove deletes the link itself, not the folder it points to.
    fs::remove(private_folder());

    // A folder others may write into.
    fs::create_directory(private_folder());
    // perms::all sets 0777, so group and others may write into the folder, and it must be refused.
    fs::permissions(private_folder(), fs::perms::all);
    EXPECT_FALSE(zel::make_temp_dir(buffer));
    fs::remove(private_folder());

    // A folder of another user (only root can make one here).
    if (::geteuid() == 0) {
        // Only root can give the folder to another owner. The uid and gid passed to chown differ
        // from root's 0. TearDown still removes the folder because it runs as root.
        fs::create_directory(private_folder());
        fs::permissions(private_folder(), fs::perms::owner_all);
        ASSERT_EQ(::chown(private_folder().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(zel::make_temp_dir(buffer));
    }
}

TEST_F(TempFolder, TemporaryFolderMustExistAndBeShort) {
    testsupport::TempDir dir;
    wchar_t buffer[ZEL_MAX_PATH];
    {
        // TMPDIR points at a folder that does not exist, and make_temp_dir must refuse rather than
        // create it.
        testsupport::ScopedEnv tmp("TMPDIR", (dir / "missing").string());
        EXPECT_FALSE(zel::make_temp_dir(buffer));
    }
    const fs::path deep = dir / std::string(201, 'd');
    fs::create_directory(deep);
    {
        testsupport::ScopedEnv tmp("TMPDIR", deep.string());
        EXPECT_FALSE(zel::make_temp_dir(buffer));
        EXPECT_FALSE(fs::exists(deep / "{743381CA-CDE2-4573-A133-00889F45ABFC}"));
    }
}

TEST(FileHelpers, QueriesAndRemoval) {
    testsupport::TempDir dir;
    const fs::path file = dir / "file.bin";
    testsupport::write_text(file, "12345");
    const std::wstring f = file.wstring();
    const std::wstring d = dir.path().wstring();
    const std::wstring missing = (dir / "missing").wstring();

    EXPECT_TRUE(zel::is_file_exist(f.c_str()));
    EXPECT_FALSE(zel::is_file_exist(d.c_str()));
    EXPECT_TRUE(zel::is_dir_exist(d.c_str()));
    EXPECT_FALSE(zel::is_dir_exist(f.c_str()));
    EXPECT_FALSE(zel::is_file_exist(nullptr));
    EXPECT_FALSE(zel::is_dir_exist(L""));

    // Size starts at 7, which shows the calls overwrite it. A folder counts as found with size 0,
    // and a missing file is refused and still zeroes size (129).
    uint64_t size = 7;
    EXPECT_TRUE(zel::get_filesize(f.c_str(), size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(zel::get_filesize(d.c_str(), size));
    EXPECT_EQ(size, 0u);
    size = 7;
    EXPECT_FALSE(zel::get_filesize(missing.c_str(), size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(zel::get_filesize(nullptr, size));

    // Each remover acts only on its own kind, so a file or folder of the wrong kind is left in
    // place.
    zel::delete_file(d.c_str()); // a folder: nothing happens
    EXPECT_TRUE(zel::is_dir_exist(d.c_str()));
    zel::remove_directory(f.c_str()); // a file: nothing happens
    EXPECT_TRUE(zel::is_file_exist(f.c_str()));
    zel::delete_file(f.c_str());
    EXPECT_FALSE(zel::is_file_exist(f.c_str()));

    const std::wstring sub = (dir / "sub").wstring();
    zel::make_directory(sub.c_str());
    // Making a folder that already exists is a no-op.
    zel::make_directory(sub.c_str()); // exists already: nothing happens
    EXPECT_TRUE(zel::is_dir_exist(sub.c_str()));
    zel::remove_directory(sub.c_str());
    EXPECT_FALSE(zel::is_dir_exist(sub.c_str()));
    // Null paths are accepted without effect.
    zel::make_directory(nullptr);
    zel::delete_file(nullptr);
}

TEST(FileHelpers, SeparatorsAndStreams) {
    // "/tmp" becomes "/tmp/". A second call sees the trailing separator and adds nothing.
    wchar_t path[ZEL_MAX_PATH] = L"/tmp";
    zel::path_add_separator(path);
    EXPECT_EQ(std::wstring(path), L"/tmp/");
    zel::path_add_separator(path);
    EXPECT_EQ(std::wstring(path), L"/tmp/");
    zel::path_add_separator(nullptr);
    wchar_t full[ZEL_MAX_PATH];
    // ZEL_MAX_PATH - 1 characters plus the terminator fill the buffer exactly, leaving no room for
    // a separator.
    std::wmemset(full, L'a', ZEL_MAX_PATH - 1);
    full[ZEL_MAX_PATH - 1] = L'\0';
    zel::path_add_separator(full); // no room: unchanged
    EXPECT_EQ(std::wstring(full).size(), size_t{ZEL_MAX_PATH - 1});

    testsupport::TempDir dir;
    const std::wstring name = (dir / "s.bin").wstring();
    // A null name, a null mode, or a missing file opened for reading all give nullptr.
    EXPECT_EQ(zel::zelfopen(nullptr, L"rb"), nullptr);
    EXPECT_EQ(zel::zelfopen(name.c_str(), nullptr), nullptr);
    EXPECT_EQ(zel::zelfopen(name.c_str(), L"rb"), nullptr); // missing
    std::FILE* out = zel::zelfopen(name.c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(zel::zelfwrite("abc", 1, 3, out), 3u);
    EXPECT_EQ(zel::zelfclose(out), 0);
    std::FILE* in = zel::zelfopen(name.c_str(), L"rb");
    ASSERT_NE(in, nullptr);
    // The buffer is zero-filled, so after the 3 bytes read, buffer[3] stays NUL and EXPECT_STREQ
    // can compare it. The extra requested byte shows a short read returns the count actually read.
    char buffer[4] = {};
    EXPECT_EQ(zel::zelfread(buffer, 1, 4, in), 3u);
    EXPECT_STREQ(buffer, "abc");
    zel::zelfclose(in);
}

TEST(FileHelpers, Extensions) {
    // The extension is taken after the last dot and lowercased, so "a/b.C.PnG" gives "png". A name
    // with no dot, or one ending in a dot, gives "".
    EXPECT_EQ(zel::lower_extension(L"a/b.C.PnG"), L"png");
    EXPECT_EQ(zel::lower_extension(L"noext"), L"");
    EXPECT_EQ(zel::lower_extension(L"trailing."), L"");
    // The list is a sequence of NUL-terminated names, closed by the literal's own extra NUL. Only
    // whole names match: "jp" is a prefix of both entries and still fails, and "" fails too.
    EXPECT_TRUE(zel::extension_listed(L"jpg\0jpeg\0", L"jpeg"));
    EXPECT_FALSE(zel::extension_listed(L"jpg\0jpeg\0", L"jp"));
    EXPECT_FALSE(zel::extension_listed(L"jpg\0jpeg\0", L""));
}

} // namespace

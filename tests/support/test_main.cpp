// Test entry: every test process gets its own HOME (and XDG folders) in a fresh temporary folder, so no
// test reads or writes the real user's settings, log or temporary files.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir home("brevok-home");
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
    std::filesystem::create_directories(home.path() / "tmp");
    setenv("TMPDIR", (home.path() / "tmp").c_str(), 1);
    return RUN_ALL_TESTS();
}

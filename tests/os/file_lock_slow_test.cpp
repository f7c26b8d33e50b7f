// Locks on a file that someone else never lets go, at the waits the programs use, which the fast tests cover
// with short ones: an in-place commit gives up and leaves the file as it was, a reader of a saved file reads
// it without the lock, as before there was one.
#include "os/file_system.h"
#include "os/files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Fallback = os::ReplacementFile::Fallback;
using Staging = os::ReplacementFile::Staging;

TEST(FileLockNeverLetGo, CommitInPlaceGivesUpAndReadersReadWithoutIt) {
    testsupport::TempDir dir("lock held", testsupport::reachable_temp_base());
    const fs::path folder = dir / "Tëxtures ro";
    fs::create_directory(folder);
    const fs::path file = folder / "settings.xml";
    const std::string old = "<BrevokSetting><Enabled>0</Enabled></BrevokSetting>";
    testsupport::write_text(file, old);
    testsupport::give_to_unprivileged(dir.path());
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    EXPECT_TRUE(testsupport::run_unprivileged([&] {
        os::ReplacementFile out(file, Staging::automatic, Fallback::in_place);
        const std::string bytes = "<BrevokSetting/>";
        return out.in_place() &&
               ::write(out.descriptor(), bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
               !out.commit();
    }));
    EXPECT_EQ(testsupport::read_text(file), old);
    EXPECT_EQ(os::read_saved_file(file), old);
    ::close(holder);
}

} // namespace

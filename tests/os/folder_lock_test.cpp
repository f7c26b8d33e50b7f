#include "os/folder_lock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Waits up to `ms` for one byte on `fd`; true when it came.
bool read_byte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char c;
    return read(fd, &c, 1) == 1;
}

// A folder an unprivileged account can reach, with a second spelling of it through a symbolic link.
struct Folders {
    testsupport::TempDir dir{"folder lock", testsupport::reachable_temp_base()};
    fs::path tools = dir / "Tools ä";
    fs::path link = dir / "link to tools";
    Folders() {
        fs::create_directories(tools);
        fs::create_directory_symlink(tools, link);
        testsupport::give_to_unprivileged(dir.path());
    }
};

// Forks a process that locks `files` (as nobody when the test runs as root, with runtime and temporary
// folders of its own) once a byte arrives on `pipe_in` (-1: at once), and writes 'L' to `pipe_out` once it
// holds the lock; it then holds it until killed. It is forked before the test takes a lock itself: a
// forked copy of the test's descriptor would hold the test's lock too.
pid_t lock_in_other_process(const std::vector<fs::path>& files, int pipe_in, int pipe_out) {
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(3);
    setenv("XDG_RUNTIME_DIR", "/nonexistent/runtime", 1);
    setenv("TMPDIR", "/nonexistent/tmp", 1);
    char go;
    if (pipe_in >= 0 && read(pipe_in, &go, 1) != 1)
        _exit(3);
    os::FolderLock lock(files);
    if (!lock.held() || write(pipe_out, "L", 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

TEST(FolderLock, EveryProcessMeetsOnTheFolderHoweverItIsSpelled) {
    Folders f;
    for (const fs::path& other_spelling :
         {f.link / "PVRTexTool.exe", f.tools / "." / "x", f.dir / "link to tools" / ".." / "Tools ä" / "y"}) {
        SCOPED_TRACE(other_spelling);
        int to_parent[2], to_child[2];
        ASSERT_EQ(pipe(to_parent), 0);
        ASSERT_EQ(pipe(to_child), 0);
        const pid_t child = lock_in_other_process({other_spelling}, to_child[0], to_parent[1]);
        ASSERT_GE(child, 0);
        close(to_parent[1]);
        close(to_child[0]);
        auto held = std::make_unique<os::FolderLock>(std::vector<fs::path>{f.tools / "PVRTexTool.exe"});
        ASSERT_TRUE(held->held());
        ASSERT_EQ(write(to_child[1], "g", 1), 1);
        close(to_child[1]);
        EXPECT_FALSE(read_byte(to_parent[0], 300)) << "another user with other runtime folders got in";
        held.reset();
        EXPECT_TRUE(read_byte(to_parent[0], 20000)) << "not let in after release";
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(to_parent[0]);
    }
}

TEST(FolderLock, HolderKilledReleasesItAndOneFolderNamedTwiceIsLockedOnce) {
    Folders f;
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = lock_in_other_process({f.tools / "a", f.link / "b"}, -1, to_parent[1]);
    ASSERT_GE(child, 0);
    close(to_parent[1]);
    ASSERT_TRUE(read_byte(to_parent[0], 20000)) << "one folder under two spellings locked itself out";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(to_parent[0]);

    const std::vector<fs::path> both = {f.link / "PVRTexTool.exe", f.tools / "PVRTexTool_org.exe"};
    os::FolderLock lock(both);
    EXPECT_TRUE(lock.held());
}

// Whoever holds the folder for longer than the wait, the lock gives up: nothing is held, and busy() names
// the folder as it was spelled.
TEST(FolderLock, AHolderThatNeverLetsGoMakesItGiveUp) {
    Folders f;
    struct Case {
        const char* name;
        std::function<bool()> hold; // in a process of the other account; true once it holds
    } cases[] = {
        {"flock on the folder, as any reader may take it",
         [&] {
             const int fd = open(f.tools.c_str(), O_RDONLY | O_DIRECTORY);
             return fd >= 0 && flock(fd, LOCK_EX) == 0;
         }},
        {"another FolderLock",
         [&] {
             static std::optional<os::FolderLock> kept;
             kept.emplace(std::vector<fs::path>{f.tools / "PVRTexTool.exe"});
             return kept->held();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int to_parent[2];
        ASSERT_EQ(pipe(to_parent), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            if (!c.hold() || write(to_parent[1], "L", 1) != 1)
                _exit(3);
            for (;;)
                pause();
        }
        close(to_parent[1]);
        ASSERT_TRUE(read_byte(to_parent[0], 20000)) << "the other process never held the folder";
        const std::vector<fs::path> files = {f.link / "PVRTexTool.exe", f.tools / "PVRTexTool_org.exe"};
        os::FolderLock lock(files, std::chrono::milliseconds(200));
        EXPECT_FALSE(lock.held());
        ASSERT_TRUE(lock.busy());
        EXPECT_TRUE(*lock.busy() == f.link || *lock.busy() == f.tools) << *lock.busy();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(to_parent[0]);
        os::FolderLock after(files, std::chrono::milliseconds(0));
        EXPECT_TRUE(after.held()) << "not free once the holder has gone";
        EXPECT_FALSE(after.busy());
    }
}

// A folder that others may write and search but not read (root's, mode 0733) can be changed by them, but
// not opened for flock: they still hold it, and they and its owner wait for each other both ways.
TEST(FolderLock, AFolderOthersMayWriteButNotReadIsHeldByAllInTurn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder the unprivileged account may not read";
    Folders f;
    ASSERT_EQ(chown(f.tools.c_str(), 0, 0), 0);
    fs::permissions(f.tools, fs::perms(0733));
    const std::vector<fs::path> files = {f.tools / "PVRTexTool.exe", f.tools / "PVRTexTool_org.exe"};
    const auto held_by_other = [&](std::chrono::milliseconds wait) {
        return testsupport::run_unprivileged([&] {
            os::FolderLock lock(files, wait);
            return lock.held() && !lock.busy();
        });
    };
    const auto busy_for_other = [&] {
        return testsupport::run_unprivileged([&] {
            os::FolderLock lock(files, std::chrono::milliseconds(200));
            return !lock.held() && lock.busy() == f.tools;
        });
    };
    EXPECT_TRUE(held_by_other(std::chrono::milliseconds(0))) << "the folder is the other account's to change";
    {
        os::FolderLock owner(files);
        ASSERT_TRUE(owner.held());
        EXPECT_TRUE(busy_for_other()) << "got in while the owner held the folder";
    }
    EXPECT_TRUE(held_by_other(std::chrono::milliseconds(0)));

    // And the other way round: the other account holds it, the owner waits.
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = lock_in_other_process(files, -1, to_parent[1]);
    ASSERT_GE(child, 0);
    close(to_parent[1]);
    ASSERT_TRUE(read_byte(to_parent[0], 20000)) << "the other account could not hold the folder";
    {
        os::FolderLock owner(files, std::chrono::milliseconds(200));
        EXPECT_FALSE(owner.held()) << "got in while the other account held the folder";
        EXPECT_EQ(owner.busy(), f.tools);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(to_parent[0]);
    EXPECT_TRUE(os::FolderLock(files, std::chrono::milliseconds(0)).held());
}

TEST(FolderLock, FolderThatCannotBeOpenedIsNotHeld) {
    Folders f;
    const std::vector<fs::path> missing = {f.tools / "PVRTexTool.exe",
                                           f.dir / "missing" / "PVRTexTool_org.exe"};
    EXPECT_FALSE(os::FolderLock(missing).held());
    const std::vector<fs::path> not_a_folder = {f.tools / "PVRTexTool.exe" / "x"};
    testsupport::write_text(f.tools / "PVRTexTool.exe", "x");
    EXPECT_FALSE(os::FolderLock(not_a_folder).held());
    EXPECT_FALSE(os::FolderLock(not_a_folder).busy()) << "nobody holds what is not there";
}

} // namespace

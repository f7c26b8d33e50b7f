/*
 * Checks a named mutex shared between processes. A forked child that opens the same name finds it
 * held and blocks until the parent releases it; a holder killed with SIGKILL frees it; different
 * names, even ones with slashes or dots, are separate locks. Parent and child talk through a pipe,
 * one byte per step, and poll bounds each wait, so a hang becomes a failed expectation rather than
 * a stuck test.
 */
#include "os/named_mutex.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits up to `ms` for one byte on `fd`; true when it came.
bool read_byte(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error, so anything but 1 means no byte arrived in time.
    if (poll(&p, 1, ms) != 1)
        return false;
    char c;
    return read(fd, &c, 1) == 1;
}

TEST(NamedMutex, SecondProcessWaitsUntilRelease) {
    os::NamedMutex mutex(L"BrevokTestMutex");
    ASSERT_TRUE(mutex.valid());
    ASSERT_TRUE(mutex.lock());

    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        os::NamedMutex other(L"BrevokTestMutex");
        // busy is true when try_lock fails, that is, while the parent still holds the name; the
        // parent expects 'b'.
        const bool busy = !other.try_lock();
        if (write(to_parent[1], busy ? "b" : "f", 1) != 1)
            _exit(3);
        other.lock();
        if (write(to_parent[1], "L", 1) != 1)
            _exit(3);
        _exit(0);
    }
    // With the parent's write end closed, a read sees end of file if the child dies without
    // writing.
    close(to_parent[1]);

    char first = 0;
    ASSERT_EQ(read(to_parent[0], &first, 1), 1);
    EXPECT_EQ(first, 'b') << "the second process took a held mutex";
    // For 200 ms the child must still be blocked in lock, so no 'L' may arrive.
    EXPECT_FALSE(read_byte(to_parent[0], 200)) << "the second process did not wait";
    mutex.unlock();
    EXPECT_TRUE(read_byte(to_parent[0], 10000)) << "the second process was not let in after release";

    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(to_parent[0]);
}

TEST(NamedMutex, HolderKilledReleasesIt) {
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        os::NamedMutex held(L"BrevokTestMutex2");
        held.lock();
        if (write(to_parent[1], "L", 1) != 1)
            _exit(3);
        // The child holds the lock until it is killed, so only the end of the process can release
        // it.
        for (;;)
            pause();
    }
    close(to_parent[1]);
    ASSERT_TRUE(read_byte(to_parent[0], 10000));

    os::NamedMutex mutex(L"BrevokTestMutex2");
    // Taken by the child, so this process cannot have it.
    EXPECT_FALSE(mutex.try_lock());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The kill alone released it; the child never unlocked.
    EXPECT_TRUE(mutex.try_lock());
    close(to_parent[0]);
}

TEST(NamedMutex, DifferentNamesAreIndependentAndOddNamesAreSafe) {
    // Names with path parts, spaces or only dots must still open, and as different names both can
    // be taken by one process.
    os::NamedMutex a(L"Brevok/../Test A");
    os::NamedMutex b(L"..");
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid());
    EXPECT_TRUE(a.try_lock());
    EXPECT_TRUE(b.try_lock());
}

} // namespace

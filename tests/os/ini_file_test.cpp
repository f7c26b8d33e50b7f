#include "os/ini_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Forks a process that runs `body` (as nobody when asked and the test runs as root) once the gate opens (the
// test closes its writing end) and exits with the code it answers (3 when it raised or could not start).
pid_t fork_behind_gate(const int (&gate)[2], bool unprivileged, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child != 0)
        return child;
    close(gate[1]);
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(3);
    char c;
    if (read(gate[0], &c, 1) != 0)
        _exit(3);
    int code = 3;
    try {
        code = body();
    } catch (...) {
    }
    _exit(code);
}

// The exit code of a child process, -1 when it did not exit by itself.
int exit_code_of(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(IniFile, LookupFollowsTheProfileRules) {
    const std::string text = "; comment line\n"
                             "Agree=9\n" // before any section: belongs to none
                             "[Other]\n"
                             "Agree=5\n"
                             "  [ eula ]  \r\n" // case and blanks do not matter
                             "  AGREE  =  1  \r\n"
                             "Rev_ja=0x2143C1\n"
                             "Agree=2\n" // a second key of the name: the first counts
                             "[EULA]\n"
                             "Extra=first section only\n"
                             "[Empty]\n"
                             "NoEquals\n"
                             "Blank=\n";
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    } cases[] = {
        {"EULA", "Agree", "1"},
        {"eula", "rev_JA", "0x2143C1"},
        {"Other", "Agree", "5"},
        {"EULA", "Extra", std::nullopt},
        {"Missing", "Agree", std::nullopt},
        {"Empty", "NoEquals", std::nullopt},
        {"Empty", "Blank", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::ini_lookup(text, c.section, c.key), c.expected) << c.section << "/" << c.key;
    EXPECT_TRUE(os::ini_has_section(text, "empty"));
    EXPECT_FALSE(os::ini_has_section(text, "Agree"));
}

TEST(IniFile, UpdateKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"new file", "", "[EULA]\nAgree=1\n"},
        {"missing section appended", "[A]\nx=1", "[A]\nx=1\n[EULA]\nAgree=1\n"},
        {"key rewritten in place", "; keep\n[eula]\n agree = 0 \nRev_ja=5\n[B]\n",
         "; keep\n[eula]\nAgree=1\nRev_ja=5\n[B]\n"},
        {"new key after the section's last key", "[EULA]\nRev_ja=5\n\n[B]\ny=2\n",
         "[EULA]\nRev_ja=5\nAgree=1\n\n[B]\ny=2\n"},
        {"empty section", "[EULA]\n[B]\n", "[EULA]\nAgree=1\n[B]\n"},
        {"CR LF file keeps CR LF", "[A]\r\nx=1\r\n", "[A]\r\nx=1\r\n[EULA]\r\nAgree=1\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::ini_update(c.before, "EULA", "Agree", "1"), c.after) << c.name;
}

TEST(IniFile, WriteCreatesReplacesAndRespectsReadOnly) {
    testsupport::TempDir dir;
    const fs::path file = dir / "Agreement Info ä.dat";
    ASSERT_TRUE(os::ini_write(file, "EULA", "Agree", "1"));
    ASSERT_TRUE(os::ini_write(file, "EULA", "Rev_ja", "-1"));
    EXPECT_EQ(testsupport::read_text(file), "[EULA]\nAgree=1\nRev_ja=-1\n");
    EXPECT_EQ(os::ini_read(file, "EULA", "Rev_ja"), "-1");
    EXPECT_EQ(os::ini_read(dir / "missing", "EULA", "Agree"), std::nullopt);

    // Root passes every permission check, so only the missing write bits tell a read-only file or folder.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    EXPECT_FALSE(os::ini_write(file, "EULA", "Agree", "0"));
    EXPECT_EQ(os::ini_read(file, "EULA", "Agree"), "1");
    // A read-only folder takes no new file: a writable file in it is written in place, a missing one is not
    // made.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_TRUE(os::ini_write(file, "EULA", "Agree", "0"));
    EXPECT_FALSE(os::ini_write(dir / "new.ini", "EULA", "Agree", "1"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(testsupport::read_text(file), "[EULA]\nAgree=0\nRev_ja=-1\n");
    EXPECT_EQ(testsupport::count_entries(dir.path()), 1);
    EXPECT_FALSE(os::ini_write(dir / "no folder" / "x.ini", "EULA", "Agree", "1"));
}

// Two processes write different keys of one file, each many times. A write that saved text read before
// the other's save would take the other's key back to an older value, and the last one would be lost.
TEST(IniFile, WritersOfOneFileNeverUndoEachOther) {
    constexpr int kWrites = 500;
    struct Case {
        const char* name;
        mode_t folder_mode;
        bool second_unprivileged; // the second writer runs under another account
    } cases[] = {
        {"replaced (the folder takes new files)", 0755, false},
        {"in place (the folder takes no new file)", 0555, false},
        {"replaced, writers of two accounts", 0777, true},
        {"in place, writers of two accounts", 0555, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("ini writers", testsupport::reachable_temp_base());
        const fs::path file = dir / "Agreement Info.dat";
        testsupport::write_text(file, "; kept\r\n[EULA]\r\nAgree=0\r\n");
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.folder_mode), 0);

        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        // Only this writer changes its key, so the file holds what it wrote last until it writes again.
        // Exit code 1: a write failed; 2: another write took the key back (how often is told on stderr).
        const auto writer = [&](const char* key) {
            return [&file, key] {
                int undone = 0;
                for (int i = 1; i <= kWrites; ++i) {
                    if (i > 1 && os::ini_read(file, "EULA", key) != std::to_string(i - 1))
                        ++undone;
                    if (!os::ini_write(file, "EULA", key, std::to_string(i)))
                        return 1;
                }
                if (undone > 0)
                    std::fprintf(stderr, "%s: %d of %d writes undone\n", key, undone, kWrites);
                return undone > 0 ? 2 : 0;
            };
        };
        const pid_t first = fork_behind_gate(gate, false, writer("First"));
        const pid_t second = fork_behind_gate(gate, c.second_unprivileged, writer("Second"));
        close(gate[0]);
        close(gate[1]);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        EXPECT_EQ(exit_code_of(first), 0) << "writes of the first key failed or were undone";
        EXPECT_EQ(exit_code_of(second), 0) << "writes of the second key failed or were undone";

        const std::string last = std::to_string(kWrites);
        EXPECT_EQ(os::ini_read(file, "EULA", "First"), last);
        EXPECT_EQ(os::ini_read(file, "EULA", "Second"), last);
        EXPECT_EQ(os::ini_read(file, "EULA", "Agree"), "0");
        // Every other line and the file's line ends stay as they were.
        const std::string text = testsupport::read_text(file);
        const std::string head = "; kept\r\n[EULA]\r\nAgree=0\r\n";
        EXPECT_TRUE(text == head + "First=" + last + "\r\nSecond=" + last + "\r\n" ||
                    text == head + "Second=" + last + "\r\nFirst=" + last + "\r\n")
            << text;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        EXPECT_EQ(testsupport::count_entries(dir.path()), 1) << "a temporary file was left behind";
    }
}

// A write waits only so long for another process that holds the file's folder; then it leaves the file alone
// and fails. A file named through a link is held in the folder of the file the link names.
TEST(IniFile, AWriteGivesUpWhileAnotherProcessHoldsTheFolder) {
    testsupport::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    fs::create_directory(dir / "elsewhere");
    const fs::path file = data / "Agreement Info.dat";
    const std::string before = "[EULA]\nAgree=0\n";
    testsupport::write_text(file, before);
    fs::create_symlink(file, dir / "elsewhere" / "link.dat");

    for (const fs::path& name : {file, dir / "elsewhere" / "link.dat"}) {
        SCOPED_TRACE(name);
        int gate[2], to_parent[2];
        ASSERT_EQ(pipe(gate), 0);
        ASSERT_EQ(pipe(to_parent), 0);
        // Forked before this process holds anything, and held until the gate opens.
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(gate[1]);
            os::FolderLock lock(std::array{file});
            char c;
            if (!lock.held() || write(to_parent[1], "L", 1) != 1 || read(gate[0], &c, 1) != 0)
                _exit(3);
            _exit(0);
        }
        close(gate[0]);
        close(to_parent[1]);
        char c = 0;
        const bool held = read(to_parent[0], &c, 1) == 1;
        close(to_parent[0]);
        const bool gave_up =
            held && !os::ini_write(name, "EULA", "Agree", "1", std::chrono::milliseconds(50));
        const std::string after = testsupport::read_text(file);
        close(gate[1]);
        EXPECT_EQ(exit_code_of(holder), 0) << "the other process never held the folder";
        EXPECT_TRUE(gave_up);
        EXPECT_EQ(after, before);
        EXPECT_TRUE(fs::is_symlink(dir / "elsewhere" / "link.dat"));
    }
    // Once it has gone, the folder is free at once.
    EXPECT_TRUE(os::ini_write(file, "EULA", "Agree", "1", std::chrono::milliseconds(0)));
    EXPECT_EQ(testsupport::read_text(file), "[EULA]\nAgree=1\n");
}

} // namespace

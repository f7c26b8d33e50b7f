#include "os/files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes `text` through the replacement's own descriptor and commits it.
bool write_and_commit(os::ReplacementFile& file, const std::string& text) {
    return file.valid() && ::write(file.descriptor(), text.data(), text.size()) == ssize_t(text.size()) &&
           file.commit();
}

// With a umask that leaves the owner no write permission, a new file is read-only from its creation: only
// the descriptor that created it can write it. It ends with the mode an ordinary create gives; a replaced
// file keeps its own.
TEST_P(ReplacementFileTest, UmaskWithoutOwnerWriteStillWrites) {
    testsupport::TempDir dir("umask case", testsupport::reachable_temp_base());
    testsupport::write_text(dir / "old.pvr", "old");
    ASSERT_EQ(chmod((dir / "old.pvr").c_str(), 0640), 0);
    testsupport::give_to_unprivileged(dir.path());
    const Staging staging = GetParam();
    for (const mode_t mask : {0222, 0277}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        fs::remove(dir / "new.pvr");
        EXPECT_TRUE(testsupport::run_unprivileged(
            [&] {
                os::ReplacementFile fresh(dir / "new.pvr", staging);
                os::ReplacementFile replacing(dir / "old.pvr", staging);
                std::FILE* stream = replacing.open_stream();
                const bool streamed =
                    stream && std::fputs("through a stream", stream) >= 0 && std::fclose(stream) == 0;
                return write_and_commit(fresh, "new") && streamed && replacing.commit();
            },
            mask));
        EXPECT_EQ(testsupport::read_text(dir / "new.pvr"), "new");
        EXPECT_EQ(mode_of(dir / "new.pvr"), 0666 & ~mask);
        EXPECT_EQ(testsupport::read_text(dir / "old.pvr"), "through a stream");
        EXPECT_EQ(mode_of(dir / "old.pvr"), 0640u);
        EXPECT_EQ(testsupport::count_entries(dir.path()), 2);
    }
}

// A link is written through as an open would follow it: the file it names is created or replaced, and the
// link itself stays a link.
TEST_P(ReplacementFileTest, LinksAreWrittenThrough) {
    testsupport::TempDir dir("links ä");
    fs::create_directory(dir / "textures");
    testsupport::write_text(dir / "textures" / "kept.pvr", "old");
    struct Case {
        const char* what;
        std::vector<std::pair<fs::path, fs::path>> links; // link, what it names
        fs::path written;                                 // the file that must hold the new bytes
    } cases[] = {
        {"dangling, relative", {{dir / "a.pvr", "textures/made.pvr"}}, dir / "textures" / "made.pvr"},
        {"dangling, a chain of two",
         {{dir / "b.pvr", dir / "c.pvr"}, {dir / "c.pvr", "textures/chained.pvr"}},
         dir / "textures" / "chained.pvr"},
        {"to an existing file", {{dir / "d.pvr", "textures/kept.pvr"}}, dir / "textures" / "kept.pvr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [link, named] : c.links)
            fs::create_symlink(named, link);
        os::ReplacementFile file(c.links.front().first, GetParam());
        EXPECT_EQ(file.target(), c.written);
        ASSERT_TRUE(write_and_commit(file, c.what));
        for (const auto& [link, named] : c.links)
            EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(testsupport::read_text(c.written), c.what);
    }
    EXPECT_EQ(testsupport::count_entries(dir / "textures"), 3) << "no temporary file left";

    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
    EXPECT_FALSE(os::ReplacementFile(dir / "loop1", GetParam()).valid());
}

// Asked to, a link is replaced itself: the new file stands at the link's name, and what the link named,
// present or not, is never touched (a link that is the only name of a file to keep elsewhere).
TEST_P(ReplacementFileTest, LinksReplacedThemselvesWhenAsked) {
    testsupport::TempDir dir("links ä");
    testsupport::write_text(dir / "kept.exe", "kept");
    fs::create_symlink("kept.exe", dir / "to kept.exe");
    fs::create_symlink("missing.exe", dir / "dangling.exe");
    fs::create_symlink("loop.exe", dir / "loop.exe");
    for (const char* name : {"to kept.exe", "dangling.exe", "loop.exe"}) {
        SCOPED_TRACE(name);
        os::ReplacementFile file(dir / name, GetParam(), os::ReplacementFile::Fallback::none,
                                 os::ReplacementFile::Links::replace);
        EXPECT_EQ(file.target(), dir / name);
        ASSERT_TRUE(write_and_commit(file, name));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
        EXPECT_EQ(testsupport::read_text(dir / name), name);
    }
    EXPECT_EQ(testsupport::read_text(dir / "kept.exe"), "kept");
    EXPECT_FALSE(fs::exists(dir / "missing.exe"));
    EXPECT_EQ(testsupport::count_entries(dir.path()), 4) << "no temporary file left";
}

// A folder that takes no new file: without the fallback nothing can be written; with it the existing file
// is written in place, keeps its bytes until it is written, and ends where the new content ends.
TEST_P(ReplacementFileTest, InPlaceWhereTheFolderTakesNoNewFile) {
    testsupport::TempDir dir("ro folder", testsupport::reachable_temp_base());
    const fs::path folder = dir / "Temp";
    fs::create_directory(folder);
    testsupport::write_text(folder / "out.pvr", "a longer old texture");
    testsupport::give_to_unprivileged(dir.path());
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const Staging staging = GetParam();
    EXPECT_TRUE(testsupport::run_unprivileged([&] {
        using Fallback = os::ReplacementFile::Fallback;
        if (os::ReplacementFile(folder / "out.pvr", staging).valid() ||
            os::ReplacementFile(folder / "new.pvr", staging, Fallback::in_place).valid())
            return false; // nothing replaces, nothing is created
        bool intact = false;
        {
            os::ReplacementFile abandoned(folder / "out.pvr", staging, Fallback::in_place);
            intact = abandoned.valid() && abandoned.in_place();
        }
        intact = intact && testsupport::read_text(folder / "out.pvr") == "a longer old texture";
        os::ReplacementFile file(folder / "out.pvr", staging, Fallback::in_place);
        return intact && write_and_commit(file, "new");
    }));
    EXPECT_EQ(testsupport::read_text(folder / "out.pvr"), "new");
    EXPECT_EQ(testsupport::count_entries(folder), 1);
}

// A watchdog ends the process instead of a hang when an open blocks.
class Watchdog {
public:
    Watchdog() { alarm(30); }
    ~Watchdog() { alarm(0); }
};

// A pipe or device has no file to replace: in place, a pipe without a reader is refused at once, one with
// a reader is written, and a device is written.
TEST(ReplacementFile, PipesAndDevicesInPlaceNeverBlock) {
    using Fallback = os::ReplacementFile::Fallback;
    testsupport::TempDir dir;
    const fs::path fifo = dir / "out.pvr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link.pvr");
    const Watchdog watchdog;
    EXPECT_FALSE(os::ReplacementFile(fifo, Staging::automatic, Fallback::in_place).valid());
    EXPECT_FALSE(os::ReplacementFile(dir / "link.pvr", Staging::automatic, Fallback::in_place).valid());

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        os::ReplacementFile file(dir / "link.pvr", Staging::automatic, Fallback::in_place);
        ASSERT_TRUE(file.in_place());
        EXPECT_TRUE(write_and_commit(file, "texture"));
    }
    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "texture");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo)) << "the pipe stays";

    os::ReplacementFile device("/dev/null", Staging::automatic, Fallback::in_place);
    EXPECT_TRUE(write_and_commit(device, "texture"));
    EXPECT_FALSE(os::ReplacementFile(dir.path(), Staging::automatic, Fallback::in_place).valid())
        << "a folder";
}

} // namespace

namespace {

namespace fs = std::filesystem;
using Fallback = os::ReplacementFile::Fallback;

// An old file that differs from every new content below in its first byte and its length.
std::string old_content(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Writes `size` bytes through the replacement's descriptor, or through a stream when `stream` is set, then
// runs `before_commit` and commits; false as soon as a step fails.
bool write_in_place(
    os::ReplacementFile& file, std::size_t size, bool stream,
    const std::function<bool()>& before_commit = [] { return true; }) {
    const std::string bytes(size, 'N');
    if (!file.valid())
        return false;
    if (stream) {
        std::FILE* out = file.open_stream();
        if (!out)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, size, out) == size;
        const bool closed = std::fclose(out) == 0;
        return written && closed && before_commit() && file.commit();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file.descriptor(), bytes.data() + done, size - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return before_commit() && file.commit();
}

// A folder the unprivileged account cannot write, holding its writable file "out.pvr" with `old` bytes.
fs::path read_only_folder_with(const testsupport::TempDir& dir, const std::string& old) {
    const fs::path folder = dir / "Tëxtures ro";
    fs::create_directory(folder);
    testsupport::write_text(folder / "out.pvr", old);
    testsupport::give_to_unprivileged(dir.path());
    EXPECT_EQ(chmod(folder.c_str(), 0555), 0);
    return folder;
}

// The file-size limit (as `ulimit -f` sets it, with SIGXFSZ ignored as the programs do) refuses a new
// content in place before a byte of the old file changes; a content within it still replaces the old one.
// A limit lowered between writing and commit() shows the last line of defence: the reservation refuses a
// file that would grow past it, and the part of a longer old file that was overwritten before the limit
// stopped the writing is put back.
TEST(ReplacementFileInPlace, FileSizeLimitLeavesTheOldBytes) {
    constexpr std::size_t kLimit = 2048;
    struct Case {
        const char* what;
        std::size_t old_size;
        std::size_t new_size;
        bool stream;
        bool limited_at_commit; // else from the start
        bool written;
    } cases[] = {
        {"past the limit, through the descriptor", 3000, 5000, false, false, false},
        {"past the limit, through a stream", 100, 40000, true, false, false},
        {"past the limit, an old file past it too", 9000, 4096, false, false, false},
        {"at the limit", 5000, kLimit, true, false, true},
        {"limit lowered before commit, a shorter old file", 100, 5000, false, true, false},
        {"limit lowered before commit, a longer old file", 9000, 5000, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("in place limit", testsupport::reachable_temp_base());
        const std::string old = old_content(c.old_size);
        const fs::path folder = read_only_folder_with(dir, old);
        EXPECT_TRUE(testsupport::run_unprivileged([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const auto limit = [] {
                const rlimit limit{kLimit, kLimit};
                return setrlimit(RLIMIT_FSIZE, &limit) == 0;
            };
            if (!c.limited_at_commit && !limit())
                return false;
            os::ReplacementFile file(folder / "out.pvr", Staging::automatic, Fallback::in_place);
            const bool written = c.limited_at_commit ? write_in_place(file, c.new_size, c.stream, limit)
                                                     : write_in_place(file, c.new_size, c.stream);
            return file.in_place() && written == c.written;
        }));
        EXPECT_EQ(testsupport::read_text(folder / "out.pvr"), c.written ? std::string(c.new_size, 'N') : old);
        EXPECT_EQ(testsupport::count_entries(folder), 1);
    }
}

// A full file system refuses a new content that needs more room than the old file holds, with the old
// bytes kept; one that fits in the old file's room is still written.
TEST(ReplacementFileInPlace, FullFileSystemLeavesTheOldBytes) {
    testsupport::TempDir dir("in place full", testsupport::reachable_temp_base());
    const fs::path folder = dir / "Fülle Platte";
    fs::create_directory(folder);
    const testsupport::SmallFileSystem disk(folder, 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    struct Case {
        const char* what;
        std::size_t new_size;
        bool stream;
        bool written;
    } cases[] = {
        {"larger than the old file's room", 20000, false, false},
        {"larger, through a stream", 9000, true, false},
        {"within the old file's room", 3000, false, true},
    };
    const std::string old = old_content(2500); // one page of the file system
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        fs::remove(folder / "filler");
        testsupport::write_text(folder / "out.pvr", old);
        ASSERT_TRUE(disk.fill());
        testsupport::give_to_unprivileged(dir.path());
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        EXPECT_TRUE(testsupport::run_unprivileged([&] {
            os::ReplacementFile file(folder / "out.pvr", Staging::automatic, Fallback::in_place);
            return file.in_place() && write_in_place(file, c.new_size, c.stream) == c.written;
        }));
        EXPECT_EQ(testsupport::read_text(folder / "out.pvr"), c.written ? std::string(c.new_size, 'N') : old);
        EXPECT_EQ(testsupport::count_entries(folder), 2) << "the file and the filler";
    }
}

// Bytes of the file at `at`, as many as `size`; fewer at its end.
std::string bytes_at(const fs::path& file, off_t at, std::size_t size) {
    std::string bytes(size, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), size, at);
    if (fd >= 0)
        ::close(fd);
    bytes.resize(n < 0 ? 0 : std::size_t(n));
    return bytes;
}

// What an in-place write keeps aside to put back is what its new content overwrites, not the old file: a
// sparse old file larger than any address space is written over like a small one. When the write fails
// halfway (a file-size limit lowered before commit), the overwritten head comes back and the tail was never
// touched.
TEST(ReplacementFileInPlace, KeepsAsideOnlyWhatTheNewContentOverwrites) {
    testsupport::TempDir dir("in place huge", testsupport::reachable_temp_base());
    const fs::path folder = dir / "Ünermesslich";
    fs::create_directory(folder);
    // A file system of its own, where a file may be as large as the kernel allows.
    const testsupport::SmallFileSystem disk(folder, 1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    constexpr off_t kHuge = off_t(1) << 50;
    constexpr std::size_t kNewSize = 5000;
    const std::string head = old_content(9000);
    const std::string tail = "the old file's last bytes";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the write fails halfway" : "written over");
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        const fs::path file = folder / "out.pvr";
        testsupport::write_text(file, head);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), kHuge - off_t(tail.size())),
                      ssize_t(tail.size()));
            ::close(fd);
        }
        testsupport::give_to_unprivileged(dir.path());
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        EXPECT_TRUE(testsupport::run_unprivileged([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const auto limit = [&] {
                const rlimit limit{2048, 2048};
                return !fails || setrlimit(RLIMIT_FSIZE, &limit) == 0;
            };
            os::ReplacementFile out(file, Staging::automatic, Fallback::in_place);
            return out.in_place() && write_in_place(out, kNewSize, false, limit) == !fails;
        }));
        if (fails) {
            EXPECT_EQ(fs::file_size(file), std::uintmax_t(kHuge));
            EXPECT_EQ(bytes_at(file, 0, head.size()), head);
            EXPECT_EQ(bytes_at(file, kHuge - off_t(tail.size()), tail.size()), tail);
        } else {
            EXPECT_EQ(bytes_at(file, 0, kNewSize + 1), std::string(kNewSize, 'N'));
        }
        EXPECT_EQ(testsupport::count_entries(folder), 1);
    }
}

// A commit in place holds the file's lock throughout: while another in-place write or a reader of saved
// files holds it, the commit waits, and the file changes only once they let go.
TEST(ReplacementFileInPlace, CommitWaitsWhileOthersHoldTheFileLock) {
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "another write in place" : "a reader");
        testsupport::TempDir dir("in place lock", testsupport::reachable_temp_base());
        const std::string old = old_content(3000);
        const fs::path folder = read_only_folder_with(dir, old);
        const fs::path file = folder / "out.pvr";
        const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, exclusive ? LOCK_EX : LOCK_SH), 0);
        int committing[2];
        ASSERT_EQ(::pipe2(committing, O_CLOEXEC), 0);
        // Once the writer is about to commit, the holder looks at the file for a while, then lets go.
        bool changed_while_held = false;
        std::thread holding([&] {
            char byte = 0;
            if (::read(committing[0], &byte, 1) == 1) {
                for (int i = 0; i < 50 && !changed_while_held; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    changed_while_held = testsupport::read_text(file) != old;
                }
            }
            ::flock(holder, LOCK_UN);
        });
        const bool committed = testsupport::run_unprivileged([&] {
            os::ReplacementFile out(file, Staging::automatic, Fallback::in_place);
            return out.in_place() &&
                   write_in_place(out, 5000, false, [&] { return ::write(committing[1], "c", 1) == 1; });
        });
        ::close(committing[1]);
        holding.join();
        ::close(committing[0]);
        ::close(holder);
        EXPECT_TRUE(committed);
        EXPECT_FALSE(changed_while_held) << "the file changed while someone else held its lock";
        EXPECT_EQ(testsupport::read_text(file), std::string(5000, 'N'));
    }
}

// A lock held by someone else is waited for, but no longer than asked; shared locks do not keep each other
// out, and a lock let go during the wait is taken.
TEST(FileLock, WaitsForOtherHoldersWithABound) {
    using Mode = os::FileLock::Mode;
    struct Case {
        const char* what;
        Mode held;
        Mode wanted;
        bool let_go; // the holder lets go during the wait
        bool taken;
    } cases[] = {
        {"shared beside shared", Mode::shared, Mode::shared, false, true},
        {"exclusive beside shared", Mode::shared, Mode::exclusive, false, false},
        {"shared beside exclusive", Mode::exclusive, Mode::shared, false, false},
        {"exclusive beside exclusive", Mode::exclusive, Mode::exclusive, false, false},
        {"exclusive, let go during the wait", Mode::exclusive, Mode::exclusive, true, true},
        {"shared, let go during the wait", Mode::exclusive, Mode::shared, true, true},
    };
    testsupport::TempDir dir("file lock ä");
    const fs::path file = dir / "settings.xml";
    testsupport::write_text(file, "<BrevokSetting/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int waiter = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_GE(waiter, 0);
        ASSERT_EQ(::flock(holder, c.held == Mode::exclusive ? LOCK_EX : LOCK_SH), 0);
        std::thread letting_go([&] {
            if (c.let_go) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::flock(holder, LOCK_UN);
            }
        });
        {
            const os::FileLock lock(waiter, c.wanted,
                                    c.let_go ? std::chrono::milliseconds(60000)
                                             : std::chrono::milliseconds(100));
            EXPECT_EQ(lock.held(), c.taken);
            EXPECT_EQ(lock.busy(), !c.taken);
        }
        letting_go.join();
        ::flock(holder, LOCK_UN);
        EXPECT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << "the lock was let go with its holder";
        ::close(holder);
        ::close(waiter);
    }
}

// As an ordinary open for writing, the in-place fallback never replaces an existing file the caller may not
// write, directly or through a link, in a folder it may write; without the fallback such a file is
// replaced (the installation engine relies on that). A file without any write bit is refused to root too.
TEST(ReplacementFileInPlace, FilesTheCallerMayNotWriteAreNeverReplaced) {
    testsupport::TempDir dir("write-protected", testsupport::reachable_temp_base());
    testsupport::write_text(dir / "read only.pvr", "kept");
    testsupport::write_text(dir / "root's.pvr", "kept");
    fs::create_symlink("read only.pvr", dir / "link.pvr");
    testsupport::give_to_unprivileged(dir.path());
    ASSERT_EQ(chmod((dir / "read only.pvr").c_str(), 0444), 0);
    ASSERT_EQ(lchown((dir / "root's.pvr").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((dir / "root's.pvr").c_str(), 0644), 0);
    const auto refused = [&](const char* name) {
        os::ReplacementFile file(dir / name, Staging::automatic, Fallback::in_place);
        return !file.valid() && !write_and_commit(file, "new");
    };
    if (geteuid() == 0) {
        EXPECT_TRUE(refused("read only.pvr")) << "no write bit: read-only for root too";
        os::ReplacementFile others(dir / "root's.pvr", Staging::automatic, Fallback::in_place);
        EXPECT_TRUE(write_and_commit(others, "kept")) << "root may write a file with a write bit";
    }
    EXPECT_TRUE(testsupport::run_unprivileged([&] {
        os::ReplacementFile plain(dir / "read only.pvr");
        return refused("read only.pvr") && refused("link.pvr") && refused("root's.pvr") && plain.valid() &&
               !plain.in_place();
    }));
    EXPECT_EQ(testsupport::read_text(dir / "read only.pvr"), "kept");
    EXPECT_EQ(testsupport::read_text(dir / "root's.pvr"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / "link.pvr"));
    EXPECT_EQ(testsupport::count_entries(dir.path()), 3) << "no file left beside them";
}

} // namespace

namespace {

// Starts the program at `path` and waits for it: its exit code, or minus the error that kept it from
// starting (-ETXTBSY while something writes it).
int start_and_wait(const fs::path& path) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp))
        return -error;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -ECHILD;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program put in place can be started at once, while its ReplacementFile still lives: the commit leaves
// no descriptor that writes it, on every road a new file takes to its name.
TEST(ReplacementFile, CommittedProgramsStartAtOnce) {
    const std::string program = "#!/bin/sh\nexit 7\n";
    struct Case {
        const char* road;
        Staging staging;
        bool earlier;   // a program stands at the target already
        bool read_only; // in a folder that takes no new file: written in place
    } cases[] = {
        {"unnamed file linked in", Staging::automatic, false, false},
        {"unnamed file linked beside and renamed over", Staging::automatic, true, false},
        {"named file renamed into place", Staging::named_file, false, false},
        {"named file renamed over", Staging::named_file, true, false},
        {"written in place", Staging::automatic, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        testsupport::TempDir dir("startable");
        const fs::path target = dir / "PVRTexTool.exe";
        if (c.earlier) {
            testsupport::write_text(target, "#!/bin/sh\nexit 1\n");
            fs::permissions(target, fs::perms(0755));
        }
        if (c.read_only)
            fs::permissions(dir.path(), fs::perms(0555));
        os::ReplacementFile file(target, c.staging, Fallback::in_place, os::ReplacementFile::Links::follow,
                                 fs::perms(0755));
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(file.in_place(), c.read_only);
        ASSERT_TRUE(write_and_commit(file, program));
        EXPECT_EQ(file.descriptor(), -1) << "nothing to write with after the commit";
        EXPECT_EQ(testsupport::writers_in_this_process(target), 0);
        EXPECT_EQ(start_and_wait(target), 7) << "-" << ETXTBSY << " is ETXTBSY";
        EXPECT_EQ(testsupport::read_text(target), program);
        fs::permissions(dir.path(), fs::perms(0755));
    }
}

} // namespace

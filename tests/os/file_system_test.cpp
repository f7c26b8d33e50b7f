/*
 * Exercises the os file-system layer: open_read for regular files only, read_saved_file under a
 * save's lock and the reason it reports when it gives no content, replacement files that appear
 * only on commit, and can_replace. In one test ScopedFileSystem installs FailingReads for its
 * scope, so short reads and memory failures can be forced into read_saved_file. Tests that need
 * another account or a umask run their part through run_unprivileged in a temporary folder given
 * to that account.
 */
#include "failing_reads.h"
#include "os/file_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A folder fails with ec set, and a missing file gives no_such_file_or_directory. A FIFO has to be
// refused without opening it for reading, since that open waits until a writer appears.
TEST(FileSystem, OpenReadTakesRegularFilesOnlyAndNeverBlocks) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "file ä", "12345");
    std::error_code ec;
    auto file = os::file_system().open_read(dir / "file ä", ec);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    char buffer[8];
    // The buffer is larger than the file, so read returns the 5 bytes actually read rather than
    // the size asked for.
    EXPECT_EQ(file->read(buffer, sizeof buffer), 5u);

    EXPECT_FALSE(os::file_system().open_read(dir.path(), ec));
    EXPECT_TRUE(ec);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(os::file_system().open_read(dir / "pipe", ec)) << "a pipe without a writer must not block";
    EXPECT_FALSE(os::file_system().open_read(dir / "missing", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// A saved file is read whole while a save in place holds its lock: the reader waits for the save to end.
// A lock held for longer than the wait is no save's: the file is then read without it, as before, instead of
// holding the reader for ever.
TEST(FileSystem, SavedFilesAreReadWholeWhileASaveInPlaceHoldsThem) {
    using namespace std::chrono_literals;
    testsupport::TempDir dir("saved ä");
    const fs::path file = dir / "settings.xml";
    // The old text is over 3000 bytes longer than the new one, so the torn content (new bytes
    // followed by the old tail) differs from both.
    const std::string old_text =
        "<BrevokSetting><UnityPath>/opt/" + std::string(3000, 'u') + "</UnityPath></BrevokSetting>";
    const std::string new_text = "<BrevokSetting><UnityPath>/opt</UnityPath></BrevokSetting>";
    // With let_go the reader's 60 s wait outlasts the lock and it must see the finished save.
    // Without it, the 100 ms wait ends first and the file is read as it stands, torn.
    for (const bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "the save ends" : "the lock is held for ever");
        testsupport::write_text(file, old_text);
        // A save in place halfway: the new bytes are written, the old ones beyond them not cut yet.
        const int saver = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(saver, 0);
        // The exclusive flock comes before the write, as a save in place would take it, and pwrite
        // at offset 0 does not truncate.
        ASSERT_EQ(::flock(saver, LOCK_EX), 0);
        ASSERT_EQ(::pwrite(saver, new_text.data(), new_text.size(), 0), ssize_t(new_text.size()));
        const std::string torn = new_text + old_text.substr(new_text.size());
        std::optional<std::string> read;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            read = os::read_saved_file(file, let_go ? 60s : 100ms);
            done = true;
        });
        if (let_go) {
            // Gives the reader up to 30 × 10 ms = 300 ms to return early; a reader that honours
            // the lock is still blocked afterwards.
            for (int i = 0; i < 30 && !done; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(done) << "read while the save held the file";
            // Truncation comes before unlocking so that the reader, once let in, sees only the
            // finished save.
            EXPECT_EQ(::ftruncate(saver, off_t(new_text.size())), 0);
            ::flock(saver, LOCK_UN);
        }
        reader.join();
        ::close(saver);
        // In the held-forever run the reader returns only after its 100 ms and sees the torn
        // bytes.
        EXPECT_EQ(read, let_go ? new_text : torn);
    }
    EXPECT_FALSE(os::read_saved_file(dir.path())) << "a folder";
    EXPECT_FALSE(os::read_saved_file(dir / "missing"));
}

// Why a saved file gave no content: its callers read a file that is there but could not be read whole
// otherwise than one that is not there at all.
TEST(FileSystem, ReadSavedFileSaysWhyThereIsNoContent) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "saved", "12345");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    using Fault = testsupport::FailingReads::Fault;
    testsupport::FailingReads failing;
    // The seam lasts until the end of the test, so every read_saved_file call below goes through
    // failing.
    const os::ScopedFileSystem seam(failing);
    struct Case {
        const char* what;
        fs::path path;
        Fault fault;
        std::errc why;
    } cases[] = {
        {"missing", dir / "missing", Fault::none, std::errc::no_such_file_or_directory},
        {"in a missing folder", dir / "missing" / "saved", Fault::none, std::errc::no_such_file_or_directory},
        {"below a file", dir / "saved" / "x", Fault::none, std::errc::not_a_directory},
        {"a folder", dir.path(), Fault::none, std::errc::invalid_argument},
        {"a pipe", dir / "pipe", Fault::none, std::errc::invalid_argument},
        {"a read that falls short", dir / "saved", Fault::short_read, std::errc::io_error},
        {"no memory", dir / "saved", Fault::no_memory, std::errc::not_enough_memory},
    };
    for (const Case& c : cases) {
        // Path-based failures use Fault::none, so the reason comes from the path itself; the last
        // two cases read an existing file and fail only through the injected fault.
        failing.fault = c.fault;
        std::error_code why;
        EXPECT_FALSE(os::read_saved_file(c.path, why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
    failing.fault = Fault::none;
    // The error is preset to io_error so that the test shows a successful read clears it.
    std::error_code why = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(os::read_saved_file(dir / "saved", why), "12345");
    EXPECT_FALSE(why);
}

TEST(FileSystem, ReplacementAppearsOnlyOnCommitWithTheGivenPermissions) {
    testsupport::TempDir dir;
    const fs::path target = dir / "PVRTexTool.exe";
    std::error_code ec;
    {
        // The first replacement is written and closed but never committed; leaving the scope has
        // to remove its temporary file.
        auto pending = os::file_system().create_replacement(target, fs::perms(0755),
                                                            os::ReplacementFile::Links::follow, ec);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write("abc", 3));
        ASSERT_TRUE(pending->close());
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "dropped without commit: no file, no temporary file";

    auto pending =
        os::file_system().create_replacement(target, fs::perms(0755), os::ReplacementFile::Links::follow, ec);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write("abc", 3));
    ASSERT_TRUE(pending->commit());
    EXPECT_EQ(testsupport::read_text(target), "abc");
    // The mode asked for is applied exactly, 0755, not reduced by the process umask.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    // A target in a missing folder cannot be staged, so no replacement object is returned.
    EXPECT_FALSE(os::file_system().create_replacement(dir / "no folder" / "x", std::nullopt,
                                                      os::ReplacementFile::Links::follow, ec));
}

// Under a umask that leaves the owner no write permission the new file is still written (through the
// descriptor that created it) and gets the mode an ordinary create gives, or the one asked for.
TEST(FileSystem, ReplacementUnderAUmaskWithoutOwnerWrite) {
    testsupport::TempDir dir("umask", testsupport::reachable_temp_base());
    testsupport::give_to_unprivileged(dir.path());
    // The third argument, 0222, is the umask the unprivileged run uses, so owner write is masked
    // out.
    EXPECT_TRUE(testsupport::run_unprivileged(
        [&] {
            std::error_code ec;
            auto plain = os::file_system().create_replacement(dir / "registry.ini", std::nullopt,
                                                              os::ReplacementFile::Links::follow, ec);
            auto tool = os::file_system().create_replacement(dir / "PVRTexTool.exe", fs::perms(0755),
                                                             os::ReplacementFile::Links::replace, ec);
            return plain && plain->write("a", 1) && plain->commit() && tool && tool->write("b", 1) &&
                   tool->commit();
        },
        0222));
    EXPECT_EQ(testsupport::read_text(dir / "registry.ini"), "a");
    // With no mode asked for, the file gets what an ordinary create gives: 0666 masked by 0222 is
    // 0444.
    EXPECT_EQ(fs::status(dir / "registry.ini").permissions(), fs::perms(0444));
    // A mode asked for, 0755, is kept in full, with owner write despite the umask.
    EXPECT_EQ(fs::status(dir / "PVRTexTool.exe").permissions(), fs::perms(0755));
}

// A file can be replaced when it is writable, or when it is missing and its folder is writable. A
// missing folder, a folder as the target and an empty path all give false.
TEST(FileSystem, CanReplaceTreatsMissingWriteBitsAsReadOnly) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "settings.xml", "x");
    fs::create_directories(dir / "ro folder");
    fs::create_directories(dir / "sub");
    testsupport::write_text(dir / "ro file", "x");
    ASSERT_EQ(chmod((dir / "ro folder").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir / "ro file").c_str(), 0444), 0);
    struct Case {
        fs::path target;
        bool expected;
    } cases[] = {
        {dir / "settings.xml", true},
        {dir / "new file", true},
        {dir / "ro file", false},
        {dir / "ro folder" / "new file", false},
        {dir / "missing" / "new file", false},
        {dir / "sub", false}, // a folder is not replaced by a file
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::can_replace(c.target), c.expected) << c.target;
    // Gives the folder back its write bit, without which the entries inside it could not be
    // removed afterwards.
    chmod((dir / "ro folder").c_str(), 0755);
}

} // namespace

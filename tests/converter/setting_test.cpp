/*
 * Tests the `BrevokSetting` store against real files in a temporary folder. Reading must fall back
 * to defaults for a missing, malformed or foreign document, parse integers strictly, and never
 * rewrite the file. Setting must move the element to the end, escape text and save at once by
 * replacing the file, without leaving temporaries. Some tests swap the file-system layer through
 * `os::ScopedFileSystem` to inject read faults. Others race a save against readers from a forked
 * process, a thread, an unprivileged run or a read-only folder.
 */
#include "brevok/setting.h"
#include "failing_reads.h"
#include "os/file_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SettingTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Members initialize in declaration order, so `dir` exists before `file` and `wfile` are
    // derived from it.
    fs::path file = dir / "settings.xml";
    std::wstring wfile = file.wstring();

    void write(const std::string& xml) { testsupport::write_text(file, xml); }
};

// The store lives in an inner scope, so anything done when it is destroyed has happened before the
// existence check.
TEST_F(SettingTest, MissingFileGivesDefaultsAndCreatesNothing) {
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Enabled", 1), 1);
        EXPECT_EQ(s.GetInteger(L"LimitImageSize", 1024), 1024);
        EXPECT_EQ(s.GetString(L"UnityPath", L"none"), L"none");
    }
    EXPECT_FALSE(fs::exists(file));
}

// A file that is there but cannot be read whole leaves the user's values unknown: the store says so, while
// no file, a malformed one or something other than a file there reads as the defaults.
TEST_F(SettingTest, AFileThatCannotBeReadWholeIsToldApartFromAMissingOne) {
    using Fault = testsupport::FailingReads::Fault;
    testsupport::FailingReads reads;
    // While `seam` lives, the store's reads go through `reads`, whose `fault` each case sets.
    const os::ScopedFileSystem seam(reads);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Fault fault;
        bool readable;
    } cases[] = {
        {"a whole file", [&] { write("<BrevokSetting><Enabled>0</Enabled></BrevokSetting>"); }, Fault::none,
         true},
        {"no file", [&] { fs::remove(file); }, Fault::none, true},
        {"a malformed file", [&] { write("<BrevokSetting><Enabled>0</Enab"); }, Fault::none, true},
        {"a folder", [&] { fs::remove(file), fs::create_directory(file); }, Fault::none, true},
        {"memory short while reading", [&] { fs::remove_all(file), write("<BrevokSetting/>"); },
         Fault::no_memory, false},
        {"a read that falls short", [&] { write("<BrevokSetting/>"); }, Fault::short_read, false},
    };
    for (const Case& c : cases) {
        c.arrange();
        // The fault is active only while the constructor reads and is cleared before the checks.
        reads.fault = c.fault;
        BrevokSetting s(wfile);
        reads.fault = Fault::none;
        EXPECT_EQ(s.Readable(), c.readable) << c.what;
        // A store that could not read the file still answers with the caller's defaults.
        if (!c.readable) {
            EXPECT_EQ(s.GetInteger(L"Enabled", 1), 1) << c.what;
        }
    }
}

// Only an optional sign followed by decimal digits that fit in `int` is accepted; spaces, a
// fraction, hex, an empty text, a lone sign or overflow give the default 1024. The minimum is
// written as `-2147483647 - 1` because 2147483648 does not fit in `int`.
TEST_F(SettingTest, IntegersAreStrict) {
    struct Case {
        const char* text;
        int expected; // default is 1024
    } cases[] = {
        {"-5", -5},           {"+7", 7},           {"0", 0},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", 1024}, {"-2147483649", 1024}, {"99999999999999999999", 1024},
        {" 0 ", 1024},        {"12a", 1024},       {"", 1024},
        {"+", 1024},          {"-", 1024},         {"1.5", 1024},
        {"0x10", 1024},       {"&#49;", 1},        // references are resolved before parsing
    };
    for (const auto& c : cases) {
        write(std::string("<BrevokSetting><LimitImageSize>") + c.text + "</LimitImageSize></BrevokSetting>");
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"LimitImageSize", 1024), c.expected) << "text: '" << c.text << "'";
    }
}

TEST_F(SettingTest, MalformedOrForeignDocumentsReadDefaultsAndStayUntouched) {
    const std::string documents[] = {
        "<BrevokSetting><Enabled>0</Enabled>",                // cut off
        "not xml at all",
        "<Other><Enabled>0</Enabled></Other>",                // another root
        "<BrevokSetting><Sub><Enabled>0</Enabled></Sub></BrevokSetting>", // not a direct child
    };
    // After each store is destroyed, the file's bytes must be exactly what was written.
    for (const auto& doc : documents) {
        write(doc);
        {
            BrevokSetting s(wfile);
            EXPECT_EQ(s.GetInteger(L"Enabled", 1), 1) << doc;
        }
        EXPECT_EQ(testsupport::read_text(file), doc) << "a reader must never rewrite the file";
    }
}

// With a duplicate key, Get reads the first element, while Set removes it and appends a new one at
// the end. That leaves the old second element (5) as the first one Get sees, saved as tab-indented
// XML with a declaration.
TEST_F(SettingTest, FirstOfTwoElementsIsReadAndReplaced) {
    write("<BrevokSetting><Only32bit>0</Only32bit><Enabled>1</Enabled><Only32bit>5</Only32bit></BrevokSetting>");
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Only32bit", 1), 0);
        EXPECT_TRUE(s.SetInteger(L"Only32bit", 3));
        EXPECT_EQ(s.GetInteger(L"Only32bit", 1), 5) << "the second element is now the first";
    }
    EXPECT_EQ(testsupport::read_text(file), "<?xml version=\"1.0\"?>\n"
                                            "<BrevokSetting>\n"
                                            "\t<Enabled>1</Enabled>\n"
                                            "\t<Only32bit>5</Only32bit>\n"
                                            "\t<Only32bit>3</Only32bit>\n"
                                            "</BrevokSetting>\n");
}

TEST_F(SettingTest, SetMovesTheElementToTheEndAndSavesAtOnce) {
    write("<?xml version=\"1.0\"?>\n<BrevokSetting><Only32bit>1</Only32bit><Enabled>1</Enabled></BrevokSetting>");
    BrevokSetting writer(wfile);
    EXPECT_TRUE(writer.SetInteger(L"Only32bit", 0));
    // Saved before the writer goes away, and another store sees it.
    BrevokSetting reader(wfile);
    EXPECT_EQ(reader.GetInteger(L"Only32bit", 1), 0);
    EXPECT_EQ(testsupport::read_text(file), "<?xml version=\"1.0\"?>\n"
                                            "<BrevokSetting>\n"
                                            "\t<Enabled>1</Enabled>\n"
                                            "\t<Only32bit>0</Only32bit>\n"
                                            "</BrevokSetting>\n");
}

TEST_F(SettingTest, TextIsEscapedAndReadBack) {
    {
        BrevokSetting s(wfile);
        // `&`, `<` and `>` must be saved as entities and the two non-ASCII characters as UTF-8,
        // and the value must read back unchanged.
        EXPECT_TRUE(s.SetString(L"UnityPath", L"C:\\A & B <x> \u65e5\u672c"));
    }
    const std::string saved = testsupport::read_text(file);
    EXPECT_NE(saved.find("A &amp; B &lt;x&gt; \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos) << saved;
    BrevokSetting s(wfile);
    EXPECT_EQ(s.GetString(L"UnityPath", L""), L"C:\\A & B <x> \u65e5\u672c");
}

TEST_F(SettingTest, SaveReplacesTheFileWithoutLeavingTemporaries) {
    write("<BrevokSetting><Enabled>1</Enabled></BrevokSetting>");
    {
        BrevokSetting s(wfile);
        // Twenty saves in a row; afterwards the folder may hold only `settings.xml`, with the last
        // value, 19.
        for (int i = 0; i < 20; ++i)
            s.SetInteger(L"Enabled", i);
    }
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "temporary files left beside settings.xml";
    BrevokSetting s(wfile);
    EXPECT_EQ(s.GetInteger(L"Enabled", 1), 19);
}

TEST_F(SettingTest, ConcurrentReaderNeverSeesAHalfWrittenFile) {
    {
        BrevokSetting s(wfile);
        // Creates the file with a long value first, so every later save replaces an existing file.
        s.SetString(L"UnityPath", std::wstring(4000, L'x'));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BrevokSetting s(wfile);
        for (int i = 0; i < 300; ++i)
            s.SetString(L"UnityPath", std::wstring(4000 + i, L'y'));
        // `_exit` ends the forked copy without running the test framework's exit handlers or
        // static destructors.
        _exit(0);
    }
    // Read the way a program that does not take the settings mutex would.
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        pugi::xml_document doc;
        // Loads with pugixml and no lock. A file seen while partly written would fail to parse or
        // lack `UnityPath`.
        if (!doc.load_file(file.c_str()) || !doc.child("BrevokSetting").child("UnityPath"))
            ++bad;
    }
    waitpid(child, nullptr, 0);
    EXPECT_EQ(bad, 0);
}

// A save in place (where the folder takes no new file) holds the file's lock while the file is half
// written: here the new, shorter settings are written and the old ones beyond them are not cut yet. The
// store waits for the save to end and reads the new settings, not the defaults a torn file reads as.
TEST_F(SettingTest, ReadWaitsForASaveInPlace) {
    using namespace std::chrono_literals;
    // The old value is long so that the shorter new text, written over its start without
    // truncation, leaves trailing old bytes and a malformed file.
    write("<BrevokSetting><Enabled>0</Enabled><UnityPath>/opt/" + std::string(3000, 'u') +
          "</UnityPath></BrevokSetting>");
    const std::string saved =
        "<BrevokSetting><Enabled>0</Enabled><UnityPath>/opt</UnityPath></BrevokSetting>";
    // Plays a saver writing in place: an exclusive `flock`, then the new text at offset 0.
    const int saver = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saver, 0);
    ASSERT_EQ(::flock(saver, LOCK_EX), 0);
    ASSERT_EQ(::pwrite(saver, saved.data(), saved.size(), 0), ssize_t(saved.size()));
    int enabled = -1;
    std::wstring path;
    std::atomic<bool> done{false};
    std::thread brevok([&] {
        BrevokSetting s(wfile);
        enabled = s.GetInteger(L"Enabled", 1);
        path = s.GetString(L"UnityPath", L"");
        done = true;
    });
    // Gives the reading thread about 300 ms; it must still be blocked on the lock.
    for (int i = 0; i < 30 && !done; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(done) << "read while the save held the file";
    // Truncation completes the save; only then is the lock released and the blocked read let
    // through.
    EXPECT_EQ(::ftruncate(saver, off_t(saved.size())), 0);
    ::flock(saver, LOCK_UN);
    brevok.join();
    ::close(saver);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(path, L"/opt");
}

// Saving replaces the file a link names (the link stays), also under a umask without owner write, which
// makes a new file read-only from its creation.
TEST(SettingSave, ThroughALinkAndUnderAUmaskWithoutOwnerWrite) {
    // The folder is placed where an unprivileged user can reach it, and the link's relative target
    // resolves against the link's own folder.
    testsupport::TempDir dir("settings", testsupport::reachable_temp_base());
    fs::create_directory(dir / "real");
    testsupport::write_text(dir / "real" / "settings.xml", "<BrevokSetting/>");
    fs::create_symlink("real/settings.xml", dir / "settings.xml");
    testsupport::give_to_unprivileged(dir.path());
    // Runs both saves as an unprivileged user with umask 0222, which clears every write bit on new
    // files.
    EXPECT_TRUE(testsupport::run_unprivileged(
        [&] {
            BrevokSetting linked((dir / "settings.xml").wstring());
            BrevokSetting fresh((dir / "fresh.xml").wstring());
            return linked.SetInteger(L"Enabled", 0) && fresh.SetInteger(L"Enabled", 0);
        },
        0222));
    EXPECT_TRUE(fs::is_symlink(dir / "settings.xml"));
    for (const fs::path& file : {dir / "real" / "settings.xml", dir / "fresh.xml"}) {
        BrevokSetting s(file.wstring());
        EXPECT_EQ(s.GetInteger(L"Enabled", 1), 0) << file;
    }
    // The newly created file keeps the read-only mode that the umask gave it.
    EXPECT_EQ(fs::status(dir / "fresh.xml").permissions(), fs::perms(0444));
}

// With owner read and execute only, nothing can be created in the folder; Set still reports
// success and keeps the value in memory.
TEST_F(SettingTest, UnwritableFolderIsNotReportedAndKeepsTheValueInMemory) {
    fs::create_directory(dir / "ro");
    const auto ro_file = (dir / "ro" / "settings.xml").wstring();
    // Without any write permission bit the folder is read-only, also for root.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    {
        BrevokSetting s(ro_file);
        EXPECT_TRUE(s.SetInteger(L"Enabled", 0));
        EXPECT_EQ(s.GetInteger(L"Enabled", 1), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir / "ro")) << "nothing written, no temporary file left";
}

} // namespace

/*
 * Tests the settings store that the tool's OK button saves through. Reading settings.xml never
 * changes it, and values that are set stay in memory until the store is destroyed. That one save
 * either writes the whole document or, where the folder takes no new file, rewrites the file in
 * place. A failed save shows one information box and leaves the old bytes, and a file that could
 * not be read whole is never saved over. Elements the store does not write are kept ahead of the
 * keys it writes, and the in-place tests run the store as an unprivileged user.
 */
#include "brevok/setting.h"
#include "failing_reads.h"
#include "lustravene/tool_setting.h"
#include "os/file_system.h"
#include "os/message_box.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using lustravene::BrevokSetting;

// Each test gets a temporary folder with a non-ASCII name, the settings file two levels below it,
// and a recorder of the message boxes the store shows.
class ToolSetting : public ::testing::Test {
protected:
    testsupport::TempDir dir{"settings ä"};
    fs::path file = dir / "Morvel Lustravene for Unity 5" / "settings.xml";
    std::wstring wfile = os::from_path(file);
    os::MessageBoxRecorder boxes;
    // Only the folder is made, so every test begins with no settings file.
    void SetUp() override { fs::create_directories(file.parent_path()); }
    void write(const std::string& xml) { testsupport::write_text(file, xml); }
    // What the OK button writes: the seven keys in their order.
    void save_ok(const std::wstring& path) {
        // s is destroyed as save_ok returns, and that is when the store writes; LimitImageSize
        // gets 2048 and every other key gets 1.
        BrevokSetting s(path);
        for (const wchar_t* key : {L"Enabled", L"pvrtcnormal", L"pvrtcfast", L"pvrtcbest", L"LimitImageSize",
                                   L"Only32bit", L"UseDebugConvert"})
            s.SetInteger(key, key == std::wstring(L"LimitImageSize") ? 2048 : 1);
    }
};

TEST_F(ToolSetting, NoFileUntilSomethingIsSet) {
    {
        // A store that only reads returns the defaults it is given and creates no file.
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"pvrtcbest", lustravene::kDefaultPvrtcBest), 1);
        EXPECT_EQ(s.GetInteger(L"pvrtcfast", lustravene::kDefaultPvrtcFast), 0);
        EXPECT_EQ(s.GetString(L"UnityPath", L""), L"");
    }
    EXPECT_FALSE(fs::exists(file));
    {
        BrevokSetting s(wfile);
        s.SetInteger(L"Enabled", 0);
        EXPECT_FALSE(fs::exists(file)) << "sets stay in memory until the store ends";
    }
    // A new store reads the 0 that the previous one wrote when it was destroyed.
    BrevokSetting again(wfile);
    EXPECT_EQ(again.GetInteger(L"Enabled", 1), 0);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(ToolSetting, ReadingLeavesBytesAndTimeUnchanged) {
    // CRLF line ends and an element without text: a read must leave these bytes exactly as they
    // are.
    write("<?xml version=\"1.0\"?>\r\n<BrevokSetting>\r\n<Enabled>yes</Enabled><UnityPath/></BrevokSetting>");
    // The modification time is set back to 1000000000 seconds, so any write, even one of the same
    // bytes, would show in st_mtim.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    const auto before = testsupport::read_text(file);
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Enabled", 1), 1) << "text that is no number reads as the default";
        EXPECT_EQ(s.GetString(L"UnityPath", L"default"), L"")
            << "an element without text is the empty string";
        // A null key reads as missing and returns the default.
        EXPECT_EQ(s.GetString(static_cast<const char16_t*>(nullptr), u"dflt"), u"dflt");
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(testsupport::read_text(file), before);
}

TEST_F(ToolSetting, SpecialFilesReadAsDefaultsWithoutBlocking) {
    // A FIFO with no writer could hold up an open for reading, so the store must not block on it;
    // both the FIFO and a folder at the path read as defaults.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    BrevokSetting pipe(wfile);
    EXPECT_EQ(pipe.GetInteger(L"Enabled", 7), 7);
    fs::remove(file);
    fs::create_directories(file);
    BrevokSetting folder(wfile);
    EXPECT_EQ(folder.GetInteger(L"Enabled", 7), 7);
}

TEST_F(ToolSetting, OkKeepsOtherElementsAheadOfTheSevenKeys) {
    // LustraveneFilter is none of the seven keys, and Only32bit holds -0.
    write("<BrevokSetting><Enabled>0</Enabled><LustraveneFilter>5</LustraveneFilter><Only32bit>-0</Only32bit>"
          "</BrevokSetting>");
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Only32bit", 1), 0) << "-0 reads as 0";
    }
    save_ok(wfile);
    // The unknown element comes first, then the seven keys in the order save_ok sets them, with
    // the old Enabled and Only32bit gone from their places. The document has LF line ends, tab
    // indents and an XML declaration at its head.
    EXPECT_EQ(testsupport::read_text(file), "<?xml version=\"1.0\"?>\n"
                                            "<BrevokSetting>\n"
                                            "\t<LustraveneFilter>5</LustraveneFilter>\n"
                                            "\t<Enabled>1</Enabled>\n"
                                            "\t<pvrtcnormal>1</pvrtcnormal>\n"
                                            "\t<pvrtcfast>1</pvrtcfast>\n"
                                            "\t<pvrtcbest>1</pvrtcbest>\n"
                                            "\t<LimitImageSize>2048</LimitImageSize>\n"
                                            "\t<Only32bit>1</Only32bit>\n"
                                            "\t<UseDebugConvert>1</UseDebugConvert>\n"
                                            "</BrevokSetting>\n");
    BrevokSetting s(wfile);
    EXPECT_EQ(s.GetString(u"LustraveneFilter", nullptr), u"5");
}

TEST_F(ToolSetting, FailedSavesAreReportedAndNeverReplaceAProtectedFile) {
    write("<BrevokSetting><Enabled>1</Enabled></BrevokSetting>");
    const auto original = testsupport::read_text(file);
    // Each case makes the save fail. Undo runs before the checks, so the file can be read back and
    // the next case starts writable.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::wstring path;
    } cases[] = {
        {"read-only file", [&] { chmod(file.c_str(), 0444); }, [&] { chmod(file.c_str(), 0644); }, wfile},
        {"read-only file in a read-only folder",
         [&] { chmod(file.c_str(), 0444), chmod(file.parent_path().c_str(), 0555); },
         [&] { chmod(file.parent_path().c_str(), 0755), chmod(file.c_str(), 0644); }, wfile},
        {"no file yet in a read-only folder", [&] { chmod(file.parent_path().c_str(), 0555); },
         [&] { chmod(file.parent_path().c_str(), 0755); }, os::from_path(file.parent_path() / "new.xml")},
        {"folder gone", [] {}, [] {}, os::from_path(dir / "deleted folder" / "settings.xml")},
        {"empty path", [] {}, [] {}, L""},
    };
    // Each failed save must add exactly one information box and leave the first file's bytes, even
    // when the save aimed at another path.
    for (const auto& c : cases) {
        c.arrange();
        const std::size_t before = boxes.boxes().size();
        save_ok(c.path);
        c.undo();
        ASSERT_EQ(boxes.boxes().size(), before + 1) << c.name;
        const auto& box = boxes.boxes().back();
        EXPECT_EQ(box.text, L"設定の保存に失敗しました。") << c.name;
        EXPECT_EQ(box.style, os::MB_OK | os::MB_ICONINFORMATION) << c.name;
        EXPECT_EQ(testsupport::read_text(file), original) << c.name;
    }
    // One entry, settings.xml itself: no failed save left a partial file in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";
}

// A settings file that was there but could not be read whole holds values the tool does not know: OK never
// saves over it, and says so as for any failed save.
TEST_F(ToolSetting, OkNeverSavesOverAFileItCouldNotRead) {
    write("<BrevokSetting><Enabled>0</Enabled><LustraveneFilter>5</LustraveneFilter></BrevokSetting>");
    const auto original = testsupport::read_text(file);
    using Fault = testsupport::FailingReads::Fault;
    // Each fault is in place for the whole of save_ok, so both the store's read and its save on
    // destruction happen under it.
    for (const Fault fault : {Fault::no_memory, Fault::short_read}) {
        testsupport::FailingReads reads;
        reads.fault = fault;
        const std::size_t before = boxes.boxes().size();
        {
            const os::ScopedFileSystem seam(reads);
            save_ok(wfile);
        }
        // A file that could not be read whole counts as a failed save: one box, and the bytes
        // unchanged.
        ASSERT_EQ(boxes.boxes().size(), before + 1) << int(fault);
        EXPECT_EQ(boxes.boxes().back().text, L"設定の保存に失敗しました。");
        EXPECT_EQ(testsupport::read_text(file), original) << int(fault);
    }
    // Without the fault the same save goes through, so the refusal above came from the fault.
    save_ok(wfile);
    EXPECT_NE(testsupport::read_text(file), original) << "a file read whole is saved over";
}

// The settings.xml of a folder that takes no new file (here the unprivileged user's own file in a folder
// the user cannot write) is written in place by OK. A save that fails there is reported and leaves the old
// bytes: `prepare` limits the child's files or fills its disk.
bool save_in_read_only_folder(const fs::path& folder, const std::string& old_xml, std::size_t expected_boxes,
                              const std::function<void()>& prepare, os::MessageBoxRecorder& boxes) {
    const fs::path file = folder / "settings.xml";
    testsupport::write_text(file, old_xml);
    testsupport::give_to_unprivileged(folder.parent_path());
    // With mode 0555 no new entry can be made in the folder, so the unprivileged save has to
    // rewrite settings.xml in place.
    chmod(folder.c_str(), 0555);
    // prepare and the save run as the unprivileged user; the check of the boxes happens there too
    // and comes back as one bool.
    const bool ok = testsupport::run_unprivileged([&] {
        prepare();
        const std::size_t before = boxes.boxes().size();
        {
            BrevokSetting s(os::from_path(file));
            s.SetInteger(L"Enabled", 1);
            s.SetInteger(L"LimitImageSize", 2048);
        }
        return boxes.boxes().size() == before + expected_boxes &&
               (expected_boxes == 0 || boxes.boxes().back().text == L"設定の保存に失敗しました。");
    });
    // Write permission comes back for the rest of the test.
    chmod(folder.c_str(), 0755);
    return ok;
}

TEST_F(ToolSetting, SavedInPlaceWhereTheFolderTakesNoNewFile) {
    testsupport::TempDir base("tool settings", testsupport::reachable_temp_base());
    const fs::path folder = base / "Morvel Lustravene for Unity 5";
    fs::create_directory(folder);
    const std::string old_xml = "<BrevokSetting><Enabled>0</Enabled><LustraveneFilter>5</LustraveneFilter>"
                                "<LimitImageSize>512</LimitImageSize></BrevokSetting>";
    // Without a limit there is no box, and the old file becomes the new document.
    EXPECT_TRUE(save_in_read_only_folder(
        folder, old_xml, 0, [] {}, boxes));
    EXPECT_EQ(testsupport::read_text(folder / "settings.xml"), "<?xml version=\"1.0\"?>\n"
                                                               "<BrevokSetting>\n"
                                                               "\t<LustraveneFilter>5</LustraveneFilter>\n"
                                                               "\t<Enabled>1</Enabled>\n"
                                                               "\t<LimitImageSize>2048</LimitImageSize>\n"
                                                               "</BrevokSetting>\n");
    // Still only settings.xml: nothing was created beside it.
    EXPECT_EQ(testsupport::count_entries(folder), 1);

    // The file-size limit (as `ulimit -f` sets it, SIGXFSZ ignored as the tool does) refuses the new bytes.
    const auto limited = [] {
        // With the signal ignored it cannot end the process; a write past the limit fails with
        // EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        // RLIMIT_FSIZE counts bytes. The old document is 125 bytes and fits, while the new one is
        // 22 + 16 + 40 + 22 + 39 + 17 = 156, so writing it in place passes the limit.
        const rlimit limit{128, 128};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    EXPECT_TRUE(save_in_read_only_folder(folder, old_xml, 1, limited, boxes));
    EXPECT_EQ(testsupport::read_text(folder / "settings.xml"), old_xml);
    EXPECT_EQ(testsupport::count_entries(folder), 1);
}

// On a full disk, settings written in place still take what fits in the file's room; a document that
// needs more is refused before the file changes.
TEST_F(ToolSetting, FullDiskKeepsTheSettingsWrittenInPlace) {
    testsupport::TempDir base("tool settings", testsupport::reachable_temp_base());
    const fs::path folder = base / "Morvel Lustravene for Unity 5";
    fs::create_directory(folder);
    // A 64 KiB file system on the folder; where it cannot be mounted, the test is skipped with the
    // reason.
    const testsupport::SmallFileSystem disk(folder, 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    struct Case {
        const char* what;
        std::string old_xml;
        bool saved;
    } cases[] = {
        {"within the file's room", "<BrevokSetting><Enabled>0</Enabled></BrevokSetting>", true},
        // A long path fills the file's one page: the saved document needs a second.
        {"beyond it",
         "<BrevokSetting><UnityPath>/opt/" + std::string(4000, 'u') + "</UnityPath></BrevokSetting>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's filler goes first so that the old document can be written; fill() then
        // takes all the remaining room.
        fs::remove(folder / "filler");
        testsupport::write_text(folder / "settings.xml", c.old_xml);
        ASSERT_TRUE(disk.fill());
        // The 51-byte first file becomes a 116-byte document, which is expected to fit; the second
        // case needs more room than the file holds and must be refused with one box.
        EXPECT_TRUE(save_in_read_only_folder(
            folder, c.old_xml, c.saved ? 0 : 1, [] {}, boxes));
        const std::string now = testsupport::read_text(folder / "settings.xml");
        if (c.saved) {
            EXPECT_NE(now.find("<LimitImageSize>2048</LimitImageSize>"), std::string::npos) << now;
        } else {
            EXPECT_EQ(now, c.old_xml);
        }
        EXPECT_EQ(testsupport::count_entries(folder), 2) << "the file and the filler";
    }
}

// The tool saving settings in place again and again (its folder takes no new file), the path alternately
// short and long, while Brevok's store reads them: every read sees the settings whole, never the defaults a
// half-written file reads as.
TEST_F(ToolSetting, SavesInPlaceAreNeverReadHalfWritten) {
    testsupport::TempDir base("tool settings", testsupport::reachable_temp_base());
    const fs::path folder = base / "Morvel Lustravene for Unity 5";
    fs::create_directory(folder);
    const fs::path settings = folder / "settings.xml";
    testsupport::write_text(settings, "<BrevokSetting><Enabled>0</Enabled></BrevokSetting>");
    testsupport::give_to_unprivileged(base.path());
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    // Closing stop tells the reader to end, and counts carries its two totals back.
    int stop[2];
    int counts[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
    // Brevok's reads, in a process of their own until the saves end: how many, and how many saw defaults.
    const pid_t brevok = ::fork();
    ASSERT_GE(brevok, 0);
    if (brevok == 0) {
        ::close(stop[1]);
        int read_counts[2] = {0, 0};
        // poll with a zero timeout only checks. stop[0] turns readable at end of file once no
        // write end is open, which is why the child closed its own copy first.
        pollfd ended{stop[0], POLLIN, 0};
        while (::poll(&ended, 1, 0) == 0) {
            ::BrevokSetting s(os::from_path(settings));
            ++read_counts[0];
            // The file always holds Enabled 0, since the saves only change UnityPath, so a nonzero
            // value means this read got the default.
            read_counts[1] += s.GetInteger(L"Enabled", 1) != 0;
        }
        // _exit leaves without running the test process's exit handlers in the child; the status
        // is 1 when the totals could not be sent.
        _exit(::write(counts[1], read_counts, sizeof read_counts) == sizeof read_counts ? 0 : 1);
    }
    ::close(stop[0]);
    ::close(counts[1]);
    // 300 saves with a path alternately 5 and 3005 characters long, so each in-place rewrite
    // shrinks or grows the file; any failed save would show a box.
    const bool saved = testsupport::run_unprivileged([&] {
        for (int i = 0; i < 300; ++i) {
            BrevokSetting s(os::from_path(settings));
            s.SetString(L"UnityPath", i % 2 ? L"/opt/" + std::wstring(3000, L'u') : L"/opt");
        }
        return boxes.boxes().empty();
    });
    ::close(stop[1]);
    // Closing stop ends the reader's loop, and this read waits for its single write of both
    // totals.
    int read_counts[2] = {0, 0};
    EXPECT_EQ(::read(counts[0], read_counts, sizeof read_counts), ssize_t(sizeof read_counts));
    ::close(counts[0]);
    int status = 0;
    ::waitpid(brevok, &status, 0);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(saved) << "a save failed";
    // At least one read has to overlap the saves for the zero below to mean anything.
    EXPECT_GT(read_counts[0], 0);
    EXPECT_EQ(read_counts[1], 0) << "of " << read_counts[0] << " reads";
    // The last save, i = 299, is odd, so the long path is the one that stays.
    EXPECT_EQ(BrevokSetting(os::from_path(settings)).GetString(L"UnityPath", L""),
              L"/opt/" + std::wstring(3000, L'u'));
}

} // namespace

#include "lustravene/tool_setting.h"
#include "os/message_box.h"
#include "os/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using lustravene::BrevokSetting;

class ToolSetting : public ::testing::Test {
protected:
    testsupport::TempDir dir{"settings ä"};
    fs::path file = dir / "Morvel Lustravene for Unity 5" / "settings.xml";
    std::wstring wfile = os::from_path(file);
    os::MessageBoxRecorder boxes;
    void SetUp() override { fs::create_directories(file.parent_path()); }
    void write(const std::string& xml) { testsupport::write_text(file, xml); }
    // What the OK button writes: the seven keys in their order.
    void save_ok(const std::wstring& path) {
        BrevokSetting s(path);
        for (const wchar_t* key : {L"Enabled", L"pvrtcnormal", L"pvrtcfast", L"pvrtcbest", L"LimitImageSize",
                                   L"Only32bit", L"UseDebugConvert"})
            s.SetInteger(key, key == std::wstring(L"LimitImageSize") ? 2048 : 1);
    }
};

TEST_F(ToolSetting, NoFileUntilSomethingIsSet) {
    {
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
    BrevokSetting again(wfile);
    EXPECT_EQ(again.GetInteger(L"Enabled", 1), 0);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(ToolSetting, ReadingLeavesBytesAndTimeUnchanged) {
    write("<?xml version=\"1.0\"?>\r\n<BrevokSetting>\r\n<Enabled>yes</Enabled><UnityPath/></BrevokSetting>");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    const auto before = testsupport::read_text(file);
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Enabled", 1), 1) << "text that is no number reads as the default";
        EXPECT_EQ(s.GetString(L"UnityPath", L"default"), L"")
            << "an element without text is the empty string";
        EXPECT_EQ(s.GetString(static_cast<const char16_t*>(nullptr), u"dflt"), u"dflt");
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(testsupport::read_text(file), before);
}

TEST_F(ToolSetting, SpecialFilesReadAsDefaultsWithoutBlocking) {
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    BrevokSetting pipe(wfile);
    EXPECT_EQ(pipe.GetInteger(L"Enabled", 7), 7);
    fs::remove(file);
    fs::create_directories(file);
    BrevokSetting folder(wfile);
    EXPECT_EQ(folder.GetInteger(L"Enabled", 7), 7);
}

TEST_F(ToolSetting, OkKeepsOtherElementsAheadOfTheSevenKeys) {
    write("<BrevokSetting><Enabled>0</Enabled><LustraveneFilter>5</LustraveneFilter><Only32bit>-0</Only32bit>"
          "</BrevokSetting>");
    {
        BrevokSetting s(wfile);
        EXPECT_EQ(s.GetInteger(L"Only32bit", 1), 0) << "-0 reads as 0";
    }
    save_ok(wfile);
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
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::wstring path;
    } cases[] = {
        {"read-only file", [&] { chmod(file.c_str(), 0444); }, [&] { chmod(file.c_str(), 0644); }, wfile},
        {"read-only folder", [&] { chmod(file.parent_path().c_str(), 0555); },
         [&] { chmod(file.parent_path().c_str(), 0755); }, wfile},
        {"folder gone", [] {}, [] {}, os::from_path(dir / "deleted folder" / "settings.xml")},
        {"empty path", [] {}, [] {}, L""},
    };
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
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";
}

} // namespace

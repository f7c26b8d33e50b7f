// brevokepext loaded and called as the setup program does: the record's size, the events, the running-editor
// refusal with its box, and the configuration tool started beside the setup file, fakes and the real one.
#include "brevokepext/removal.h"
#include "extension_host.h"
#include "fake_config_tool.h"
#include "lustravene/install_state.h"
#include "os/message_box.h"
#include "os/process.h"
#include "os/text.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using exttest::EventRecord;

constexpr std::uint32_t kOwner = 0x1234ABCDu;

// Every test: boxes go to a log file in this test's home folder, read back after the call.
class Extension : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(box_log); }
    std::vector<os::RecordedMessageBox> boxes() const { return os::read_message_box_log(box_log); }

    testsupport::TempDir dir{"brevokepext"};
    const fs::path box_log = fs::path(std::getenv("HOME")) / "boxes";
    testsupport::ScopedEnv log_env{"BREVOK_MESSAGE_BOX_LOG", box_log.string()};
    const fs::path record = dir / "record";
    testsupport::ScopedEnv record_env{"FAKE_CONFIG_RECORD", record.string()};
    exttest::ExtensionHost host;
};

TEST_F(Extension, ExportsItsEntryAloneAndNeedsNoWindowSystem) {
    EXPECT_EQ(exttest::exported_symbols(exttest::ExtensionHost::built_library()),
              std::vector<std::string>{"EXEpressExtensionW"})
        << "nothing of the platform layer inside may bind to or clash with the host's symbols";
    for (const auto& object : exttest::loaded_objects())
        EXPECT_EQ(object.find("libQt"), std::string::npos) << object;
}

// A process named like the editor runs for every test of this group, so that a refusal that is not made
// would show.
class EditorRunning : public Extension {
protected:
    void SetUp() override {
        Extension::SetUp();
        fs::copy_file(fs::canonical("/bin/sleep"), dir / "UNITY.EXE");
        editor = os::ChildProcess::start(dir / "UNITY.EXE", {"60"});
        ASSERT_TRUE(editor.has_value());
        tool = exttest::put_fake_tool(dir / "Product", exttest::kRecordingTool);
        setup_file = exttest::utf16_path(dir / "Product" / "uninstall");
    }
    std::optional<os::ChildProcess> editor;
    fs::path tool;
    std::u16string setup_file;
};

TEST_F(EditorRunning, RemovalIsRefusedWithOneBox) {
    for (const std::uint32_t size : {48u, 49u, 64u, 4096u}) {
        SCOPED_TRACE(size);
        fs::remove(box_log);
        EXPECT_EQ(host.call({size, 2000, kOwner, setup_file.c_str()}), 1);
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].owner, kOwner);
        EXPECT_EQ(shown[0].text, L"Unityを終了した状態で実行してください。");
        EXPECT_EQ(shown[0].caption, L"アンインストール");
        EXPECT_EQ(shown[0].style, os::MB_OK | os::MB_ICONERROR);
    }
    EXPECT_FALSE(fs::exists(record)) << "the check starts nothing";
}

TEST_F(EditorRunning, RecordTooSmallStopsWithoutAWord) {
    for (const std::uint32_t size : {47u, 24u, 4u, 0u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(host.call({size, 2000, kOwner, setup_file.c_str()}), 1);
        EXPECT_EQ(host.call({size, 2003, kOwner, setup_file.c_str()}), 1);
    }
    EXPECT_EQ(host.call_without_record(), 1);
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(EditorRunning, OtherEventsGoOnAndDoNothing) {
    for (const std::uint32_t event : {0u, 1u, 1999u, 2001u, 2002u, 2004u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(host.call({48, event, kOwner, setup_file.c_str()}), 0);
    }
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(fs::exists(record));
}

// The tool beside the setup file, in a folder whose name holds a space and a non-ASCII letter, gets
// "/Unregister" as its one argument and runs in its own folder.
TEST_F(Extension, RemovalRunsTheToolBesideTheSetupFile) {
    const fs::path folder = dir / "Morvel Lustravene ä";
    const fs::path tool = exttest::put_fake_tool(folder, exttest::kRecordingTool);
    const std::u16string setup_file = exttest::utf16_path(folder / "uninstall.exe");
    EXPECT_EQ(host.call({48, 2003, kOwner, setup_file.c_str()}), 0);
    EXPECT_EQ(exttest::record_lines(record, 4),
              (std::vector<std::string>{tool.string(), folder.string(), "1", "/Unregister"}));
    EXPECT_TRUE(boxes().empty());
}

// Restores the current folder on leaving.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedCurrentFolder() { fs::current_path(previous_); }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

private:
    fs::path previous_;
};

// A relative setup path is taken from the current folder, even though the tool starts in its own.
TEST_F(Extension, RelativeSetupPathsAreTakenFromTheCurrentFolder) {
    const ScopedCurrentFolder current(dir.path());
    struct Case {
        std::u16string setup_file;
        fs::path folder;
    } cases[] = {{u"uninstall", dir.path()}, {u"Setup Folder/uninstall", dir / "Setup Folder"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::remove(record);
        const fs::path tool = exttest::put_fake_tool(c.folder, exttest::kRecordingTool);
        EXPECT_EQ(host.call({48, 2003, 0, c.setup_file.c_str()}), 0);
        EXPECT_EQ(exttest::record_lines(record, 4),
                  (std::vector<std::string>{tool.string(), c.folder.string(), "1", "/Unregister"}));
    }
}

// Without a path there is no installation folder: nothing is started, not even a tool in the current folder.
TEST_F(Extension, RemovalWithoutAPathStartsNothing) {
    const ScopedCurrentFolder current(dir.path());
    exttest::put_fake_tool(dir.path(), exttest::kRecordingTool);
    EXPECT_EQ(host.call({48, 2003, kOwner, nullptr}), 0);
    EXPECT_EQ(host.call({48, 2003, kOwner, u""}), 0);
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(Extension, RemovalGoesOnWithoutTheTool) {
    const std::u16string missing = exttest::utf16_path(dir / "No Tool Here" / "uninstall");
    EXPECT_EQ(host.call({48, 2003, kOwner, missing.c_str()}), 0);
    testsupport::write_text(dir / brevokepext::kConfigToolName, "not executable");
    const std::u16string not_executable = exttest::utf16_path(dir / "uninstall");
    EXPECT_EQ(host.call({48, 2003, kOwner, not_executable.c_str()}), 0);
    EXPECT_TRUE(boxes().empty());
}

// The product installed in its own folder (the configuration tool with its licence text), Brevok
// installed in the editor named by the settings: the removal takes Brevok out of the editor again.
TEST_F(Extension, RemovalWithTheRealToolTakesBrevokOutOfTheEditor) {
    configtest::ToolFolder editor;
    editor.installed();
    const fs::path data = fs::path(std::getenv("HOME")) / "Documents" / "Morvel Lustravene for Unity 5";
    fs::create_directories(data);
    testsupport::write_text(data / "settings.xml",
                            "<BrevokSetting><UnityPath>" + editor.unity.string() + "</UnityPath></BrevokSetting>");
    const fs::path product = dir / "Morvel Lustravene for Unity";
    fs::create_directories(product);
    for (const char* file : {brevokepext::kConfigToolName, "eula_ja.txt"})
        fs::copy_file(testsupport::bin_dir() / file, product / file);
    // Started from a setup program without a display, as in any test run.
    testsupport::ScopedEnv no_display("DISPLAY", std::nullopt);
    testsupport::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    testsupport::ScopedEnv no_qpa("QT_QPA_PLATFORM", std::nullopt);

    const std::u16string setup_file = exttest::utf16_path(product / "uninstall");
    EXPECT_EQ(host.call({48, 2003, kOwner, setup_file.c_str()}), 0);
    fs::path tool, outside;
    EXPECT_EQ(lustravene::CheckInstallState(os::from_path(editor.unity), tool, outside),
              lustravene::STATE_OUTSIDE_TOOL);
    EXPECT_EQ(editor.read(editor.tool), configtest::outside_tool_script());
    EXPECT_FALSE(fs::exists(editor.outside));
    EXPECT_TRUE(boxes().empty());
}

} // namespace

// The configuration tool's windows on Qt's off-screen platform: an editor folder, a Documents folder, a
// registry file and a folder that stands for the tool's own (with the agreement text), with recorders for
// the boxes, the elevated starts, the opened pages and the agreement dialog.
#pragma once

#include "lustravene/gui_strings.h"
#include "lustravene/main_form.h"
#include "lustravene/splash_form.h"
#include "os/file_system.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/text.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace formstest {

namespace fs = std::filesystem;

struct ElevatedStart {
    bool silent;
    bool install;
    os::WindowHandle window;
    std::wstring tool;
    std::wstring outside;
};

// The agreement dialog as the acceptance step sees it; `on_show` plays the user.
class ScriptedEulaDialog : public lustravene::EulaDialog {
public:
    explicit ScriptedEulaDialog(std::function<int()> on_show) : on_show_(std::move(on_show)) {}
    int ShowModal() override { return on_show_(); }

private:
    std::function<int()> on_show_;
};

class FormsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "configtool_forms_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override {
        fs::create_directories(exe_dir);
        testsupport::write_text(exe_dir / "eula_ja.txt",
                                "使用許諾契約書\n1. 本ソフトウェアの使用を許諾します。\n");
        lustravene::ResetGuiStringsForTests(L"ja");
    }
    void TearDown() override { lustravene::ResetGuiStringsForTests(L"en"); }
    // Checked once every member of the test is gone: a fault file system left in place would answer for
    // every later test of this process.
    ~FormsTest() override {
        EXPECT_EQ(&os::file_system(), file_system_) << "a file system substitute was left in place";
    }

    configtest::ToolFolder folder;
    fs::path docs = folder.root / "Documents ä";
    fs::path data = docs / "Morvel Lustravene for Unity 5";
    fs::path settings_file = data / "settings.xml";
    fs::path registry_file = folder.root / "registry.ini";
    fs::path exe_dir = folder.root / "Program Files ä";
    testsupport::ScopedEnv docs_env{"XDG_DOCUMENTS_DIR", docs.string()};
    testsupport::ScopedEnv registry_env{"BREVOK_REGISTRY_FILE", registry_file.string()};
    testsupport::ScopedEnv language_env{"BREVOK_UI_LANGUAGE", "1041"};
    os::ScopedModulePath module{exe_dir / "LustraveneConfig"};
    os::MessageBoxRecorder boxes;

    std::vector<ElevatedStart> elevated;
    std::vector<QUrl> opened;
    int eula_shown = 0;
    // What the agreement dialog answers (1 accepts); replaced by tests that look around while it shows.
    std::function<int()> eula_user = [] { return 1; };
    std::optional<std::wstring> command_line = L"";

    lustravene::FormServices services() {
        lustravene::FormServices s;
        s.run_elevated = [this](bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                                const std::wstring& outside) {
            elevated.push_back({silent, install, window, tool, outside});
        };
        s.open_url = [this](const QUrl& url) { opened.push_back(url); };
        s.make_eula_dialog = [this] {
            return std::make_unique<ScriptedEulaDialog>([this] {
                ++eula_shown;
                return eula_user();
            });
        };
        s.command_line = command_line;
        return s;
    }

    // settings.xml with the editor folder and the given elements.
    void write_settings(const std::string& elements, bool with_unity_path = true) {
        fs::create_directories(data);
        std::string body = "<?xml version=\"1.0\"?>\n<BrevokSetting>\n";
        if (with_unity_path)
            body += "\t<UnityPath>" + folder.unity.string() + "</UnityPath>\n";
        testsupport::write_text(settings_file, body + elements + "</BrevokSetting>\n");
    }
    std::string read_settings() const { return testsupport::read_text(settings_file); }

    // A main window after its start-up, which is expected to leave it running.
    std::unique_ptr<lustravene::TMainForm> start() {
        auto form = std::make_unique<lustravene::TMainForm>(services());
        const bool running = form->FormCreate();
        EXPECT_TRUE(running);
        if (running) {
            form->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
        }
        return form;
    }
    // The main window with settings naming the editor folder, Brevok installed there.
    std::unique_ptr<lustravene::TMainForm> start_installed(const std::string& elements = "") {
        folder.installed();
        write_settings(elements);
        return start();
    }

    // Clicks a check box on its indicator (the control's text may not reach its middle).
    static void click_check(QWidget* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    std::vector<std::wstring> box_texts() const {
        std::vector<std::wstring> texts;
        for (const auto& box : boxes.boxes())
            texts.push_back(box.text);
        return texts;
    }

private:
    static inline std::unique_ptr<QApplication> app_;
    os::FileSystem* const file_system_ = &os::file_system();
};

} // namespace formstest

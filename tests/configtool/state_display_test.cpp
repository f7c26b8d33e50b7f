// The main window's installation state: the display, the install, remove and check buttons, and the
// completion message of the elevated instance.
#include "forms_fixture.h"
#include "lustravene/entry.h"
#include "os/file_system.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <future>
#include <thread>

namespace {

using namespace formstest;
using lustravene::TMainForm;

// Makes the tool file look larger than can be buffered, or read short.
class ToolFileFaults : public os::FileSystem {
public:
    // Reports `size` as the tool file's size whatever is on disk, and lets each read claim at most
    // `readable` bytes; both values are copied into every file it opens.
    ToolFileFaults(std::uint64_t size, std::size_t readable) : size_(size), readable_(readable) {}
    std::unique_ptr<os::ReadableFile> open_read(const fs::path& path, std::error_code& ec) override {
        // Only a file with the tool's name is faulted; every other path, the outside tool and the
        // settings included, opens through the base file system as usual.
        if (path.filename() != "PVRTexTool.exe")
            return os::FileSystem::open_read(path, ec);
        // This file never touches the disk: read leaves the buffer as it is and returns min(count,
        // readable). With short_read's values a request for all 100 reported bytes gets 60, and
        // with too_large's every read gets 0.
        struct File : os::ReadableFile {
            std::uint64_t size_;
            std::size_t readable_;
            File(std::uint64_t s, std::size_t r) : size_(s), readable_(r) {}
            std::uint64_t size() override { return size_; }
            std::size_t read(void*, std::size_t count) override { return std::min(count, readable_); }
        };
        return std::make_unique<File>(size_, readable_);
    }

private:
    std::uint64_t size_;
    std::size_t readable_;
};

class StateDisplay : public FormsTest {
protected:
    // The tool path as wide text, used to build the expected messages and the expected fields of
    // the elevated request.
    std::wstring tool() const { return os::from_path(folder.tool); }
    // Puts the editor folder in the state (0 to 6); states 5 and 6 put a fault file system in place, until
    // the next call or the end of the test. The fault in place is taken away first: scoped file systems
    // must end in the reverse order of their start, or the older one would stay in place.
    void arrange_state(int state) {
        fault_.reset();
        // Both tool files go first, so every state is built on the empty tools folder of state 0;
        // fs::remove on a missing file only returns false.
        fs::remove(folder.tool);
        fs::remove(folder.outside);
        // too_large reports 3 << 30 = 3221225472 bytes and its reads return 0; short_read reports
        // 100 bytes but reads at most 60 at a time. Being static, both are made once and outlive
        // every fault_ built on them.
        static ToolFileFaults too_large(std::uint64_t{3} << 30, 0), short_read(100, 60);
        // States 3 and 4 put other bytes where the tool is, Brevok's marker or an unrelated
        // script, with no outside tool; 5 and 6 keep state 2's file but fault the reads of the
        // tool file.
        switch (state) {
        case 1:
            folder.installed();
            break;
        case 2:
            folder.outside_tool_in_place();
            break;
        case 3:
            folder.put(folder.tool, configtest::brevok_stub());
            break;
        case 4:
            folder.put(folder.tool, "#!/bin/sh\n# another replacement\n");
            break;
        case 5:
            folder.outside_tool_in_place();
            fault_ = std::make_unique<os::ScopedFileSystem>(too_large);
            break;
        case 6:
            folder.outside_tool_in_place();
            fault_ = std::make_unique<os::ScopedFileSystem>(short_read);
            break;
        }
    }
    // The settings are written empty and the folder is arranged before start(), so the form finds
    // this state when it opens.
    std::unique_ptr<TMainForm> start_in_state(int state) {
        write_settings("");
        arrange_state(state);
        return start();
    }

private:
    // Owns the fault's scope: the fault stays in place until arrange_state resets it or the
    // fixture ends.
    std::unique_ptr<os::ScopedFileSystem> fault_;
};

TEST_F(StateDisplay, OnlyTheInstalledStateEnablesTheSettingsAndRemoval) {
    // Each of the seven states gets a fresh form; only state 1 counts as installed, and no state
    // shows a message box at startup.
    for (int state = 0; state <= 6; ++state) {
        SCOPED_TRACE(state);
        const auto form = start_in_state(state);
        const bool installed = state == 1;
        EXPECT_EQ(form->CheckBox1->isEnabled(), installed);
        EXPECT_EQ(form->GroupBox1->isEnabled(), installed);
        // Qt's isEnabled is false for a child of a disabled widget, so this follows GroupBox1 even
        // when the check box's own flag is set.
        EXPECT_EQ(form->Check_Best->isEnabled(), installed) << "disabled with its group box";
        EXPECT_EQ(form->Layout_PVR_OK->isVisible(), installed);
        EXPECT_EQ(form->Layout_PVR_NG->isVisible(), !installed);
        EXPECT_EQ(form->ButtonReInstall->isEnabled(), !installed);
        EXPECT_EQ(form->ButtonUnInstall->isEnabled(), installed);
        EXPECT_TRUE(form->ButtonOK->isEnabled());
        EXPECT_TRUE(boxes.boxes().empty());
    }
}

TEST_F(StateDisplay, ButtonsActOrReportByTheStateFoundAfterConfirmation) {
    const std::wstring not_found =
        L"PVRTexToolが見つかりません。Unityが正常にインストールされているか確認してください。\n";
    const std::wstring error = L"確認中にエラーが発生しました。";
    const std::wstring no_org =
        L"Lustraveneはすでに組み込まれていますが、オリジナルのPVRTexToolが見つかりません。";
    const std::wstring other = L"他のPVRTexTool置き換えツールがすでに組み込まれています。";
    // The expected text of the second message box for each button. An empty text means no second
    // box and one elevated request instead, and a trailing "+T" is replaced by the tool path.
    struct Case {
        int state;
        std::wstring install, uninstall,
            check; // "" = starts the elevated instance; "+T": the tool path follows
    } cases[] = {
        {0, not_found + L"+T", not_found + L"+T", not_found + L"+T"},
        {1, L"UnityへLustraveneを組み込みました。", L"", L"組み込まれています。\n"},
        {2, L"", L"Lustraveneは組み込まれていません。\n", L"組み込まれていません。\n+T"},
        {3, no_org, no_org, L"組み込まれていますが、オリジナルのPVRTexToolが見つかりません。"},
        {4, other, other, other},
        {5, error + L"+T", error + L"+T", error + L"+T"},
        {6, error + L"+T", error + L"+T", error + L"+T"},
    };
    // Drops the two marker characters and appends the path: not_found + "+T" becomes the not_found
    // text, which already ends in a line break, followed by tool().
    const auto expand = [&](const std::wstring& text) {
        return text.ends_with(L"+T") ? text.substr(0, text.size() - 2) + tool() : text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The display shows some other state, so that both buttons are enabled when clicked.
        const auto form = start_in_state(c.state == 1 ? 2 : 1);
        form->ButtonReInstall->setEnabled(true);
        form->ButtonUnInstall->setEnabled(true);
        // The folder changes only after the form has shown the other state. Matching the table
        // therefore proves that each handler looks at the folder again after the confirmation, not
        // at what the display shows.
        arrange_state(c.state);
        for (const bool install : {true, false}) {
            SCOPED_TRACE(install ? "install" : "remove");
            // A recorder for this click alone, so boxes()[0] is its confirmation. Because a report
            // or an elevated request follows, the recorder's default answer goes on past the
            // confirmation.
            os::MessageBoxRecorder recorder;
            // Cleared so that only this click's elevated request is counted.
            elevated.clear();
            QTest::mouseClick(install ? form->ButtonReInstall : form->ButtonUnInstall, Qt::LeftButton);
            const std::wstring& expected = install ? c.install : c.uninstall;
            // Guards the [0] below: every click must show its confirmation first.
            ASSERT_GE(recorder.boxes().size(), 1u);
            const auto& confirmation = recorder.boxes()[0];
            EXPECT_EQ(
                confirmation.text,
                install ? L"UnityにLustraveneを組み込みます。  ※Unityを終了させた状態で実行してください。"
                        : L"UnityからLustraveneを取り外します。  ※Unityを終了させた状態で実行してください。");
            EXPECT_EQ(confirmation.style, os::MB_OKCANCEL | os::MB_ICONWARNING);
            EXPECT_EQ(confirmation.caption, L"Morvel Lustravene for Unity");
            EXPECT_EQ(confirmation.owner, form->Handle());
            // No report means the handler hands the work to one elevated instance, not silent,
            // owned by this window and given both tool paths.
            if (expected.empty()) {
                EXPECT_EQ(recorder.boxes().size(), 1u);
                ASSERT_EQ(elevated.size(), 1u);
                EXPECT_FALSE(elevated[0].silent);
                EXPECT_EQ(elevated[0].install, install);
                EXPECT_EQ(elevated[0].window, form->Handle());
                EXPECT_EQ(elevated[0].tool, tool());
                EXPECT_EQ(elevated[0].outside, os::from_path(folder.outside));
                // Refreshed at once: the elevated instance has not run yet, the state is unchanged.
                EXPECT_EQ(form->ButtonUnInstall->isEnabled(), c.state == 1);
            } else {
                EXPECT_TRUE(elevated.empty());
                // A report instead: exactly the confirmation plus one information box, and nothing
                // started elevated.
                ASSERT_EQ(recorder.boxes().size(), 2u);
                EXPECT_EQ(recorder.boxes()[1].text, expand(expected));
                EXPECT_EQ(recorder.boxes()[1].style, os::MB_OK | os::MB_ICONINFORMATION);
            }
            // A click refreshes the display and can disable either button, so both are enabled
            // again for the next click.
            form->ButtonReInstall->setEnabled(true);
            form->ButtonUnInstall->setEnabled(true);
        }
        os::MessageBoxRecorder recorder;
        elevated.clear();
        form->ButtonCheckStateClick(); // its button lies in a disabled group
        ASSERT_EQ(recorder.boxes().size(), 1u) << "no confirmation";
        EXPECT_EQ(recorder.boxes()[0].text, expand(c.check));
        EXPECT_TRUE(elevated.empty());
    }
}

TEST_F(StateDisplay, CancelledConfirmationAndDisabledButtonsDoNothing) {
    // State 2 enables install only; the first click is cancelled at its confirmation.
    const auto form = start_in_state(2);
    boxes.answer_next(os::IDCANCEL);
    QTest::mouseClick(form->ButtonReInstall, Qt::LeftButton);
    EXPECT_EQ(boxes.boxes().size(), 1u);
    EXPECT_TRUE(elevated.empty());
    form->ButtonUnInstallClick(); // disabled in state 2
    // Called directly, past Qt's refusal of clicks on disabled buttons, the handler still shows
    // nothing and starts nothing.
    EXPECT_EQ(boxes.boxes().size(), 1u);
    EXPECT_TRUE(elevated.empty());
}

TEST_F(StateDisplay, CompletionMessageRefreshesTheDisplayAndIsAnswered) {
    const auto form = start_in_state(2);
    ASSERT_NE(form->Handle(), 0u);
    // os::send_message blocks until the window answers, and the window only runs while this thread
    // processes events. So the send runs on another thread, while this one processes events every
    // 5 ms until the answer is ready.
    const auto send = [&](std::uint64_t wparam, std::int64_t lparam, std::uint32_t message = 0x8065) {
        auto answer = std::async(std::launch::async, [=, handle = form->Handle()] {
            return os::send_message(handle, message, wparam, lparam);
        });
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        return answer.get();
    };

    // The folder becomes installed behind the form's back, so only a refresh can show the OK
    // layout.
    folder.installed();
    // A different message number gets the same answer but leaves the display as it was.
    EXPECT_EQ(send(0x1234, -7, 0x8066), std::optional<std::int64_t>(0)) << "other messages are answered too";
    EXPECT_FALSE(form->Layout_PVR_OK->isVisible());
    EXPECT_EQ(send(0x1234, -7), std::optional<std::int64_t>(0));
    EXPECT_TRUE(form->Layout_PVR_OK->isVisible()) << "any wParam and lParam";
    EXPECT_TRUE(form->ButtonUnInstall->isEnabled());

    // After close, isVisible is false for every child. isVisibleTo(form) still tells whether the
    // OK layout is the one shown inside the form, and it stays shown because the state 2 files put
    // back are not read.
    form->close();
    arrange_state(2);
    EXPECT_EQ(send(0, 0), std::optional<std::int64_t>(0)) << "answered after the hook is gone";
    EXPECT_TRUE(form->Layout_PVR_OK->isVisibleTo(form.get())) << "no refresh without the hook";
    EXPECT_TRUE(boxes.boxes().empty());
}

// An error in a handler is shown as the application's error box; the window goes on, and the sender of the
// completion message gets its answer before the box.
TEST_F(StateDisplay, HandlerErrorsAreShownAndTheWindowGoesOn) {
    const auto form = start_in_state(2);
    // A link to itself: following it fails with a loop error, so the check raises
    // fs::filesystem_error instead of finding the file either there or gone.
    fs::create_symlink(folder.outside, folder.outside); // the existence test cannot tell
    EXPECT_THROW(form->ButtonCheckStateClick(), fs::filesystem_error)
        << "called directly, it reaches the caller";
    EXPECT_TRUE(boxes.boxes().empty());

    // Through a click the same error becomes the second box, after the confirmation, and names the
    // outside tool's file.
    boxes.answer_next(os::IDOK);
    QTest::mouseClick(form->ButtonReInstall, Qt::LeftButton);
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[1].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_NE(boxes.boxes()[1].text.find(L"PVRTexTool_org.exe"), std::wstring::npos);
    EXPECT_TRUE(elevated.empty());

    std::optional<std::int64_t> answer;
    // The completion message comes from another thread. qWaitFor processes events until the
    // handler's third box, an error, is recorded, and the join then collects the answer.
    std::thread sender([&, handle = form->Handle()] { answer = os::send_message(handle, 0x8065, 0, 0); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return boxes.boxes().size() == 3; }, 10000));
    sender.join();
    EXPECT_EQ(answer, std::optional<std::int64_t>(0)) << "answered by the window, not dropped";
    EXPECT_EQ(boxes.boxes()[2].style, os::MB_OK | os::MB_ICONERROR);

    // Removing the loop and installing makes state 1, where install reports success without an
    // elevated start: boxes 3 and 4 are its confirmation and its report.
    fs::remove(folder.outside);
    folder.installed();
    QTest::mouseClick(form->ButtonReInstall, Qt::LeftButton);
    EXPECT_EQ(boxes.boxes().size(), 5u) << "the window still works: confirmation and report";
    EXPECT_EQ(boxes.boxes()[4].text, L"UnityへLustraveneを組み込みました。");
}

} // namespace

// The whole chain once: the window asks, the real tool runs as the elevated instance and swaps the files,
// its completion message reaches the window, and the window shows the new state. Then the way back.
#include "forms_fixture.h"
#include "os/command_line.h"
#include "os/module.h"

#include <QPushButton>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace formstest;

// A launcher in front of the elevated instance (as pkexec would be) that holds it back while the test
// holds a lock: the window's own refresh right after the start then surely sees the old state, and the
// new state can only come with the completion message, which the elevated instance sends after its report.
class ElevatedGate {
public:
    explicit ElevatedGate(fs::path file) : file_(std::move(file)) {}
    ~ElevatedGate() { release(); }
    ElevatedGate(const ElevatedGate&) = delete;
    ElevatedGate& operator=(const ElevatedGate&) = delete;

    // The launcher's command line: flock(1) runs the tool once it has the lock.
    std::string launcher() const { return "flock " + os::to_utf8(os::quote_argument(os::from_path(file_))); }
    // Takes the lock, which the previous elevated instance's launcher holds until that instance has ended;
    // false when it could not be had within a minute.
    bool hold() {
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fd_ >= 0;
    }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path file_;
    int fd_ = -1;
};

TEST_F(FormsTest, InstallAndRemovalThroughTheRealElevatedInstance) {
    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";
    const fs::path elevated_boxes = folder.root / "elevated boxes";
    ElevatedGate gate(folder.root / "elevated gate");
    testsupport::ScopedEnv launcher("BREVOK_RUNAS_LAUNCHER", gate.launcher());
    testsupport::ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG", elevated_boxes.string());
    os::ScopedModulePath real_tool(program);
    folder.outside_tool_in_place();
    write_settings("");
    auto s = services();
    s.run_elevated = nullptr; // the real RunElevated
    lustravene::TMainForm form(s);
    ASSERT_TRUE(form.FormCreate());
    ASSERT_TRUE(form.Layout_PVR_NG->isVisible());

    ASSERT_TRUE(gate.hold());
    QTest::mouseClick(form.ButtonReInstall, Qt::LeftButton);
    EXPECT_TRUE(form.Layout_PVR_NG->isVisible()) << "refreshed at once, before the elevated instance ran";
    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Layout_PVR_OK->isVisible(); }, 60000))
        << "the completion message refreshed the display";
    EXPECT_EQ(testsupport::read_file(folder.tool), testsupport::read_file(testsupport::bin_dir() / "brevok"));
    EXPECT_EQ(folder.read(folder.outside), configtest::outside_tool_script());
    EXPECT_TRUE(form.ButtonUnInstall->isEnabled());
    EXPECT_FALSE(form.ButtonReInstall->isEnabled());
    auto reports = os::read_message_box_log(elevated_boxes);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, L"UnityへLustraveneを組み込みました。");
    EXPECT_EQ(reports[0].owner, form.Handle()) << "owned by the window that asked";

    ASSERT_TRUE(gate.hold());
    QTest::mouseClick(form.ButtonUnInstall, Qt::LeftButton);
    EXPECT_TRUE(form.Layout_PVR_OK->isVisible()) << "refreshed at once, before the elevated instance ran";
    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Layout_PVR_NG->isVisible(); }, 60000));
    EXPECT_EQ(folder.read(folder.tool), configtest::outside_tool_script());
    EXPECT_FALSE(fs::exists(folder.outside));
    reports = os::read_message_box_log(elevated_boxes);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].text, L"UnityからLustraveneを取り外しました。");
    EXPECT_EQ(box_texts().size(), 2u) << "the two confirmations, answered OK";
}

} // namespace

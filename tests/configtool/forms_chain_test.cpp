// The whole chain once: the window asks, the real tool runs as the elevated instance and swaps the files,
// its completion message reaches the window, and the window shows the new state. Then the way back.
#include "forms_fixture.h"
#include "os/module.h"

#include <QPushButton>

namespace {

using namespace formstest;

TEST_F(FormsTest, InstallAndRemovalThroughTheRealElevatedInstance) {
    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";
    const fs::path elevated_boxes = folder.root / "elevated boxes";
    testsupport::ScopedEnv no_launcher("BREVOK_RUNAS_LAUNCHER", "");
    testsupport::ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG", elevated_boxes.string());
    os::ScopedModulePath real_tool(program);
    folder.outside_tool_in_place();
    write_settings("");
    auto s = services();
    s.run_elevated = nullptr; // the real RunElevated
    lustravene::TMainForm form(s);
    ASSERT_TRUE(form.FormCreate());
    ASSERT_TRUE(form.Layout_PVR_NG->isVisible());

    QTest::mouseClick(form.ButtonReInstall, Qt::LeftButton);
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

    QTest::mouseClick(form.ButtonUnInstall, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Layout_PVR_NG->isVisible(); }, 60000));
    EXPECT_EQ(folder.read(folder.tool), configtest::outside_tool_script());
    EXPECT_FALSE(fs::exists(folder.outside));
    reports = os::read_message_box_log(elevated_boxes);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].text, L"UnityからLustraveneを取り外しました。");
    EXPECT_EQ(box_texts().size(), 2u) << "the two confirmations, answered OK";
}

} // namespace

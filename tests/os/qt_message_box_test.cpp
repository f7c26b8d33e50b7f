/*
 * Tests the Qt backend of the message box on the off-screen platform. The fixture builds one
 * QApplication for the whole suite. show queues a zero-delay timer, whose callback finds the box
 * as the active modal widget and lets the test check it and press a button; backend.show then
 * returns that button's result. The tests cover title, text, icon, button set, default button, the
 * result for each button, and parenting to a window registered for an owner handle.
 */
#include "os/qt_message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace {

// The Qt box shown on the off-screen platform; a timer plays the user.
class QtBox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before QApplication is built, since Qt picks the platform while it is constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "os_qt_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    static void TearDownTestSuite() { app.reset(); }
    static std::unique_ptr<QApplication> app;

    os::qt::QtMessageBox backend;

    // Shows the box; `user` acts on it once it is up.
    int show(unsigned style, std::function<void(QMessageBox&)> user, os::WindowHandle owner = 0) {
        // The timer fires from the event loop the modal box runs, so by then the box is the active
        // modal widget; ASSERT_NE there returns only from the lambda.
        QTimer::singleShot(0, [user] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            user(*box);
        });
        // Non-ASCII text with a line break checks the conversion from the wide strings.
        return backend.show({owner, L"本文\nsecond line", L"Morvel Lustravene for Unity", style});
    }
};
std::unique_ptr<QApplication> QtBox::app;

TEST_F(QtBox, ShowsTheStyleAndAnswersWithTheButtonPressed) {
    EXPECT_TRUE(backend.available());
    const int result =
        show(os::MB_YESNOCANCEL | os::MB_DEFBUTTON2 | os::MB_ICONWARNING, [](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Morvel Lustravene for Unity");
            EXPECT_EQ(box.text(), QString::fromUtf8("本文\nsecond line"));
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            // MB_DEFBUTTON2 on Yes, No and Cancel makes No the default.
            EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
            box.button(QMessageBox::Cancel)->click();
        });
    EXPECT_EQ(result, os::IDCANCEL);

    EXPECT_EQ(show(os::MB_OK | os::MB_ICONINFORMATION,
                   [](QMessageBox& box) {
                       EXPECT_EQ(box.icon(), QMessageBox::Information);
                       box.defaultButton()->click();
                   }),
              os::IDOK);
    EXPECT_EQ(show(os::MB_ABORTRETRYIGNORE | os::MB_DEFBUTTON3 | os::MB_ICONERROR,
                   [](QMessageBox& box) {
                       EXPECT_EQ(box.icon(), QMessageBox::Critical);
                       // MB_DEFBUTTON3 makes Ignore the default, so clicking it answers IDIGNORE.
                       box.defaultButton()->click();
                   }),
              os::IDIGNORE);
}

TEST_F(QtBox, OwnedByTheRegisteredWindowOfItsHandle) {
    QWidget window;
    // A box given handle 0x51 as owner must get this window as parent.
    os::qt::register_owner_window(0x51, &window);
    show(
        os::MB_OK,
        [&](QMessageBox& box) {
            EXPECT_EQ(box.parentWidget(), &window);
            box.defaultButton()->click();
        },
        0x51);
    // Once unregistered, the same handle maps to no window, and the box has no parent.
    os::qt::unregister_owner_window(0x51);
    show(
        os::MB_OK,
        [](QMessageBox& box) {
            EXPECT_EQ(box.parentWidget(), nullptr) << "a handle of another process has no window here";
            box.defaultButton()->click();
        },
        0x51);
}

} // namespace

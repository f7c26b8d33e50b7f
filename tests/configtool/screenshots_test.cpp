// Writes pictures of the windows into the build tree (screenshots/) for review: the main window in both
// states, the splash window over it and the agreement dialog in both interface languages, and one box.
#include "forms_fixture.h"
#include "lustravene/app.h"
#include "lustravene/disp_eula_form.h"
#include "os/qt_message_box.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

namespace {

using namespace formstest;

class Screenshots : public FormsTest {
protected:
    const fs::path dir = fs::path(BREVOK_BINARY_DIR) / "screenshots";
    void save(const QPixmap& picture, const std::string& name) {
        fs::create_directories(dir);
        EXPECT_TRUE(picture.save(QString::fromStdString((dir / name).string()), "PNG")) << name;
        EXPECT_GT(fs::file_size(dir / name), 0u) << name;
    }
};

TEST_F(Screenshots, OfEveryWindow) {
    fs::copy_file(testsupport::source_dir() / "configtool" / "resources" / "eula_ja.txt",
                  exe_dir / "eula_ja.txt", fs::copy_options::overwrite_existing);
    folder.installed();
    write_settings("");
    save(start()->grab(), "main_installed.png");
    fs::remove(folder.outside);
    folder.outside_tool_in_place();
    save(start()->grab(), "main_not_installed.png");

    for (const auto& [code, id] : {std::pair{L"ja", "1041"}, std::pair{L"en", "1033"}}) {
        const std::string suffix = code == std::wstring(L"ja") ? "ja" : "en";
        testsupport::ScopedEnv language("BREVOK_UI_LANGUAGE", id);
        lustravene::ResetGuiStringsForTests(code);
        // The splash window where the start-up puts it, over the main window.
        eula_user = [&] {
            auto* main = lustravene::SplashForm->parentWidget();
            QPixmap picture = main->grab();
            QPainter painter(&picture);
            painter.drawPixmap(lustravene::SplashForm->geometry().topLeft() - main->geometry().topLeft(),
                               lustravene::SplashForm->grab());
            painter.end();
            save(picture, "splash_" + suffix + ".png");
            return 1;
        };
        fs::remove(data / "AgreementInfo.dat");
        start();
        lustravene::TDispEulaForm dialog(nullptr);
        dialog.show();
        save(dialog.grab(), "eula_" + suffix + ".png");
    }

    // The confirmation before installing, as the Qt back end shows it.
    lustravene::ResetGuiStringsForTests(L"ja");
    os::qt::QtMessageBox backend;
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        save(box->grab(), "box_reinstall.png");
        box->close();
    });
    backend.show({0, lustravene::GetGuiText(L"ReInstallMsg"), lustravene::kProductTitle,
                  os::MB_OKCANCEL | os::MB_ICONWARNING});
}

} // namespace

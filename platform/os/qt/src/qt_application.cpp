#include "os/qt_application.h"

#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os::qt {

namespace {

constexpr char kOffscreen[] = "offscreen";

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether a platform list in Qt's form ("name:arguments;name...") names the off-screen platform.
bool names_offscreen(std::string_view list) {
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        const std::string_view entry = list.substr(0, end);
        std::string name(entry.substr(0, std::min(entry.find(':'), entry.size())));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (name == kOffscreen)
            return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

// What Qt says while an application starts, held until it is known whether it started where it was asked.
std::mutex held_mutex;
std::vector<QString> held_lines;

void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const std::lock_guard lock(held_mutex);
    held_lines.push_back(qFormatLogMessage(type, context, text));
    if (type == QtFatalMsg) {
        // Qt ends the process after this one: what it said is all the user gets.
        for (const QString& line : held_lines)
            std::fprintf(stderr, "%s\n", qPrintable(line));
    }
}

// For the length of an application's start: QT_QPA_PLATFORM names the platforms to try, and Qt's messages
// are held.
class Start {
public:
    explicit Start(const std::string& platforms) {
        if (const char* value = std::getenv("QT_QPA_PLATFORM"))
            before_ = value;
        ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
        previous_ = qInstallMessageHandler(hold_message);
    }
    ~Start() {
        qInstallMessageHandler(previous_);
        if (before_)
            ::setenv("QT_QPA_PLATFORM", before_->c_str(), 1);
        else
            ::unsetenv("QT_QPA_PLATFORM");
        const std::lock_guard lock(held_mutex);
        if (pass_on_) {
            for (const QString& line : held_lines)
                std::fprintf(stderr, "%s\n", qPrintable(line));
        }
        held_lines.clear();
    }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    // The application on the first platform that starts; Qt gives up (and ends the process) when none does.
    std::unique_ptr<QApplication> application() {
        // Qt keeps argc and argv for the application's life; only the program's name goes to it.
        static int argc = 1;
        static char* argv[] = {program_invocation_name, nullptr};
        return std::make_unique<QApplication>(argc, argv);
    }
    // What Qt said goes to standard error, as it would have without holding, rather than being dropped.
    void pass_on() { pass_on_ = true; }

private:
    std::optional<std::string> before_;
    QtMessageHandler previous_ = nullptr;
    bool pass_on_ = false;
};

} // namespace

bool display_available() {
    return env_set("QT_QPA_PLATFORM") || env_set("WAYLAND_DISPLAY") || env_set("DISPLAY");
}

std::unique_ptr<QApplication> open_display() {
    if (!display_available())
        return nullptr;
    std::string wanted;
    if (env_set("QT_QPA_PLATFORM")) {
        wanted = std::getenv("QT_QPA_PLATFORM");
    } else {
        // Qt's own order, for the displays that are named.
        if (env_set("WAYLAND_DISPLAY"))
            wanted += "wayland;";
        if (env_set("DISPLAY"))
            wanted += "xcb;";
    }
    // The off-screen platform always starts, so Qt never gives up; unless it was asked for, the application
    // landing there means that no display could be opened.
    const bool offscreen_wanted = names_offscreen(wanted);
    Start start(offscreen_wanted ? wanted : wanted + ";" + kOffscreen);
    std::unique_ptr<QApplication> app = start.application();
    if (!offscreen_wanted && QGuiApplication::platformName() == QLatin1String(kOffscreen))
        return nullptr;
    start.pass_on();
    return app;
}

std::unique_ptr<QApplication> open_offscreen() {
    Start start(kOffscreen);
    std::unique_ptr<QApplication> app = start.application();
    start.pass_on();
    return app;
}

} // namespace os::qt

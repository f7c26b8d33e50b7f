/*
 * Tests the Qt start-up helpers, setting the environment per case with ScopedEnv.
 * display_available is false with QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY unset and true once
 * DISPLAY is set. open_display must return null and leave no application object when no platform
 * it would try can start, such as a display nobody serves or an unknown platform name, and gives
 * an off-screen application only when QT_QPA_PLATFORM asks for one, even after other entries.
 * open_offscreen does so whatever the environment says. Both must leave QT_QPA_PLATFORM as they
 * found it.
 */
#include "os/qt_application.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using testsupport::kUnservedWaylandDisplay;
using testsupport::kUnservedXDisplay;

// Gives no value for an unset variable, so unset and empty compare differently.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(QtApplication, DisplayAvailableWhenAnyDisplayVariableIsSet) {
    // All three are cleared first, so the result does not hang on the session running the test.
    testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt), x("DISPLAY", std::nullopt),
        w("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(os::qt::display_available());
    testsupport::ScopedEnv x_set("DISPLAY", ":0");
    EXPECT_TRUE(os::qt::display_available());
}

// Qt aborts the process when no platform it tries starts; a display that cannot be opened is no display.
TEST(QtApplication, OpensOnlyADisplayThatStartsOrTheOffScreenOneAskedFor) {
    struct Case {
        const char* what;
        // An empty optional clears that variable for the case.
        std::optional<std::string> qpa, wayland, x;
        const char* platform; // null: no application
    } cases[] = {
        {"nothing named", {}, {}, {}, nullptr},
        {"X display nobody serves", {}, {}, kUnservedXDisplay, nullptr},
        {"Wayland display nobody serves", {}, kUnservedWaylandDisplay, {}, nullptr},
        {"both", {}, kUnservedWaylandDisplay, kUnservedXDisplay, nullptr},
        {"X named as the platform", "xcb", {}, kUnservedXDisplay, nullptr},
        {"Wayland named as the platform", "wayland", kUnservedWaylandDisplay, {}, nullptr},
        {"no such platform", "nonesuch", {}, {}, nullptr},
        {"off-screen asked for", "offscreen", {}, {}, "offscreen"},
        {"off-screen after X, asked for", "xcb;OffScreen:x=1", {}, kUnservedXDisplay, "offscreen"},
    };
    // Qt reads QT_QPA_PLATFORM as a ';' separated list tried in order, so in the last case X fails
    // first and the off-screen entry with its option must still be reached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa), w("WAYLAND_DISPLAY", c.wayland),
            x("DISPLAY", c.x);
        // app is destroyed at the end of each pass, before the next case opens another.
        const std::unique_ptr<QApplication> app = os::qt::open_display();
        EXPECT_EQ(env("QT_QPA_PLATFORM"), c.qpa) << "as it was";
        if (!c.platform) {
            EXPECT_EQ(app, nullptr) << QGuiApplication::platformName().toStdString();
            // A failed open must leave no application object behind.
            EXPECT_EQ(QCoreApplication::instance(), nullptr);
            continue;
        }
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(QGuiApplication::platformName(), QString::fromLatin1(c.platform));
    }
}

TEST(QtApplication, OffScreenWhateverTheDisplay) {
    // The environment names X on a display nobody serves, which open_display would turn down.
    testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", "xcb"), x("DISPLAY", kUnservedXDisplay);
    const std::unique_ptr<QApplication> app = os::qt::open_offscreen();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_EQ(env("QT_QPA_PLATFORM"), std::optional<std::string>("xcb"));
}

} // namespace

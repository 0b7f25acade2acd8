/*
 * Runs qv::chosenWindowPlatform over a table of environments and argument lists and compares the
 * platform name it returns, where nullopt means that none is picked. The rows expect xcb when the
 * variables point to Wayland and DISPLAY is set, unless QT_QPA_PLATFORM has a value or the
 * arguments name a platform.
 */
#include "apps/desktop/native/window_platform.h"

#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

TEST(WindowPlatform, AWaylandSessionKeepsTheWindowsOnXwaylandUnlessTheUserChose)
{
    struct Case {
        const char *name;
        QStringList environment; // NAME=value
        QStringList arguments;
        std::optional<QString> expected;
    };
    const QString xcb = QStringLiteral("xcb");
    const Case cases[] = {
        {"Wayland display and Xwayland", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"}, {}, xcb},
        {"session type alone", {"XDG_SESSION_TYPE=wayland", "DISPLAY=:0"}, {}, xcb},
        {"the user's QT_QPA_PLATFORM", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1", "QT_QPA_PLATFORM=wayland"}, {}, std::nullopt},
        {"the user's -platform", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"}, {"-platform", "wayland"}, std::nullopt},
        {"the user's --platform=", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"}, {"--platform=wayland"}, std::nullopt},
        {"an empty QT_QPA_PLATFORM is no choice", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1", "QT_QPA_PLATFORM="}, {}, xcb},
        {"no Xwayland", {"WAYLAND_DISPLAY=wayland-1"}, {}, std::nullopt},
        {"an X11 session", {"DISPLAY=:0", "XDG_SESSION_TYPE=x11"}, {}, std::nullopt},
        {"other arguments", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"}, {"--microphone", "tone"}, xcb},
    };
    for (const Case &c : cases) {
        // Starts empty for each row, so neither the variables of the session running the test nor
        // those of the row before play a part.
        QProcessEnvironment environment;
        for (const QString &entry : c.environment) {
            // Splits at the first equals sign: "QT_QPA_PLATFORM=" inserts the name with an empty
            // value, which is not the same as leaving it out.
            const qsizetype equals = entry.indexOf(u'=');
            environment.insert(entry.left(equals), entry.mid(equals + 1));
        }
        EXPECT_EQ(qv::chosenWindowPlatform(environment, c.arguments), c.expected) << c.name;
    }
}

} // namespace

#include "apps/desktop/native/focused_element.h"
#include "apps/desktop/native/text_target_kind.h"

#include <gtest/gtest.h>

namespace {

using namespace qv;
using platform::ModifierFlag;
namespace VirtualKey = platform::VirtualKey;

// How the common terminal emulators, the applications whose keys are their own or whose
// copy moves the caret, and a few applications that are none of these present themselves
// to the window system: WM_CLASS, the process's name (cut to 15 bytes by the system) and
// its program.
TEST(TextTargetKindTest, ApplicationsWithKeysOfTheirOwnAreKnownByTheirWindowClassProcessOrProgram)
{
    struct Row {
        const char *instance;
        const char *className;
        const char *process;
        const char *executable;
        TextTargetKind kind;
        PasteKeystroke paste;
    };
    const PasteKeystroke primary{PasteKeystroke::Source::primarySelection, VirtualKey::insert, ModifierFlag::Shift};
    const PasteKeystroke terminalClipboard{PasteKeystroke::Source::clipboard, VirtualKey::v,
                                           ModifierFlag::Command | ModifierFlag::Shift};
    const PasteKeystroke editor{};
    const auto terminal = TextTargetKind::terminal;
    const auto ordinary = TextTargetKind::ordinary;
    const auto caretMovingCopy = TextTargetKind::caretMovingCopy;
    const auto ownKeys = TextTargetKind::ownKeys;
    const PasteKeystroke yank{PasteKeystroke::Source::clipboard, VirtualKey::insert, ModifierFlag::Shift};
    const Row rows[] = {
        {"xterm", "XTerm", "xterm", "/usr/bin/xterm", terminal, primary},
        {"uxterm", "UXTerm", "xterm", "/usr/bin/xterm", terminal, primary},
        {"rxvt", "Rxvt", "rxvt", "/usr/bin/rxvt-xpm", terminal, primary},
        {"urxvt", "URxvt", "urxvtd", "/usr/bin/urxvtd", terminal, primary},
        {"gnome-terminal-server", "Gnome-terminal", "gnome-terminal-", "/usr/libexec/gnome-terminal-server", terminal,
         terminalClipboard},
        {"konsole", "konsole", "konsole", "/usr/bin/konsole", terminal, terminalClipboard},
        {"xfce4-terminal", "Xfce4-terminal", "xfce4-terminal", "/usr/bin/xfce4-terminal", terminal, terminalClipboard},
        {"tilix", "Tilix", "tilix", "/usr/bin/tilix", terminal, terminalClipboard},
        // A script: its process goes by the script's name, its program is the interpreter.
        {"terminator", "Terminator", "terminator", "/usr/bin/python3.11", terminal, terminalClipboard},
        {"Alacritty", "Alacritty", "alacritty", "/usr/bin/alacritty", terminal, terminalClipboard},
        {"kitty", "kitty", "kitty", "/usr/lib/kitty/kitty", terminal, terminalClipboard},
        {"st-256color", "st-256color", "st", "/usr/bin/st", terminal, terminalClipboard},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "wezterm-gui", "/usr/bin/wezterm-gui", terminal,
         terminalClipboard},
        {"qterminal", "qterminal", "qterminal", "/usr/bin/qterminal", terminal, terminalClipboard},
        {"lxterminal", "Lxterminal", "lxterminal", "/usr/bin/lxterminal", terminal, terminalClipboard},
        {"mate-terminal", "Mate-terminal", "mate-terminal", "/usr/bin/mate-terminal", terminal, terminalClipboard},
        // Known only by the process behind a window without a class.
        {"", "", "xterm", "", terminal, primary},
        {"kate", "kate", "kate", "/usr/bin/kate", caretMovingCopy, editor},
        {"kwrite", "kwrite", "kwrite", "/usr/bin/kwrite", caretMovingCopy, editor},
        {"emacs", "Emacs", "emacs", "/usr/bin/emacs-gtk", ownKeys, yank},
        // A window of the Emacs server, its process named after the program.
        {"", "", "emacs-gtk", "", ownKeys, yank},
        {"mousepad", "Mousepad", "mousepad", "/usr/bin/mousepad", ordinary, editor},
        {"gnome-text-editor", "Gnome-text-editor", "gnome-text-edit", "/usr/bin/gnome-text-editor", ordinary, editor},
        {"featherpad", "FeatherPad", "featherpad", "/usr/bin/featherpad", ordinary, editor},
        {"abiword", "AbiWord", "abiword", "/usr/bin/abiword", ordinary, editor},
        // Names that merely contain a terminal's.
        {"xterminal-notes", "Stickies", "stats", "/opt/kittypaint/bin/xterm-like", ordinary, editor},
        {"", "", "", "", ordinary, editor},
    };
    for (const Row &row : rows) {
        platform::FrontWindow window;
        window.instanceName = QString::fromUtf8(row.instance);
        window.className = QString::fromUtf8(row.className);
        if (*row.process) {
            window.application = platform::RunningApplication{77, QString::fromUtf8(row.process)};
        }
        window.executable = QString::fromUtf8(row.executable);
        EXPECT_EQ(textTargetKind(window, {}), row.kind) << row.instance << " " << row.process;
        EXPECT_EQ(pasteKeystrokeFor(textTargetKind(window, {}), window), row.paste) << row.instance << " " << row.process;
    }
}

TEST(TextTargetKindTest, WithoutAWindowOrAFieldNothingIsATerminal)
{
    EXPECT_EQ(textTargetKind(std::nullopt, {}), TextTargetKind::ordinary);
    EXPECT_EQ(pasteKeystrokeFor(TextTargetKind::ordinary, std::nullopt), PasteKeystroke{});
    // A password field is pasted into as any field is.
    EXPECT_EQ(pasteKeystrokeFor(TextTargetKind::secure, std::nullopt), PasteKeystroke{});
    // A terminal known only by its role pastes the clipboard with Control-Shift-V.
    EXPECT_EQ(pasteKeystrokeFor(TextTargetKind::terminal, std::nullopt),
              (PasteKeystroke{PasteKeystroke::Source::clipboard, VirtualKey::v, ModifierFlag::Command | ModifierFlag::Shift}));
}

} // namespace

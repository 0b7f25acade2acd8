#pragma once

#include "platform/keyboard/keyboard.h"
#include "platform/workspace/workspace.h"

#include <QString>

#include <optional>

namespace qv {

struct FocusedElementReading;

// What the focused field is, as far as the keystrokes it may be sent go.
enum class TextTargetKind {
    // An editor: its selection is copied with Control-C, text pasted with Control-V.
    ordinary,
    // A terminal emulator: Control-C interrupts the program running in it and Control-V
    // types a literal ^V. Its selection is the X selection it holds; it pastes with its
    // own keystroke.
    terminal,
    // A password field: nothing is read or copied out of it.
    secure,
    // An editor whose Control-C with nothing selected copies the current line and moves
    // the caret to its start (KDE's editor component: Kate, KWrite): no copy keystroke
    // goes there. Where its field is not on the accessibility bus, its selection is the X
    // selection it holds, once the window system has said it is the user's current one;
    // text is pasted with Control-V.
    caretMovingCopy,
    // An application whose Control-C and Control-V are commands of its own (Emacs:
    // Control-C is the user's prefix key, Control-V scrolls): its selection is not read,
    // and text is pasted with Shift-Insert, its yank of the clipboard.
    ownKeys,
};

// Where a paste's text is offered, and the keystroke that makes the target take it.
struct PasteKeystroke {
    enum class Source {
        clipboard,
        // X's PRIMARY selection, the one a middle click pastes.
        primarySelection,
    };
    Source source = Source::clipboard;
    quint16 keyCode = platform::VirtualKey::v;
    platform::ModifierFlags flags = platform::ModifierFlag::Command;

    friend bool operator==(const PasteKeystroke &, const PasteKeystroke &) = default;
};

// The kind of the focused field, from both sources that may know it: the window system
// (its class, the name of the process behind it or its program: the terminals xterm,
// uxterm, rxvt and urxvt, gnome-terminal, konsole, xfce4-terminal, tilix, terminator,
// alacritty, kitty, st, wezterm, qterminal, lxterminal, mate-terminal; kate and kwrite,
// whose copy moves the caret; emacs, with keys of its own) and the accessibility
// interface (its role). Either saying "terminal" makes it one; a password field is one
// whatever its window.
// `element`: what the accessibility interface said of the focused element (nothing found
// where it was not asked).
TextTargetKind textTargetKind(const std::optional<platform::FrontWindow> &window, const FocusedElementReading &element);

// The kind last read for a window, so that a paste into the window whose selection was
// just read needs no second read of the accessibility interface.
class TextTargetKindMemory {
public:
    void remember(const std::optional<platform::FrontWindow> &window, TextTargetKind kind);
    // The kind remembered for `window`: none unless it is the window last remembered.
    std::optional<TextTargetKind> recall(const std::optional<platform::FrontWindow> &window) const;

private:
    std::optional<platform::FrontWindow> _window;
    TextTargetKind _kind = TextTargetKind::ordinary;
};

// How text is pasted into a field of `kind` in `window`: Control-V in an editor; in a
// terminal Control-Shift-V, or Shift-Insert from the PRIMARY selection in the xterm and
// rxvt families, which have no keystroke for the clipboard; Shift-Insert from the
// clipboard where the application's keys are its own.
PasteKeystroke pasteKeystrokeFor(TextTargetKind kind, const std::optional<platform::FrontWindow> &window);

} // namespace qv

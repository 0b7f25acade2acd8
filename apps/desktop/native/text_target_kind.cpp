#include "text_target_kind.h"

#include "apps/desktop/native/focused_element.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace qv {

namespace {

// The names as window classes, process names (the system keeps 15 bytes of them) and
// program names go; lower case.
const std::initializer_list<QLatin1StringView> kPrimaryPasting = {
    QLatin1StringView("xterm"),        QLatin1StringView("uxterm"), QLatin1StringView("rxvt"),
    QLatin1StringView("urxvt"),        QLatin1StringView("urxvtd"), QLatin1StringView("rxvt-unicode"),
};
const std::initializer_list<QLatin1StringView> kClipboardPasting = {
    QLatin1StringView("gnome-terminal"), QLatin1StringView("gnome-terminal-server"), QLatin1StringView("gnome-terminal-"),
    QLatin1StringView("konsole"),        QLatin1StringView("xfce4-terminal"),        QLatin1StringView("tilix"),
    QLatin1StringView("terminator"),     QLatin1StringView("alacritty"),             QLatin1StringView("kitty"),
    QLatin1StringView("st"),             QLatin1StringView("st-256color"),           QLatin1StringView("stterm"),
    QLatin1StringView("wezterm"),        QLatin1StringView("wezterm-gui"),           QLatin1StringView("qterminal"),
    QLatin1StringView("lxterminal"),     QLatin1StringView("mate-terminal"),
};

// KDE's editor component copies the current line when nothing is selected, and its
// caret goes to the line's start.
const std::initializer_list<QLatin1StringView> kCaretMovingCopy = {
    QLatin1StringView("kate"),
    QLatin1StringView("kwrite"),
};
// Control-C and Control-V are commands of their own.
const std::initializer_list<QLatin1StringView> kOwnKeys = {
    QLatin1StringView("emacs"),
    QLatin1StringView("emacs-gtk"),
    QLatin1StringView("emacs-lucid"),
};

bool listed(const std::initializer_list<QLatin1StringView> &names, const QString &name)
{
    if (name.isEmpty()) {
        return false;
    }
    // Reverse-domain classes ("org.wezfurlong.wezterm") end in the program's name.
    const QString lower = name.toLower();
    const QString last = lower.section(QLatin1Char('.'), -1);
    return std::any_of(names.begin(), names.end(), [&](QLatin1StringView listedName) {
        return lower == listedName || last == listedName;
    });
}

// The names the window system gives the front window's program.
QStringList namesOf(const platform::FrontWindow &window)
{
    QStringList names{window.instanceName, window.className};
    if (window.application) {
        names << window.application->name;
    }
    if (!window.executable.isEmpty()) {
        names << QFileInfo(window.executable).fileName();
    }
    return names;
}

bool anyListed(const std::initializer_list<QLatin1StringView> &names, const platform::FrontWindow &window)
{
    const QStringList candidates = namesOf(window);
    return std::any_of(candidates.begin(), candidates.end(), [&](const QString &name) { return listed(names, name); });
}

} // namespace

TextTargetKind textTargetKind(const std::optional<platform::FrontWindow> &window, const FocusedElementReading &element)
{
    if (element.found && element.secure) {
        return TextTargetKind::secure;
    }
    if (element.found && element.terminal) {
        return TextTargetKind::terminal;
    }
    if (window && (anyListed(kPrimaryPasting, *window) || anyListed(kClipboardPasting, *window))) {
        return TextTargetKind::terminal;
    }
    if (window && anyListed(kOwnKeys, *window)) {
        return TextTargetKind::ownKeys;
    }
    if (window && anyListed(kCaretMovingCopy, *window)) {
        return TextTargetKind::caretMovingCopy;
    }
    return TextTargetKind::ordinary;
}

namespace {

bool sameWindow(const platform::FrontWindow &a, const platform::FrontWindow &b)
{
    const auto pid = [](const platform::FrontWindow &window) {
        return window.application ? window.application->pid : qint64(0);
    };
    return a.id == b.id && pid(a) == pid(b);
}

} // namespace

void TextTargetKindMemory::remember(const std::optional<platform::FrontWindow> &window, TextTargetKind kind)
{
    _window = window;
    _kind = kind;
}

std::optional<TextTargetKind> TextTargetKindMemory::recall(const std::optional<platform::FrontWindow> &window) const
{
    // A window the window system does not name cannot be told from the next.
    if (!window || !_window || !sameWindow(*window, *_window)) {
        return std::nullopt;
    }
    return _kind;
}

PasteKeystroke pasteKeystrokeFor(TextTargetKind kind, const std::optional<platform::FrontWindow> &window)
{
    if (kind == TextTargetKind::ownKeys) {
        return {PasteKeystroke::Source::clipboard, platform::VirtualKey::insert, platform::ModifierFlag::Shift};
    }
    if (kind != TextTargetKind::terminal) {
        return {};
    }
    if (window && anyListed(kPrimaryPasting, *window)) {
        return {PasteKeystroke::Source::primarySelection, platform::VirtualKey::insert, platform::ModifierFlag::Shift};
    }
    return {PasteKeystroke::Source::clipboard, platform::VirtualKey::v,
            platform::ModifierFlag::Command | platform::ModifierFlag::Shift};
}

} // namespace qv

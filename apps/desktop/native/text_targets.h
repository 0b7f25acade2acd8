#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

class Clipboard;
class FocusedElementReader;
class PushToTalkHold;
class TextInputClient;
class TextTargetKindMemory;

namespace platform {
class DiagnosticLog;
class PasteRoute;
class Workspace;
} // namespace platform

// Where dictated text goes: the focused text field of the frontmost application.
class TextTarget {
public:
    virtual ~TextTarget() = default;

    // Calls `done` once, at once or later, with the selected text or none.
    virtual void selectedText(std::function<void(std::optional<QString>)> done) = 0;
    // Calls `done` once, at once or later, with [text before the selection, text after
    // it], or none.
    virtual void textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done) = 0;
    // Calls `done` once with none on success, or with an error code.
    virtual void insert(const QString &text, std::function<void(std::optional<QString>)> done) = 0;
};

// A text input of this application: the focused widget of the active window, else the
// one of the main window.
class OwnAppTextTarget final : public TextTarget {
public:
    OwnAppTextTarget(QWidget *mainWindow, platform::DiagnosticLog &log);

    void selectedText(std::function<void(std::optional<QString>)> done) override;
    void textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done) override;
    void insert(const QString &text, std::function<void(std::optional<QString>)> done) override;

private:
    std::unique_ptr<TextInputClient> focusedField() const;

    QPointer<QWidget> _mainWindow;
    platform::DiagnosticLog &_log;
};

// The focused element of the frontmost other application: read through accessibility
// (or, for the selection, by copying it), written by pasting. The copy is left out where
// Control-C means something else (a terminal's interrupt: its selection is the X
// selection it holds), from a password field, and for a push-to-talk tap; on X what it
// brings counts only where the application holds that text as its X selection. A
// terminal is pasted into with its own paste keystroke. Reads answer later, whatever the
// accessibility interface takes.
class OtherAppTextTarget final : public TextTarget {
public:
    // `hold` may be none (copies go out at once).
    // `kinds`: the adapter's, shared by its targets.
    OtherAppTextTarget(platform::Workspace &workspace, FocusedElementReader &reader,
                       std::shared_ptr<Clipboard> clipboard, PushToTalkHold *hold,
                       std::shared_ptr<TextTargetKindMemory> kinds);

    void selectedText(std::function<void(std::optional<QString>)> done) override;
    void textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done) override;
    void insert(const QString &text, std::function<void(std::optional<QString>)> done) override;

private:
    platform::Workspace &_workspace;
    FocusedElementReader &_reader;
    // The adapter's: it goes (and puts the user's clipboard back) with the adapter, even
    // while a call still waits for its answer.
    std::weak_ptr<Clipboard> _clipboard;
    PushToTalkHold *_hold;
    std::shared_ptr<TextTargetKindMemory> _kinds;
};

// The focused element of a native Wayland window (no X window has the focus), found on
// the accessibility bus. An editable element that is no password field takes the text
// at its caret (over its selection) through the accessibility interface; any other goes
// through the first paste route that can send its paste keystroke, with the clipboard
// that keystroke reads. No copy keystroke reaches such a window, and no X event tells
// whether a selection is the user's current one: the selection is what the bus says.
// A password field gets neither an insertion nor a paste.
class WaylandAppTextTarget final : public TextTarget {
public:
    struct Route {
        platform::PasteRoute *route = nullptr;
        // The adapter's, see OtherAppTextTarget.
        std::weak_ptr<Clipboard> clipboard;
    };

    WaylandAppTextTarget(FocusedElementReader &reader, std::vector<Route> routes, platform::DiagnosticLog &log);

    void selectedText(std::function<void(std::optional<QString>)> done) override;
    void textAround(std::function<void(std::optional<std::pair<QString, QString>>)> done) override;
    void insert(const QString &text, std::function<void(std::optional<QString>)> done) override;

private:
    FocusedElementReader &_reader;
    std::vector<Route> _routes;
    platform::DiagnosticLog &_log;
};

} // namespace qv

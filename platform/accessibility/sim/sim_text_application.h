#pragma once

#include "platform/accessibility/accessibility.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "runtime/async/clock.h"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace qv::platform {

// Another application with one text field, scripted by tests and the local run. While
// it is frontmost it answers the accessibility interface about its field and acts on
// the copy and paste keystrokes the way ordinary editors do: Command-C copies the
// selection (or, like many code editors, the whole current line when nothing is
// selected), Command-V reads the clipboard's plain text, at the moments it is told to,
// and types what the first read gave over the selection.
class SimTextApplication {
public:
    SimTextApplication(RunningApplication application, SimKeyboard &keyboard, SimPasteboard &pasteboard,
                       SimWorkspace &workspace, Clock &clock);
    ~SimTextApplication();
    SimTextApplication(const SimTextApplication &) = delete;
    SimTextApplication &operator=(const SimTextApplication &) = delete;

    const RunningApplication &application() const { return _application; }

    // The field.
    QString text;
    TextRange selection; // length 0: the caret
    bool hasFocusedField = true;

    // How it answers the accessibility interface.
    bool accessible = true;
    // A password field: its value and selection are not read out.
    bool secure = false;
    // A terminal's screen, by its role (it still acts as an editor on the keystrokes).
    bool terminal = false;
    // Whether it offers the selected text itself, or only the range and the value.
    bool reportsSelectedText = true;
    bool acceptsAccessibilityWrites = true;

    // When, after Command-V, it reads the clipboard; empty: it never does.
    std::vector<std::chrono::milliseconds> pasteReads = {std::chrono::milliseconds(0)};
    bool copiesLineWithoutSelection = false;

    // What it saw.
    int manualAccessibilityRequests = 0;
    std::vector<std::optional<QString>> pasteReadResults;
    int copies = 0;

    // Puts the caret at `position`.
    void placeCaret(qint64 position) { selection = {position, 0}; }
    void select(qint64 location, qint64 length) { selection = {location, length}; }
    QString selectedText() const;
    bool isFrontmost() const;

    std::shared_ptr<AccessibilityElement> applicationElement();

private:
    void keystroke(const SimKeystroke &keystroke);
    void copy();
    void pasteRead(bool first);
    void typeOverSelection(const QString &typed);

    RunningApplication _application;
    SimPasteboard &_pasteboard;
    SimWorkspace &_workspace;
    Clock &_clock;
    StreamSubscription _keystrokes;
    std::vector<Timer> _timers;
    // Elements handed out hold this weakly: they fail every read once the application is gone.
    std::shared_ptr<SimTextApplication *> _self;
};

// The accessibility interface of the simulated session: the registered applications
// answer; an unknown process has an element that answers nothing.
class SimAccessibility final : public Accessibility {
public:
    void add(SimTextApplication &application);
    void remove(const SimTextApplication &application);

    std::shared_ptr<AccessibilityElement> applicationElement(qint64 pid) override;

private:
    std::map<qint64, SimTextApplication *> _applications;
};

} // namespace qv::platform

#pragma once

#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

class QCheckBox;

namespace qv {

class PushToTalkShortcutService;
class SettingsSection;

// Under the shortcut (the editor, the onboarding's shortcut steps): on a Wayland desktop
// whose global shortcuts cannot bind the combination in force (modifiers alone, fn), that
// apps running natively there will not notice it, and which combination they would.
// Hidden elsewhere and while a new combination is being recorded.
class WaylandShortcutNote : public QLabel {
    Q_OBJECT

public:
    WaylandShortcutNote(PushToTalkShortcutService &shortcuts, QWidget *parent);
    ~WaylandShortcutNote() override;

    // Whether the note has something to say now (shown or not).
    bool applies() const { return _applies; }

private:
    void render();

    PushToTalkShortcutService &_shortcuts;
    bool _applies = false;
    StreamSubscription _sources;
    StreamSubscription _capturing;
};

// The switch for reading the keyboard devices, on a Wayland session only: it takes effect
// at once; a user outside the `input` group who turns it on is told so and it stays off.
class KeyboardDevicesSection : public QWidget {
    Q_OBJECT

public:
    KeyboardDevicesSection(PushToTalkShortcutService &shortcuts, std::weak_ptr<ErrorReporter> errors, QWidget *parent);
    ~KeyboardDevicesSection() override;

    QCheckBox *checkbox() const { return _checkbox; }
    // What went wrong, or that no keyboard device can be read; hidden otherwise.
    QLabel *message() const { return _message; }

private:
    enum class Refusal { none, notInInputGroup, failed };
    friend QCoro::Task<void> switchDevices(QPointer<KeyboardDevicesSection> section, bool on);

    void render();

    PushToTalkShortcutService &_shortcuts;
    std::weak_ptr<ErrorReporter> _errors;
    SettingsSection *_section = nullptr;
    QCheckBox *_checkbox = nullptr;
    QLabel *_message = nullptr;
    Refusal _refusal = Refusal::none;
    bool _switching = false;
    StreamSubscription _sources;
};

} // namespace qv

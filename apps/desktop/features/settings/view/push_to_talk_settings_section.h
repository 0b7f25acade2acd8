#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "packages/common/widgets/provider_scope.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace qv {

class PushToTalkShortcutService;
class SettingsSection;

// Key caps in one row, 4 px apart.
class KeyTiles : public QWidget {
    Q_OBJECT

public:
    KeyTiles(const QStringList &labels, QWidget *parent);
    QStringList labels() const { return _labels; }

private:
    QStringList _labels;
};

// Shows the push-to-talk combination in force and records a new one: "Change" starts
// recording, the first key released of those pressed since ends an attempt (a key held
// from before ends nothing), and an attempt with a modifier is
// handed to `onAccepted`. While it records it holds the service's capturing flag, so the
// keys pressed start no dictation.
class ShortcutEditor : public QWidget {
    Q_OBJECT

public:
    ShortcutEditor(PushToTalkShortcutService &shortcuts, std::function<void(const KeyCombo &)> onAccepted,
                   QWidget *parent);
    ~ShortcutEditor() override;

    bool isCapturing() const { return _capturing; }
    bool isModifierMissing() const { return _modifierMissing; }
    // A key that cannot be recorded was pressed: the editor asks for a combination again.
    bool isRefused() const { return _refused; }
    // The caps shown now (empty while the "press a key" prompt shows).
    QStringList shownLabels() const;
    QPushButton *button() const { return _button; }
    QLabel *message() const { return _message; }

    void startCapture();
    void cancelCapture();

protected:
    bool event(QEvent *event) override;

private:
    bool handleKey(QKeyEvent *event);
    void finishCapture();
    void giveFocusBack();
    // A key the combination cannot hold: the attempt is refused and the editor asks for a
    // combination again.
    void refuseAttempt();
    void render();

    PushToTalkShortcutService &_shortcuts;
    std::function<void(const KeyCombo &)> _onAccepted;
    QList<LogicalKey> _shownKeys;
    QList<LogicalKey> _attemptKeys;
    // The recordable keys pressed while recording and down now: only their releases end
    // an attempt, and a new attempt after a refused one starts with them.
    QList<LogicalKey> _heldKeys;
    // An attempt was refused: its releases end nothing, the next key starts a new one.
    bool _refused = false;
    bool _capturing = false;
    bool _modifierMissing = false;
    SettingsSection *_section = nullptr;
    QWidget *_display = nullptr;
    QPushButton *_button = nullptr;
    QLabel *_message = nullptr;
    StreamSubscription _comboChanges;
};

// The "Shortcuts" section: the editor over a PushToTalkShortcutCubit of its own, made
// with the settings store above it; a failed store shows "Something went wrong.".
class PushToTalkSettingsSection : public ProviderScope {
    Q_OBJECT

public:
    explicit PushToTalkSettingsSection(QWidget *parent);
    ~PushToTalkSettingsSection() override;

    ShortcutEditor *editor() const { return _editor; }

private:
    ShortcutEditor *_editor = nullptr;
    StreamSubscription _states;
};

} // namespace qv

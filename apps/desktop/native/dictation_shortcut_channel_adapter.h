#pragma once

#include "platform/keyboard/keyboard.h"
#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <set>
#include <vector>

namespace qv {

namespace platform {
class DiagnosticLog;
class PermissionChecks;
} // namespace platform

class PushToTalkHold;

// "quorvane/dictation_shortcut" on the main instance: watches the keyboard for the
// push-to-talk combination the app hands over and tells the app when it becomes fully
// held ("pressed"), stops being held ("released") or is spoilt by another key while
// held ("cancelled"). Telling taps from holds is the app's business.
class DictationShortcutChannelAdapter {
public:
    DictationShortcutChannelAdapter(BinaryMessenger &messenger, platform::Keyboard &keyboard,
                                    platform::PermissionChecks &permissions, platform::DiagnosticLog &log,
                                    PushToTalkHold *hold = nullptr);
    ~DictationShortcutChannelAdapter();
    DictationShortcutChannelAdapter(const DictationShortcutChannelAdapter &) = delete;
    DictationShortcutChannelAdapter &operator=(const DictationShortcutChannelAdapter &) = delete;

    // Removes the monitors and forgets what is held; nothing is sent.
    void stopMonitoring();
    bool isListening() const { return !_monitors.empty(); }

private:
    QCoro::Task<QCborValue> answer(MethodCall call);
    void setCombo(const QStringList &names);
    void startMonitoring();
    void handle(const platform::KeyEvent &event);
    void evaluate(platform::ModifierFlags flags);
    void send(const QString &method);

    MethodChannel _channel;
    std::vector<StreamSubscription> _monitors;
    platform::ModifierFlags _requiredFlags;
    std::set<quint16> _modifierKeyCodes;
    QSet<QString> _requiredCharacters;
    QSet<QString> _heldCharacters;
    bool _isPressed = false;
    bool _isSuppressed = false;

    platform::Keyboard &_keyboard;
    platform::PermissionChecks &_permissions;
    platform::DiagnosticLog &_log;
    PushToTalkHold *_hold;
};

} // namespace qv

#pragma once

#include "platform/keyboard/combo_matcher.h"
#include "platform/keyboard/keyboard.h"
#include "platform/push_to_talk/push_to_talk_source.h"
#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"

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
class SessionPermissionChecks;

// "quorvane/dictation_shortcut" on the main instance: watches the keyboard for the
// push-to-talk combination the app hands over and tells the app when it becomes fully
// held ("pressed"), stops being held ("released") or is spoilt by another key while
// held ("cancelled"), and, on a Wayland session, when a combination handed over is seen
// in none of the native Wayland windows ("unseen"). Telling taps from holds is the app's business. The keyboard's
// monitors are one source; `sources` are the others (they see what X does not): the
// combination counts as held while any source holds it.
class DictationShortcutChannelAdapter {
public:
    DictationShortcutChannelAdapter(BinaryMessenger &messenger, platform::Keyboard &keyboard,
                                    platform::PermissionChecks &permissions, platform::DiagnosticLog &log,
                                    PushToTalkHold *hold = nullptr,
                                    std::vector<platform::PushToTalkSource *> sources = {},
                                    const SessionPermissionChecks *session = nullptr);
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
    // An edge from the keyboard (`holder` -1) or from source `holder`.
    void edge(int holder, platform::PushToTalkEdge edge);
    void send(const QString &method);

    MethodChannel _channel;
    std::vector<StreamSubscription> _monitors;
    // The keyboard's own edges, held as holder -1.
    platform::ComboMatcher _matcher{[this](platform::PushToTalkEdge e) { edge(-1, e); }};

    platform::Keyboard &_keyboard;
    std::vector<platform::PushToTalkSource *> _sources;
    std::vector<StreamSubscription> _sourceEdges;
    // Who holds the combination now: -1 the keyboard, else a source's index.
    std::set<int> _holders;
    const SessionPermissionChecks *_session;

    platform::PermissionChecks &_permissions;
    platform::DiagnosticLog &_log;
    PushToTalkHold *_hold;
};

} // namespace qv

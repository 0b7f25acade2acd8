#pragma once

#include "packages/common/features/dictation/key_combo.h"
#include "runtime/async/stream.h"
#include "runtime/channels/method_channel.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <variant>

namespace qv {

class BinaryMessenger;
class ErrorReporter;
class PushToTalkShortcutService;

// The channel of the global push-to-talk monitor in the native host.
inline constexpr QLatin1StringView kDictationShortcutChannel("quorvane/dictation_shortcut");

// The app's end of the push-to-talk monitor: keeps the native side's combination equal
// to the one in force (empty while a new one is being recorded) and turns the native
// side's messages into streams. Every stream delivers on a later turn. What the native
// side says of its push-to-talk sources ("sources") goes to the combination's service,
// which also switches the keyboard devices through this client while it runs.
class DictationShortcutService {
public:
    // An event that carries no value.
    using Signal = std::monostate;

    // Hands the native side the current combination at once. `errors` receives failures
    // of the background work that nobody else could receive.
    DictationShortcutService(BinaryMessenger &messenger, PushToTalkShortcutService &shortcuts,
                             std::weak_ptr<ErrorReporter> errors);
    ~DictationShortcutService();
    DictationShortcutService(const DictationShortcutService &) = delete;
    DictationShortcutService &operator=(const DictationShortcutService &) = delete;

    // true when the combination became held, false when it was let go.
    Stream<bool> pressed() const;
    // Another key spoilt the held combination.
    Stream<Signal> cancelled() const;
    // The native side sees the combination in none of the windows that can have the
    // focus (native Wayland windows): holding it there does nothing.
    Stream<Signal> unseen() const;
    // The combination or the recording flag changed (one event per hand-over to the
    // native side); a hand-over that failed arrives here as an error.
    Stream<Signal> changed() const;

    KeyCombo shortcut() const;

    // Stops following the combination and the native side, then closes pressed,
    // cancelled, unseen and changed in this order. The native side keeps its last combination.
    QCoro::Task<void> dispose();

private:
    struct Streams;

    QCoro::Task<QCborValue> handleMethodCall(MethodCall call);
    void setCombo();

    PushToTalkShortcutService &_shortcuts;
    // Set once dispose() gave the keyboard-devices switch back. A disposed service may be
    // released much later (its session's last holder lets go after the next session began,
    // or after the instance ended); it must not touch the push-to-talk service again.
    bool _disposed = false;
    std::weak_ptr<ErrorReporter> _errors;
    // Shared with hand-overs still in flight, which may finish after this service is gone.
    std::shared_ptr<Streams> _streams;
    MethodChannel _channel;
    StreamSubscription _comboListener;
    StreamSubscription _capturingListener;
};

} // namespace qv

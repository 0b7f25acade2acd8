#pragma once

#include "packages/common/features/dictation/dictation_key_binding.h"
#include "packages/common/features/dictation/dictation_shortcut_command.h"
#include "packages/common/features/dictation/dictation_shortcut_service.h"
#include "packages/common/features/dictation/key_combo.h"
#include "runtime/async/stream.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace qv {

class BinaryMessenger;
class Clock;
class ErrorReporter;
class PushToTalkShortcutService;

// The push-to-talk gestures of one signed-in session as dictation commands. While the
// onboarding's shortcut tests run (demo mode) the commands go to a stream of their own,
// so that practising the gestures dictates nothing.
class DictationShortcutRepository {
public:
    DictationShortcutRepository(BinaryMessenger &messenger, PushToTalkShortcutService &shortcuts, Clock &clock,
                                std::weak_ptr<ErrorReporter> errors);
    ~DictationShortcutRepository();
    DictationShortcutRepository(const DictationShortcutRepository &) = delete;
    DictationShortcutRepository &operator=(const DictationShortcutRepository &) = delete;

    // Starts turning the native side's messages into commands. A second call does nothing.
    void initialize();

    // Commands outside demo mode; a failure of the shortcut channel arrives as an error
    // (also in demo mode). Delivered on a later turn.
    Stream<DictationShortcutCommand> commands() const;
    // Commands while demo mode is on.
    Stream<DictationShortcutCommand> demoCommands() const;
    // The held state as the native side reports it.
    Stream<bool> pressed() const;
    // The native side sees the combination in none of the windows that can have the
    // focus (see DictationShortcutService::unseen).
    Stream<DictationShortcutService::Signal> unseen() const;
    // The combination in force, again at every change of it or of the recording flag.
    Stream<KeyCombo> shortcuts() const;
    KeyCombo shortcut() const;

    bool demoMode() const { return _demoMode; }
    // Ends the current gesture first, so a stop it issues still goes where the gesture's
    // start went.
    void setDemoMode(bool demoMode);

    // Hands-free dictation started or ended outside the keyboard.
    void lock();
    void unlock();

    // Ends the current gesture (a lock ends with a stop), stops listening, and closes
    // commands, then demo commands.
    QCoro::Task<void> dispose();

private:
    void add(DictationShortcutCommand command);

    DictationShortcutService _service;
    StreamController<DictationShortcutCommand> _commands;
    StreamController<DictationShortcutCommand> _demoCommands;
    StreamController<KeyCombo> _shortcuts;
    StreamSubscription _shortcutsFeed;
    DictationKeyBinding _binding;
    bool _demoMode = false;
    bool _initialized = false;
    std::vector<StreamSubscription> _subscriptions;
};

} // namespace qv

/*
 * Merges the push-to-talk edges of the keyboard and of the other sources into one sequence of
 * messages to the app, telling the hold, where one was given, just before each of them. A setCombo
 * call from the app ends what is held, hands the names to the matcher and the sources, and starts
 * the keyboard monitors anew. Key events pass through the matcher, whose edges reach edge() as
 * holder -1, while a source's edges arrive there under its index. The set of holders is the state
 * they share: a message goes out when it turns from empty to held or back.
 */
#include "dictation_shortcut_channel_adapter.h"

#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/session_permission_checks.h"
#include "platform/diagnostics/diagnostic_log.h"
#include "platform/permissions/permission_checks.h"
#include "runtime/async/spawn.h"

#include <QCborArray>

namespace qv {

namespace {

using platform::KeyEvent;
using platform::KeyEventType;

// The key names, or none when the argument is not a list of strings.
std::optional<QStringList> keyNames(const QCborValue &arguments)
{
    if (!arguments.isArray()) {
        return std::nullopt;
    }
    QStringList names;
    // One element that is not a string rejects the whole list, while an empty array passes as an
    // empty list of names.
    for (const QCborValue &element : arguments.toArray()) {
        if (!element.isString()) {
            return std::nullopt;
        }
        names.append(element.toString());
    }
    return names;
}

QLatin1StringView yesNo(bool value)
{
    return value ? QLatin1StringView("true") : QLatin1StringView("false");
}

// A message to the app that nobody waits for: with no listener on the app's side it is lost.
QCoro::Task<void> tell(MethodChannel &channel, QString method)
{
    // Just the two exceptions that mean nobody takes the message are swallowed; another one leaves
    // through the task. `method` is taken by value because the coroutine may still need it after
    // the caller's string is gone.
    try {
        co_await channel.invokeMethod(std::move(method));
    } catch (const MissingHandler &) {
    } catch (const MethodNotImplemented &) {
    }
}

} // namespace

DictationShortcutChannelAdapter::DictationShortcutChannelAdapter(BinaryMessenger &messenger, platform::Keyboard &keyboard,
                                                                 platform::PermissionChecks &permissions,
                                                                 platform::DiagnosticLog &log, PushToTalkHold *hold,
                                                                 std::vector<platform::PushToTalkSource *> sources,
                                                                 const SessionPermissionChecks *session)
    : _channel(QStringLiteral("quorvane/dictation_shortcut"), messenger)
    , _keyboard(keyboard)
    , _sources(std::move(sources))
    , _session(session)
    , _permissions(permissions)
    , _log(log)
    , _hold(hold)
{
    // The channel goes with this object, and its handler with it.
    _channel.setMethodCallHandler([this](MethodCall call) { return answer(std::move(call)); });
    // The index doubles as the holder number, so the order of `_sources` must not change
    // afterwards. These subscriptions stay when stopMonitoring runs, which removes the keyboard's
    // monitors alone.
    for (std::size_t index = 0; index < _sources.size(); ++index) {
        const int holder = static_cast<int>(index);
        _sourceEdges.push_back(
            _sources[index]->edges().listen([this, holder](const platform::PushToTalkEdge &e) { edge(holder, e); }));
    }
}

DictationShortcutChannelAdapter::~DictationShortcutChannelAdapter()
{
    stopMonitoring();
}

QCoro::Task<QCborValue> DictationShortcutChannelAdapter::answer(MethodCall call)
{
    if (call.method == QLatin1String("setCombo")) {
        // Arguments that are not a list of strings fall through to the throw below and are
        // answered like an unknown method.
        if (const auto names = keyNames(call.arguments)) {
            setCombo(*names);
            co_return QCborValue(nullptr);
        }
    }
    throw MethodNotImplemented(_channel.name(), call.method);
}

void DictationShortcutChannelAdapter::setCombo(const QStringList &names)
{
    // The release has to go out before stopMonitoring, which empties the holders without a word to
    // the app; in the other order the app would go on believing that the old combination is held.
    if (!_holders.empty()) {
        _holders.clear();
        send(QStringLiteral("released"));
    }
    stopMonitoring();
    _matcher.setCombo(names);
    for (platform::PushToTalkSource *source : _sources) {
        source->setCombo(names);
    }
    if (_session) {
        if (const QString why = _session->whyNoSourceSees(); !why.isEmpty()) {
            _log.write(QStringLiteral("[quorvane] Shortcut: while a Wayland window has the focus nothing sees the combination "
                                      "(%1); a desktop shortcut that runs \"quorvane --push-to-talk\" dictates there")
                           .arg(why));
            // The app says so where the user looks.
            spawn(tell(_channel, QStringLiteral("unseen")), {}, QStringLiteral("Shortcut"));
        }
    }
    startMonitoring();
}

void DictationShortcutChannelAdapter::startMonitoring()
{
    // Without both permissions no monitor is made and isListening() stays false, yet the other
    // sources already have the combination and still report their edges. The permissions are
    // looked at again only with the next setCombo.
    const bool trusted = _permissions.isAccessibilityTrusted();
    const bool listening = _permissions.preflightListenEventAccess();
    if (!trusted || !listening) {
        _log.write(QStringLiteral("[quorvane] Shortcut: not listening, accessibility=%1 inputMonitoring=%2")
                       .arg(yesNo(trusted), yesNo(listening)));
        return;
    }
    // A combination of modifiers alone is decided by modifier changes only, so typing
    // while it is held never spoils it.
    const platform::KeyEventTypes types = _matcher.modifiersOnly()
        ? platform::KeyEventTypes(KeyEventType::FlagsChanged)
        : (KeyEventType::KeyDown | KeyEventType::KeyUp | KeyEventType::FlagsChanged);

    auto local = _keyboard.localMonitor(types);
    auto global = _keyboard.globalMonitor(types);
    if (!local || !global) {
        _log.write(QStringLiteral("[quorvane] Shortcut: not listening, event monitors unavailable"));
        // Whichever monitor was made ends with its stream's only possible listener unborn.
        return;
    }
    _monitors.push_back(local->listen([this](const KeyEvent &event) { _matcher.handle(event); }));
    _monitors.push_back(global->listen([this](const KeyEvent &event) { _matcher.handle(event); }));
}

void DictationShortcutChannelAdapter::stopMonitoring()
{
    // The subscriptions go first, so that no key event reaches the matcher once it is reset. The
    // hold is told of a cancellation even when nobody held the combination.
    _monitors.clear();
    _matcher.reset();
    _holders.clear();
    if (_hold) {
        _hold->cancelled();
    }
}

void DictationShortcutChannelAdapter::edge(int holder, platform::PushToTalkEdge edge)
{
    using platform::PushToTalkEdge;
    // Taken before the set changes. Say source 0 presses, then the keyboard: {0} sends "pressed",
    // {-1, 0} sends nothing. When source 0 releases, {-1} remains and nothing is sent; when the
    // keyboard's press is then spoilt, the set is empty and "cancelled" goes out. The last
    // holder's edge thus picks the word.
    const bool wasHeld = !_holders.empty();
    switch (edge) {
    case PushToTalkEdge::pressed:
        _holders.insert(holder);
        if (!wasHeld) {
            send(QStringLiteral("pressed"));
        }
        return;
    case PushToTalkEdge::released:
    case PushToTalkEdge::cancelled:
        // Erasing gives 0 for a holder that is no longer in the set, so the late release of a
        // press that a toggle or a new combination has already ended sends nothing.
        if (_holders.erase(holder) == 1 && _holders.empty()) {
            send(edge == PushToTalkEdge::released ? QStringLiteral("released") : QStringLiteral("cancelled"));
        }
        return;
    case PushToTalkEdge::toggled:
        // A toggle ends whatever press is under way, from any source.
        if (wasHeld) {
            _holders.clear();
            send(QStringLiteral("released"));
        } else {
            _holders.insert(holder);
            send(QStringLiteral("pressed"));
        }
        return;
    }
}

void DictationShortcutChannelAdapter::send(const QString &method)
{
    // The hold is called directly, before the message to the app is spawned, so it does not depend
    // on the app answering.
    if (_hold) {
        if (method == QLatin1String("pressed")) {
            _hold->pressed();
        } else if (method == QLatin1String("released")) {
            _hold->released();
        } else {
            _hold->cancelled();
        }
    }
    spawn(tell(_channel, method), {}, QStringLiteral("Shortcut"));
}

} // namespace qv

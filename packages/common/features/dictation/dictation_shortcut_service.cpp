#include "dictation_shortcut_service.h"

#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "runtime/async/spawn.h"

#include <QCborArray>

namespace qv {

struct DictationShortcutService::Streams {
    StreamController<bool> pressed = StreamController<bool>::broadcast(Delivery::Async);
    StreamController<Signal> cancelled = StreamController<Signal>::broadcast(Delivery::Async);
    StreamController<Signal> unseen = StreamController<Signal>::broadcast(Delivery::Async);
    StreamController<Signal> changed = StreamController<Signal>::broadcast(Delivery::Async);
};

namespace {

constexpr QLatin1StringView kOrigin("DictationShortcutService");

// Awaits one hand-over of the combination. Its failure belongs on `changed`; once the
// service is gone it has no listener there, so it goes to the reporter instead.
template <typename Streams>
QCoro::Task<void> followHandOver(QCoro::Task<QCborValue> call, std::weak_ptr<Streams> streams)
{
    try {
        co_await std::move(call);
    } catch (...) {
        const auto alive = streams.lock();
        if (!alive || alive->changed.isClosed()) {
            throw;
        }
        alive->changed.addError(std::current_exception());
    }
}

// A call whose answer says nothing beyond its success.
QCoro::Task<void> answered(QCoro::Task<QCborValue> call)
{
    co_await std::move(call);
}

} // namespace

DictationShortcutService::DictationShortcutService(BinaryMessenger &messenger, PushToTalkShortcutService &shortcuts,
                                                   std::weak_ptr<ErrorReporter> errors)
    : _shortcuts(shortcuts), _errors(std::move(errors)), _streams(std::make_shared<Streams>()),
      _channel(QString(kDictationShortcutChannel), messenger)
{
    _channel.setMethodCallHandler([this](MethodCall call) { return handleMethodCall(std::move(call)); });
    _comboListener = _shortcuts.combo().changes().listen([this](const KeyCombo &) { setCombo(); });
    _capturingListener = _shortcuts.capturing().changes().listen([this](const bool &) { setCombo(); });
    _shortcuts.setKeyboardDevicesSwitch([this](bool on) {
        return answered(_channel.invokeMethod(QStringLiteral("setReadKeyboardDevices"), QCborValue(on)));
    });
    setCombo();
}

DictationShortcutService::~DictationShortcutService()
{
    if (!_disposed) {
        _shortcuts.setKeyboardDevicesSwitch({});
    }
}

Stream<bool> DictationShortcutService::pressed() const { return _streams->pressed.stream(); }

Stream<DictationShortcutService::Signal> DictationShortcutService::cancelled() const
{
    return _streams->cancelled.stream();
}

Stream<DictationShortcutService::Signal> DictationShortcutService::unseen() const
{
    return _streams->unseen.stream();
}

Stream<DictationShortcutService::Signal> DictationShortcutService::changed() const
{
    return _streams->changed.stream();
}

KeyCombo DictationShortcutService::shortcut() const { return _shortcuts.combo().value(); }

QCoro::Task<void> DictationShortcutService::dispose()
{
    _comboListener.cancel();
    _capturingListener.cancel();
    _shortcuts.setKeyboardDevicesSwitch({});
    _disposed = true;
    _channel.setMethodCallHandler({});
    _streams->pressed.close();
    _streams->cancelled.close();
    _streams->unseen.close();
    _streams->changed.close();
    co_return;
}

QCoro::Task<QCborValue> DictationShortcutService::handleMethodCall(MethodCall call)
{
    // Every call is answered with null; a method this side does not know is ignored.
    if (call.method == u"pressed") {
        _streams->pressed.add(true);
    } else if (call.method == u"released") {
        _streams->pressed.add(false);
    } else if (call.method == u"cancelled") {
        _streams->cancelled.add(Signal{});
    } else if (call.method == u"unseen") {
        _streams->unseen.add(Signal{});
    } else if (call.method == u"sources") {
        // A malformed description says nothing: the screens keep what they knew.
        if (std::optional<PushToTalkSources> sources = PushToTalkSources::fromCbor(call.arguments)) {
            _shortcuts.sources().setValue(std::move(sources));
        }
    }
    co_return QCborValue(nullptr);
}

void DictationShortcutService::setCombo()
{
    _streams->changed.add(Signal{});
    // While a new combination is being recorded the native side gets none, so that
    // pressing keys to record it cannot start a dictation.
    QCborArray names;
    if (!_shortcuts.capturing().value()) {
        for (LogicalKey key : _shortcuts.combo().value().keys()) {
            names.append(KeyCombo::canonicalize(key).keyLabel());
        }
    }
    QCoro::Task<QCborValue> call = _channel.invokeMethod(QStringLiteral("setCombo"), QCborValue(names));
    spawn(followHandOver(std::move(call), std::weak_ptr<Streams>(_streams)), _errors, QString(kOrigin));
}

} // namespace qv

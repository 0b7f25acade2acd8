#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_service.h"

#include "apps/desktop/features/dictation_indicator_window/dictation_snapshot_map.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"

namespace qv {

namespace {

const QString kSnapshotChannel = QStringLiteral("quorvane/dictation_indicator");
const QString kActionChannel = QStringLiteral("quorvane/dictation_indicator_actions");
const QString kSavedLocation = QStringLiteral("savedLocation");
const QString kSaveLocation = QStringLiteral("saveLocation");

} // namespace

DictationIndicatorService::DictationIndicatorService(UiInstance &instance, std::weak_ptr<ErrorReporter> errors)
    : _instance(&instance)
    , _errors(errors)
    , _snapshotChannel(kSnapshotChannel, instance)
    , _actionChannel(kActionChannel, instance)
    , _snapshots(StreamController<DictationSnapshot>::broadcast(Delivery::Sync, errors))
    , _actions(StreamController<DictationIndicatorAction>::broadcast(Delivery::Sync, errors))
    , _locationChanges(StreamController<QString>::broadcast(Delivery::Sync, errors))
{
}

int DictationIndicatorService::indicatorWindowId() const
{
    if (!_instance) {
        return -1;
    }
    Runtime &runtime = _instance->runtime();
    for (int id : runtime.windowIds()) {
        UiInstance *window = runtime.instance(id);
        if (window && window->windowArgument() == QLatin1StringView(kDictationIndicatorWindowArgument)) {
            return id;
        }
    }
    return -1;
}

QCoro::Task<bool> DictationIndicatorService::show()
{
    if (!_instance || indicatorWindowId() >= 0) {
        co_return false;
    }
    QCoro::Task<int> created = _instance->runtime().createWindow(QString::fromLatin1(kDictationIndicatorWindowArgument));
    co_await std::move(created);
    co_return true;
}

QCoro::Task<void> DictationIndicatorService::publish(DictationSnapshot snapshot)
{
    QCborValue map(snapshotToMap(snapshot));
    try {
        co_await _snapshotChannel.invokeMethod(indicatorWindowId(), QStringLiteral("state"), std::move(map));
    } catch (const ChannelClosed &) {
        // This service is gone; nothing of it may be touched.
        co_return;
    } catch (const ChannelError &) {
        // While the indicator starts every call fails; one report says it all.
        if (!_channelFailureReported) {
            _channelFailureReported = true;
            reportHandledError(_errors, std::current_exception(), QStringLiteral("DictationIndicatorService"));
        }
        co_return;
    }
    _channelFailureReported = false;
}

void DictationIndicatorService::listenForActions()
{
    _actionChannel.setMethodCallHandler([this](MethodCall call, int) { return handleAction(std::move(call)); });
}

QCoro::Task<QCborValue> DictationIndicatorService::handleAction(MethodCall call)
{
    if (call.method == kSavedLocation) {
        co_return _location ? QCborValue(*_location) : QCborValue(nullptr);
    }
    if (call.method == kSaveLocation) {
        if (!call.arguments.isString()) {
            throw PlatformException(QStringLiteral("invalid-arguments"), QStringLiteral("Expected a location name."));
        }
        _location = call.arguments.toString();
        _locationChanges.add(*_location);
        co_return QCborValue(nullptr);
    }
    const std::optional<DictationIndicatorAction> action = dictationIndicatorActionNamed(call.method);
    if (!action) {
        throw MethodNotImplemented(kActionChannel, call.method);
    }
    _actions.add(*action);
    co_return QCborValue(nullptr);
}

void DictationIndicatorService::listen()
{
    _snapshotChannel.setMethodCallHandler([this](MethodCall call, int) { return handleState(std::move(call)); });
}

QCoro::Task<QCborValue> DictationIndicatorService::handleState(MethodCall call)
{
    // Every message carries the whole state, whatever its method is called.
    _snapshots.add(snapshotFromMap(call.arguments));
    co_return QCborValue(nullptr);
}

QCoro::Task<void> DictationIndicatorService::sendAction(DictationIndicatorAction action)
{
    try {
        co_await _actionChannel.invokeMethod(Runtime::kMainWindowId, enumName(action));
    } catch (const ChannelError &) {
        // An unreachable main instance: the press does nothing.
    }
}

QCoro::Task<DictationIndicatorLocation> DictationIndicatorService::savedLocation()
{
    QCborValue name;
    try {
        name = co_await _actionChannel.invokeMethod(Runtime::kMainWindowId, kSavedLocation);
    } catch (const ChannelError &) {
        co_return DictationIndicatorLocation::bottom;
    }
    const std::optional<DictationIndicatorLocation> location =
        name.isString() ? dictationIndicatorLocationNamed(name.toString()) : std::nullopt;
    co_return location.value_or(DictationIndicatorLocation::bottom);
}

QCoro::Task<void> DictationIndicatorService::saveLocation(DictationIndicatorLocation location)
{
    co_await _actionChannel.invokeMethod(Runtime::kMainWindowId, kSaveLocation, enumName(location));
}

} // namespace qv

/*
 * Sends each permission question to the source that can answer it: a named call over the method
 * channel, or the microphone gate. ask() reduces the channel's answers to plain booleans. A caller
 * uses canPrompt to choose between request and openSettings, then isGranted to learn the outcome,
 * because request returns none. No answer is stored here, so a change made in the system settings
 * shows up at the next query.
 */
#include "apps/desktop/features/permissions/services/permissions_service.h"

#include "apps/desktop/features/permissions/services/microphone_permission.h"

namespace qv {

QString permissionName(Permission permission)
{
    switch (permission) {
    case Permission::accessibility:
        return QStringLiteral("accessibility");
    case Permission::inputMonitoring:
        return QStringLiteral("inputMonitoring");
    case Permission::microphone:
        return QStringLiteral("microphone");
    }
    // Reached only by a value outside the enumerators; without a default case, compiler warnings
    // can point out a new one.
    return QString();
}

PermissionsServiceMacos::PermissionsServiceMacos(BinaryMessenger &messenger,
                                                 std::shared_ptr<MicrophonePermission> microphone, OpenUrl openUrl)
    : _channel(QString::fromLatin1(kChannelName), messenger), _microphone(std::move(microphone)),
      _openUrl(std::move(openUrl))
{
}

QUrl PermissionsServiceMacos::settingsLink(Permission permission)
{
    QString anchor;
    switch (permission) {
    case Permission::accessibility:
        anchor = QStringLiteral("Privacy_Accessibility");
        break;
    case Permission::inputMonitoring:
        anchor = QStringLiteral("Privacy_ListenEvent");
        break;
    case Permission::microphone:
        anchor = QStringLiteral("Privacy_Microphone");
        break;
    }
    // kSettingsLink ends in "?", so the anchor completes it: the microphone's link ends in
    // "?Privacy_Microphone". An unmatched value leaves the anchor empty and names no pane.
    return QUrl(QString::fromLatin1(kSettingsLink) + anchor);
}

std::vector<Permission> PermissionsServiceMacos::requiredPermissions() const
{
    // PermissionsState::current() takes the first missing entry, so this order decides which
    // permission the user is asked for first.
    return {Permission::accessibility, Permission::inputMonitoring, Permission::microphone};
}

QCoro::Task<bool> PermissionsServiceMacos::ask(QString method)
{
    const QCborValue answer = co_await _channel.invokeMethod(std::move(method));
    // Only a CBOR true counts as yes; a number, a string or null gives false. An exception from
    // the call passes on to whoever awaits this task.
    co_return answer.isTrue();
}

QCoro::Task<bool> PermissionsServiceMacos::isWaylandSession()
{
    const QCborValue answer = co_await _channel.invokeMethod(QStringLiteral("desktopSession"));
    // An answer that is not a string converts to an empty one and so counts as no Wayland session.
    co_return answer.toString() == QLatin1String("wayland");
}

QCoro::Task<std::optional<PushToTalkSources>> PermissionsServiceMacos::pushToTalkSources()
{
    const QCborValue answer = co_await _channel.invokeMethod(QStringLiteral("pushToTalkSources"));
    co_return PushToTalkSources::fromCbor(answer);
}

QCoro::Task<bool> PermissionsServiceMacos::isGranted(Permission permission)
{
    // The microphone gate outlives this service while a query is out.
    const std::shared_ptr<MicrophonePermission> microphone = _microphone;
    switch (permission) {
    case Permission::accessibility:
        co_return co_await ask(QStringLiteral("accessibilityStatus"));
    case Permission::inputMonitoring:
        co_return co_await ask(QStringLiteral("inputMonitoringStatus"));
    case Permission::microphone: {
        const MicrophoneAuthorization status = co_await microphone->status();
        // notDetermined, denied and restricted all count as not granted.
        co_return status == MicrophoneAuthorization::authorized;
    }
    }
    co_return false;
}

QCoro::Task<bool> PermissionsServiceMacos::canPrompt(Permission permission)
{
    // Holds the gate while its status() is suspended, since that coroutine may still use the
    // gate's members.
    const std::shared_ptr<MicrophonePermission> microphone = _microphone;
    switch (permission) {
    case Permission::accessibility:
        // The trust check with its prompt option always leads the user somewhere.
        co_return true;
    case Permission::inputMonitoring:
        co_return co_await ask(QStringLiteral("inputMonitoringCanPrompt"));
    case Permission::microphone: {
        const MicrophoneAuthorization status = co_await microphone->status();
        // Once the user or the system has decided, this is false, and PermissionsRepository::allow
        // opens the settings instead.
        co_return status == MicrophoneAuthorization::notDetermined;
    }
    }
    co_return false;
}

QCoro::Task<void> PermissionsServiceMacos::request(Permission permission)
{
    const std::shared_ptr<MicrophonePermission> microphone = _microphone;
    // The answers are not used: the next check reads the real state.
    switch (permission) {
    case Permission::accessibility:
        co_await ask(QStringLiteral("requestAccessibility"));
        break;
    case Permission::inputMonitoring:
        co_await ask(QStringLiteral("requestInputMonitoring"));
        break;
    case Permission::microphone:
        co_await microphone->request();
        break;
    }
}

QCoro::Task<void> PermissionsServiceMacos::openSettings(Permission permission)
{
    _openUrl(settingsLink(permission));
    // Makes this a coroutine although nothing is awaited: an exception from _openUrl is then
    // stored in the task and reaches the caller at its co_await, not at the call itself.
    co_return;
}

} // namespace qv

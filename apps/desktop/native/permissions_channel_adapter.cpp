#include "permissions_channel_adapter.h"

#include "platform/permissions/permission_checks.h"

namespace qv {

namespace {

QCoro::Task<QCborValue> answer(platform::PermissionChecks &checks, MethodCall call, QString channel, bool waylandSession)
{
    using platform::ListenEventAccess;
    const QString &method = call.method;
    if (method == QLatin1String("desktopSession")) {
        co_return waylandSession ? QStringLiteral("wayland") : QStringLiteral("x11");
    }
    if (method == QLatin1String("accessibilityStatus")) {
        co_return checks.isAccessibilityTrusted();
    }
    if (method == QLatin1String("requestAccessibility")) {
        co_return checks.requestAccessibilityTrust();
    }
    if (method == QLatin1String("inputMonitoringStatus")) {
        co_return checks.preflightListenEventAccess();
    }
    if (method == QLatin1String("requestInputMonitoring")) {
        co_return checks.requestListenEventAccess();
    }
    if (method == QLatin1String("inputMonitoringCanPrompt")) {
        // The system shows its prompt only while the user has not decided.
        co_return checks.listenEventAccess() == ListenEventAccess::Unknown;
    }
    throw MethodNotImplemented(channel, method);
}

} // namespace

PermissionsChannelAdapter::PermissionsChannelAdapter(BinaryMessenger &messenger, platform::PermissionChecks &checks,
                                                     bool waylandSession)
    : _channel(QStringLiteral("quorvane/macos_permissions"), messenger)
{
    _channel.setMethodCallHandler([&checks, name = _channel.name(), waylandSession](MethodCall call) {
        return answer(checks, std::move(call), name, waylandSession);
    });
}

} // namespace qv

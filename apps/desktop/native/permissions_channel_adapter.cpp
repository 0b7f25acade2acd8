/*
 * Answers permission questions that arrive as method calls on one channel. The constructor
 * installs a handler that passes each call, with the chosen permission checks and session details,
 * to a coroutine that picks the answer by method name. Nothing is cached here, so each call asks
 * the checks again.
 */
#include "permissions_channel_adapter.h"

#include "apps/desktop/native/session_permission_checks.h"
#include "platform/permissions/permission_checks.h"

namespace qv {

namespace {

// The call and channel name are taken by value so that they live in the coroutine's own frame. The
// checks and the session are borrowed and must outlive a call in progress.
QCoro::Task<QCborValue> answer(platform::PermissionChecks &checks, MethodCall call, QString channel, bool waylandSession,
                               const SessionPermissionChecks *session)
{
    using platform::ListenEventAccess;
    const QString &method = call.method;
    if (method == QLatin1String("desktopSession")) {
        co_return waylandSession ? QStringLiteral("wayland") : QStringLiteral("x11");
    }
    if (method == QLatin1String("pushToTalkSources")) {
        co_return session ? session->describeSources() : QCborArray();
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
    // With the session checks this is false, as they report granted or denied but not unknown.
    if (method == QLatin1String("inputMonitoringCanPrompt")) {
        // The system shows its prompt only while the user has not decided.
        co_return checks.listenEventAccess() == ListenEventAccess::Unknown;
    }
    // An unknown name ends as an exception carrying channel and method, not as a false answer.
    throw MethodNotImplemented(channel, method);
}

} // namespace

PermissionsChannelAdapter::PermissionsChannelAdapter(BinaryMessenger &messenger, platform::PermissionChecks &checks,
                                                     bool waylandSession, const SessionPermissionChecks *session)
    : _channel(QStringLiteral("quorvane/macos_permissions"), messenger)
{
    _channel.setMethodCallHandler([&checks, name = _channel.name(), waylandSession, session](MethodCall call) {
        return answer(checks, std::move(call), name, waylandSession, session);
    });
}

} // namespace qv

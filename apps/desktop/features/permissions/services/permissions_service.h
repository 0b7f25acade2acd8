#pragma once

#include "packages/common/features/dictation/push_to_talk_sources.h"
#include "runtime/channels/method_channel.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class MicrophonePermission;

// The system permissions the app cannot work without, in the order the user gives them.
enum class Permission { accessibility, inputMonitoring, microphone };

// "accessibility", "inputMonitoring" or "microphone", for diagnostics.
QString permissionName(Permission permission);

// Whether each permission is granted, and how to obtain one.
class PermissionsService {
public:
    virtual ~PermissionsService() = default;

    // A new list on each call, in the order above.
    virtual std::vector<Permission> requiredPermissions() const = 0;
    virtual QCoro::Task<bool> isGranted(Permission permission) = 0;
    // Whether asking would show the system's prompt (rather than nothing at all).
    virtual QCoro::Task<bool> canPrompt(Permission permission) = 0;
    virtual QCoro::Task<void> request(Permission permission) = 0;
    // Opens the system settings' privacy pane of `permission`.
    virtual QCoro::Task<void> openSettings(Permission permission) = 0;
    // Whether the app runs in a Wayland session, where the keys and the text reach
    // other applications' windows only through what the desktop offers.
    virtual QCoro::Task<bool> isWaylandSession() { co_return false; }
    // On a Wayland session, what sees the push-to-talk keys in native windows; none
    // elsewhere.
    virtual QCoro::Task<std::optional<PushToTalkSources>> pushToTalkSources() { co_return std::nullopt; }
};

// The checks on macOS: accessibility and input monitoring through the native host's
// "quorvane/macos_permissions", the microphone through the microphone gate, and the
// privacy panes through the URL opener.
class PermissionsServiceMacos final : public PermissionsService {
public:
    // Opens a URL; throws when nothing could open it.
    using OpenUrl = std::function<void(const QUrl &)>;

    static constexpr const char *kChannelName = "quorvane/macos_permissions";
    static constexpr const char *kSettingsLink = "x-apple.systempreferences:com.apple.preference.security?";

    PermissionsServiceMacos(BinaryMessenger &messenger, std::shared_ptr<MicrophonePermission> microphone,
                            OpenUrl openUrl);

    // The settings link to the privacy pane of `permission`.
    static QUrl settingsLink(Permission permission);

    std::vector<Permission> requiredPermissions() const override;
    QCoro::Task<bool> isGranted(Permission permission) override;
    QCoro::Task<bool> canPrompt(Permission permission) override;
    QCoro::Task<void> request(Permission permission) override;
    QCoro::Task<void> openSettings(Permission permission) override;
    QCoro::Task<bool> isWaylandSession() override;
    QCoro::Task<std::optional<PushToTalkSources>> pushToTalkSources() override;

private:
    // The answer of a method without arguments; an answer of none counts as false.
    QCoro::Task<bool> ask(QString method);

    MethodChannel _channel;
    std::shared_ptr<MicrophonePermission> _microphone;
    OpenUrl _openUrl;
};

} // namespace qv

/*
 * Answers whether the app may use the microphone, either by asking the capture plugin anew on each
 * call, where status and request differ only in the last argument, or from fields that the caller
 * sets.
 */
#include "apps/desktop/features/permissions/services/microphone_permission.h"

#include "packages/capturio_platform_interface/record_platform.h"

namespace qv {

namespace {

// Permission questions name no recorder of their own.
const QString kPermissionRecorder = QStringLiteral("microphone-permission");

} // namespace

DesktopMicrophonePermission::DesktopMicrophonePermission(BinaryMessenger &messenger)
    : _capture(std::make_unique<RecordPlatformImpl>(messenger))
{
}

// Defined here because unique_ptr needs the complete RecordPlatform to delete it, and the header
// only forward-declares it.
DesktopMicrophonePermission::~DesktopMicrophonePermission() = default;

QCoro::Task<MicrophoneAuthorization> DesktopMicrophonePermission::status()
{
    const bool granted = co_await _capture->hasPermission(kPermissionRecorder, false);
    // A no becomes denied, never notDetermined, so PermissionsServiceMacos::canPrompt answers
    // false with this gate.
    co_return granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
}

QCoro::Task<MicrophoneAuthorization> DesktopMicrophonePermission::request()
{
    const bool granted = co_await _capture->hasPermission(kPermissionRecorder, true);
    co_return granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
}

QCoro::Task<MicrophoneAuthorization> SimulatedMicrophonePermission::status()
{
    co_return authorization;
}

QCoro::Task<MicrophoneAuthorization> SimulatedMicrophonePermission::request()
{
    ++requests;
    // Once decided, the system shows no prompt and keeps its answer.
    if (authorization == MicrophoneAuthorization::notDetermined && userAllows) {
        // With userAllows true, notDetermined becomes authorized; changing userAllows afterwards
        // has no effect.
        authorization = *userAllows ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    }
    co_return authorization;
}

} // namespace qv

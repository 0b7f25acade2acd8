#include "apps/desktop/features/permissions/services/microphone_permission.h"

namespace qv {

QCoro::Task<MicrophoneAuthorization> DesktopMicrophonePermission::status()
{
    co_return MicrophoneAuthorization::authorized;
}

QCoro::Task<MicrophoneAuthorization> DesktopMicrophonePermission::request()
{
    co_return MicrophoneAuthorization::authorized;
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
        authorization = *userAllows ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    }
    co_return authorization;
}

} // namespace qv

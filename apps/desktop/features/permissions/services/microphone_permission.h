#pragma once

#include <qcoro/qcorotask.h>

#include <optional>

namespace qv {

// What the operating system says about the app's use of the microphone.
enum class MicrophoneAuthorization { authorized, notDetermined, denied, restricted };

// The microphone gate of the operating system: its current answer, and asking the user.
class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;

    virtual QCoro::Task<MicrophoneAuthorization> status() = 0;
    // Asks for access (the system prompts only while it has not decided); the answer
    // after asking.
    virtual QCoro::Task<MicrophoneAuthorization> request() = 0;
};

// A Linux desktop session has no per-application microphone gate: access is always
// granted and there is nothing to ask.
class DesktopMicrophonePermission final : public MicrophonePermission {
public:
    QCoro::Task<MicrophoneAuthorization> status() override;
    QCoro::Task<MicrophoneAuthorization> request() override;
};

// A scriptable gate: the current answer, what the user answers a prompt, and how often
// the system was asked.
class SimulatedMicrophonePermission final : public MicrophonePermission {
public:
    MicrophoneAuthorization authorization = MicrophoneAuthorization::notDetermined;
    // What the user chooses when the prompt shows; none leaves the prompt unanswered.
    std::optional<bool> userAllows;
    int requests = 0;

    QCoro::Task<MicrophoneAuthorization> status() override;
    QCoro::Task<MicrophoneAuthorization> request() override;
};

} // namespace qv

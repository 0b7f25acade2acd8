#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qv {

class BinaryMessenger;
class RecordPlatform;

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

// The gate as the native host's audio system keeps it, asked through the capture
// plugin: the system that records also says whether the app may. A Linux desktop
// session always lets it; the simulated desktop grants and revokes it by command. The
// plugin tells only yes or no, so a gate that has not decided reads as denied until the
// app asks.
class DesktopMicrophonePermission final : public MicrophonePermission {
public:
    explicit DesktopMicrophonePermission(BinaryMessenger &messenger);
    ~DesktopMicrophonePermission() override;

    QCoro::Task<MicrophoneAuthorization> status() override;
    QCoro::Task<MicrophoneAuthorization> request() override;

private:
    std::unique_ptr<RecordPlatform> _capture;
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

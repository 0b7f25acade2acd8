#pragma once

#include "apps/desktop/native/native_platform.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/audio/audio_system.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "platform/workspace/sim/sim_workspace.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace qv {

// The machine's microphones behind a microphone permission that commands grant and
// revoke. Without the permission nothing records.
class PermissionGatedAudioSystem final : public platform::AudioSystem {
public:
    explicit PermissionGatedAudioSystem(platform::AudioSystem &audio) : _audio(audio) {}

    std::atomic<platform::MicrophoneAuthorization> authorization{platform::MicrophoneAuthorization::authorized};

    QList<platform::CaptureDeviceInfo> captureDevices() override { return _audio.captureDevices(); }
    std::optional<platform::CaptureDeviceInfo> defaultCaptureDevice() override { return _audio.defaultCaptureDevice(); }
    std::optional<QList<platform::AudioObjectId>> deviceObjectIds() override { return _audio.deviceObjectIds(); }
    std::optional<QString> deviceUid(platform::AudioObjectId device) override { return _audio.deviceUid(device); }
    std::optional<quint32> transportType(platform::AudioObjectId device) override { return _audio.transportType(device); }
    std::optional<QList<platform::SampleRateRange>> availableSampleRates(platform::AudioObjectId device) override
    {
        return _audio.availableSampleRates(device);
    }
    std::optional<double> nominalSampleRate(platform::AudioObjectId device) override
    {
        return _audio.nominalSampleRate(device);
    }
    std::optional<QList<int>> inputStreamChannels(platform::AudioObjectId device) override
    {
        return _audio.inputStreamChannels(device);
    }
    std::optional<platform::AudioObjectId> defaultInputDevice() override { return _audio.defaultInputDevice(); }
    platform::MicrophoneAuthorization microphoneAuthorization() override { return authorization; }
    // The simulated user has decided already: the answer is the permission as it stands.
    void requestMicrophoneAccess(std::function<void(bool granted)> answer) override
    {
        answer(authorization == platform::MicrophoneAuthorization::authorized);
    }
    std::unique_ptr<platform::CaptureInput> makeCaptureInput(const platform::CaptureDeviceInfo &device) override;
    std::unique_ptr<platform::CaptureSession> makeCaptureSession(std::unique_ptr<platform::CaptureInput> input,
                                                                 platform::PcmFormat format,
                                                                 platform::CaptureSession::BufferHandler onBuffer) override
    {
        return _audio.makeCaptureSession(std::move(input), format, std::move(onBuffer));
    }
    std::unique_ptr<platform::AudioEngine> makeAudioEngine() override;

private:
    platform::AudioSystem &_audio;
};

// For a local run without a desktop to dictate into: the keyboard, the clipboard, the
// session's applications, one other application with a text field and the system's
// permissions are simulated, and a developer drives them with text commands (see `help`).
class SimulatedDesktop {
public:
    SimulatedDesktop(platform::RunningApplication self, Clock &clock);

    // `real` with the simulated keyboard, accessibility, clipboard, workspace and
    // permissions in place; the microphones are the real ones behind the simulated
    // permission.
    NativePlatform facilities(const NativePlatform &real);

    // Runs one command line; the reply (may be several lines), or an error text that
    // starts with "error: ".
    QString execute(const QString &line);

    platform::SimKeyboard &keyboard() { return _keyboard; }
    platform::SimTextApplication &editor() { return _editor; }

private:
    platform::RunningApplication _self;
    platform::SimKeyboard _keyboard;
    platform::SimPasteboard _pasteboard;
    platform::SimPasteboard _primarySelection;
    platform::SimWorkspace _workspace;
    platform::SimAccessibility _accessibility;
    platform::SimTextApplication _editor;
    platform::SimPermissionChecks _permissions;
    std::unique_ptr<PermissionGatedAudioSystem> _audio;
};

// Feeds the lines of a file descriptor (standard input in the program) to a desktop
// and writes each reply to `reply`.
class SimulatedDesktopConsole : public QObject {
    Q_OBJECT
public:
    SimulatedDesktopConsole(SimulatedDesktop &desktop, int fd, std::function<void(const QString &)> reply,
                            QObject *parent = nullptr);

private:
    void readLines();

    SimulatedDesktop &_desktop;
    int _fd;
    std::function<void(const QString &)> _reply;
    QSocketNotifier *_notifier;
    QByteArray _pending;
};

} // namespace qv

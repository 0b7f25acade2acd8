#pragma once

#include "platform/audio/pcm_buffer.h"
#include "runtime/core/error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::platform {

// The audio system's own number for a device. Stable while the device is present; a
// device can be named by it (in decimal) as well as by its unique id.
using AudioObjectId = quint32;

// Four-character codes, as the audio system reports a device's transport.
constexpr quint32 fourCharCode(const char (&code)[5])
{
    return (quint32(static_cast<unsigned char>(code[0])) << 24) | (quint32(static_cast<unsigned char>(code[1])) << 16)
        | (quint32(static_cast<unsigned char>(code[2])) << 8) | quint32(static_cast<unsigned char>(code[3]));
}

namespace transport {
inline constexpr quint32 builtIn = fourCharCode("bltn");
inline constexpr quint32 usb = fourCharCode("usb ");
inline constexpr quint32 bluetooth = fourCharCode("blue");
inline constexpr quint32 bluetoothLe = fourCharCode("blea");
inline constexpr quint32 airPlay = fourCharCode("airp");
inline constexpr quint32 hdmi = fourCharCode("hdmi");
inline constexpr quint32 displayPort = fourCharCode("dprt");
inline constexpr quint32 thunderbolt = fourCharCode("thun");
inline constexpr quint32 virtualDevice = fourCharCode("virt");
inline constexpr quint32 aggregate = fourCharCode("grup");
} // namespace transport

// A nominal sample-rate range in Hz; a single rate has equal bounds.
struct SampleRateRange {
    double minimum = 0;
    double maximum = 0;
};

// A device that can record audio, as capture-device discovery lists it.
struct CaptureDeviceInfo {
    QString uniqueId;
    QString localizedName;

    friend bool operator==(const CaptureDeviceInfo &, const CaptureDeviceInfo &) = default;
};

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// Signed 16-bit little-endian samples with the channels interleaved.
struct PcmFormat {
    int sampleRate = 16000;
    int channelCount = 1;

    int bytesPerFrame() const { return 2 * channelCount; }
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const PcmFormat &, const PcmFormat &) = default;
};

// The system refused: its message is the system's own description of the failure.
class AudioSystemError : public Error {
public:
    using Error::Error;
};

// The system's handle on one device opened for capture.
class CaptureInput {
public:
    virtual ~CaptureInput() = default;
    virtual QString uniqueId() const = 0;
};

// One device recording into buffers of 16-bit PCM in the session's format.
class CaptureSession {
public:
    // Called once per buffer, in order, on the session's own delivery thread; each
    // buffer holds whole frames.
    using BufferHandler = std::function<void(const QByteArray &buffer)>;

    // Stops delivering before it returns.
    virtual ~CaptureSession() = default;

    // Returns once the device runs; AudioSystemError when it cannot be started.
    virtual void startRunning() = 0;
    // Returns once the device has stopped: no buffer is delivered after it.
    virtual void stopRunning() = 0;
    virtual bool isRunning() const = 0;

    // Average power of the first channel over the latest buffer, in dBFS; nothing when
    // the session has no channel to measure.
    virtual std::optional<float> averagePowerLevel() const = 0;
};

// An audio engine recording one input: routed to a device (the default input until
// told otherwise), with the system's voice processing switched on or off, and tapped:
// every captured stretch goes to the tap as a buffer of 32-bit float planes in the
// input's format. Used from one queue at a time; the tap runs on the engine's own thread.
class AudioEngine {
public:
    using TapBlock = std::function<void(const PcmBuffer &buffer)>;

    // Stops the input and the tap before it returns.
    virtual ~AudioEngine() = default;

    // Records `device` in place of the default input; AudioSystemError when the input
    // refuses it.
    virtual void setInputDevice(AudioObjectId device) = 0;
    // Echo cancellation (and with it the other voice processing) on the input;
    // AudioSystemError when it cannot be switched. May change the input's format.
    virtual void setVoiceProcessingEnabled(bool enabled) = 0;
    // Automatic gain of the voice processing.
    virtual void setVoiceProcessingAGCEnabled(bool enabled) = 0;
    // The input's format as it is now; not valid when there is no input to record.
    virtual AudioFormat inputFormat() = 0;

    // Hands the input to `block` in buffers of `bufferSize` frames in `format` (the
    // input's) while the engine runs. One tap at a time.
    virtual void installTap(quint32 bufferSize, AudioFormat format, TapBlock block) = 0;
    // Returns once no tap call runs any more.
    virtual void removeTap() = 0;

    virtual void prepare() = 0;
    // Starts, or goes on after pause; AudioSystemError when the input cannot start.
    virtual void start() = 0;
    // Holds the input, keeping what start set up.
    virtual void pause() = 0;
    // Returns once the input has stopped and no tap call runs.
    virtual void stop() = 0;
};

// The microphones of the machine: discovery, the properties the device store keeps
// for each device, the microphone gate, and capture. Every call may come from any
// thread (each capture plugin works on its own queue), so implementations guard
// their state. Property reads answer nothing when the system cannot tell.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // The devices that can record audio, in the system's order.
    virtual QList<CaptureDeviceInfo> captureDevices() = 0;
    virtual std::optional<CaptureDeviceInfo> defaultCaptureDevice() = 0;

    // Every device of the device store (inputs and outputs alike).
    virtual std::optional<QList<AudioObjectId>> deviceObjectIds() = 0;
    virtual std::optional<QString> deviceUid(AudioObjectId device) = 0;
    virtual std::optional<quint32> transportType(AudioObjectId device) = 0;
    virtual std::optional<QList<SampleRateRange>> availableSampleRates(AudioObjectId device) = 0;
    virtual std::optional<double> nominalSampleRate(AudioObjectId device) = 0;
    // The channel count of each input stream; empty for a device with outputs only.
    virtual std::optional<QList<int>> inputStreamChannels(AudioObjectId device) = 0;
    virtual std::optional<AudioObjectId> defaultInputDevice() = 0;

    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks the user (the system shows its prompt); `answer` gets the choice, on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;

    // Opens a listed device for capture; AudioSystemError when the system refuses
    // (access denied, device gone).
    virtual std::unique_ptr<CaptureInput> makeCaptureInput(const CaptureDeviceInfo &device) = 0;
    // A stopped session that records `input` in `format`; nothing when the session
    // cannot take the input or cannot deliver that format.
    virtual std::unique_ptr<CaptureSession> makeCaptureSession(std::unique_ptr<CaptureInput> input, PcmFormat format,
                                                               CaptureSession::BufferHandler onBuffer) = 0;

    // A stopped engine on the default input.
    virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;

    // Runs `onChange`, on any thread, whenever the capture devices or the default input
    // may have changed, for as long as the returned handle lives; so the list is read
    // again only then. A system that cannot tell answers null and never calls it.
    virtual std::shared_ptr<void> watchDevices(std::function<void()> onChange)
    {
        (void)onChange;
        return nullptr;
    }
};

} // namespace qv::platform

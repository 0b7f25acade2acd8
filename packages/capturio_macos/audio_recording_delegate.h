#pragma once

#include "packages/capturio_macos/record_config.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::capturio_macos {

class RecordStreamHandler;
class SerialQueue;

// What a back-end tells its recorder: it has started or resumed, paused, stopped.
struct RecorderCallbacks {
    std::function<void()> onRecord;
    std::function<void()> onPause;
    std::function<void()> onStop;
};

// One capture back-end; a fresh one is made for every start and never started twice.
class AudioRecordingDelegate {
public:
    virtual ~AudioRecordingDelegate() = default;

    // The configuration of the running recording; nothing once stopped.
    virtual std::shared_ptr<RecordConfig> config() const = 0;
    // The file path for a file recording; nothing for a stream.
    virtual std::optional<QString> stop() = 0;
    // Stops and discards.
    virtual void cancel() = 0;
    // The current input level in dBFS.
    virtual float getAmplitude() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void dispose() = 0;
};

// Sends the captured audio as chunks through the recorder's data handler.
class AudioRecordingStreamDelegate : public AudioRecordingDelegate {
public:
    virtual void start(std::shared_ptr<RecordConfig> config, std::shared_ptr<RecordStreamHandler> recordEventHandler) = 0;
};

// Writes the captured audio to a file.
class AudioRecordingFileDelegate : public AudioRecordingDelegate {
public:
    virtual void start(std::shared_ptr<RecordConfig> config, const QString &path) = 0;
};

// How a recorder makes its back-ends. The capture-session stream records a chosen
// device as 16-bit PCM; the audio-engine stream (default device, voice processing,
// AAC) and the file recorder are optional: without them the recorder serves what it
// can (see Recorder::startStream and Recorder::start).
struct RecorderBackends {
    std::function<std::unique_ptr<AudioRecordingStreamDelegate>(RecorderCallbacks)> captureStream;
    std::function<std::unique_ptr<AudioRecordingStreamDelegate>(SerialQueue &, RecorderCallbacks)> engineStream;
    std::function<std::unique_ptr<AudioRecordingFileDelegate>(SerialQueue &, RecorderCallbacks)> file;
};

} // namespace qv::capturio_macos

#pragma once

#include "packages/capturio_platform_interface/capture_enums.h"
#include "packages/capturio_platform_interface/input_device.h"
#include "packages/capturio_platform_interface/record_config.h"
#include "runtime/async/stream.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class RecordPlatform;

// The app's handle on one native recorder. Every user of the microphone makes its
// own. The native recorder is created at once; every later operation waits for that,
// then runs strictly after the ones requested before it, never overlapping them. A
// failed create fails every later operation with the same error. Operations may
// still finish after this object is gone; call dispose() to release the native
// recorder (and the microphone).
class AudioRecorder {
public:
    explicit AudioRecorder(std::shared_ptr<RecordPlatform> platform);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder &) = delete;
    AudioRecorder &operator=(const AudioRecorder &) = delete;

    // A lower-case random UUID.
    const QString &id() const;

    // Starts capturing; the stream carries the chunks of 16-bit PCM (for the pcm16bits
    // encoder) from then until stop, the next start or dispose, when it is done.
    // Chunks that arrive while nobody listens are dropped.
    QCoro::Task<Stream<QByteArray>> startStream(RecordConfig config);
    // The native answer: a file path, or nothing for a stream. Sent also when nothing runs.
    QCoro::Task<std::optional<QString>> stop();
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    // True while recording or paused.
    QCoro::Task<bool> isRecording();
    QCoro::Task<QList<InputDevice>> listInputDevices();
    // The receiver of the configuration the native side settled on (the rate a device
    // really delivers); replaces an earlier one.
    QCoro::Task<void> setOnConfigChanged(std::function<void(const RecordConfig &)> onConfigChanged);
    // Tears the recorder down here and natively; later calls fail natively.
    QCoro::Task<void> dispose();

    // The native states, from the first stream start on; a value that is no state
    // arrives as an error.
    std::optional<Stream<RecordState>> onStateChanged() const;

private:
    struct Core;
    std::shared_ptr<Core> _core;
};

} // namespace qv

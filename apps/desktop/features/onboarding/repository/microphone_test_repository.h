#pragma once

#include "packages/capturio_platform_interface/input_device.h"
#include "packages/capturio_platform_interface/record_config.h"
#include "runtime/async/stream.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qv {

class AudioRecorder;
class RecordPlatform;

// The onboarding's microphone test: records with a recorder of its own (not the
// dictation's) and turns every PCM chunk into a level between 0 and 1.
class MicrophoneTestRepository {
public:
    // `errors` takes the failure of a stop that nobody waits for (see stop).
    explicit MicrophoneTestRepository(std::shared_ptr<RecordPlatform> platform, std::weak_ptr<ErrorReporter> errors = {});
    ~MicrophoneTestRepository();
    MicrophoneTestRepository(const MicrophoneTestRepository &) = delete;
    MicrophoneTestRepository &operator=(const MicrophoneTestRepository &) = delete;

    // The test always records plain: no automatic gain, echo cancellation or noise
    // suppression, 16 kHz mono 16-bit PCM, from `device` (none: the system default).
    static RecordConfig configFor(std::optional<InputDevice> device);

    // One level per chunk of the running capture; the capture's errors pass through.
    Stream<double> levels() const { return _levelsController.stream(); }

    // Stops what runs, then starts capturing from `device`. A start failure reaches the
    // caller. A stop (or another listen) requested while the start is still pending
    // wins: the capture this start opens is stopped and never feeds the levels.
    QCoro::Task<void> listen(std::optional<InputDevice> device);
    // Ends the capture. A capture whose start is still pending is stopped as soon as it
    // has started, without keeping the caller waiting for the device.
    QCoro::Task<void> stop();
    QCoro::Task<void> dispose();

    // True from a successful start until the next stop.
    bool isRecording() const { return _recording; }

private:
    std::shared_ptr<AudioRecorder> _recorder;
    std::weak_ptr<ErrorReporter> _errors;
    StreamController<double> _levelsController;
    StreamSubscription _chunkSubscription;
    bool _recording = false;
    // Starts asked of the recorder and not yet answered.
    int _starting = 0;
    // Moves on at every stop: a start that resumes into another generation is stale.
    quint64 _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

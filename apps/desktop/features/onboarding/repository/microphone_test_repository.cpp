#include "apps/desktop/features/onboarding/repository/microphone_test_repository.h"

#include "packages/capturio/audio_recorder.h"
#include "packages/common/features/realtime_transcription/realtime_transcription_repository.h"
#include "runtime/async/spawn.h"

namespace qv {

namespace {

QCoro::Task<void> stopKeeping(std::shared_ptr<AudioRecorder> recorder)
{
    co_await recorder->stop();
}

} // namespace

MicrophoneTestRepository::MicrophoneTestRepository(std::shared_ptr<RecordPlatform> platform,
                                                   std::weak_ptr<ErrorReporter> errors)
    : _recorder(std::make_shared<AudioRecorder>(std::move(platform))), _errors(std::move(errors)),
      _levelsController(StreamController<double>::broadcast(Delivery::Sync))
{
}

MicrophoneTestRepository::~MicrophoneTestRepository() = default;

RecordConfig MicrophoneTestRepository::configFor(std::optional<InputDevice> device)
{
    RecordConfig config;
    config.encoder = AudioEncoder::pcm16bits;
    config.bitRate = 128000;
    config.sampleRate = 16000;
    config.numChannels = 1;
    config.device = std::move(device);
    config.autoGain = false;
    config.echoCancel = false;
    config.noiseSuppress = false;
    return config;
}

QCoro::Task<void> MicrophoneTestRepository::listen(std::optional<InputDevice> device)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<AudioRecorder> recorder = _recorder;
    co_await stop();
    if (alive.expired()) {
        co_return;
    }
    const quint64 generation = _generation;
    RecordConfig config = configFor(std::move(device));
    ++_starting;
    std::optional<Stream<QByteArray>> chunks;
    std::exception_ptr failure;
    try {
        chunks.emplace(co_await recorder->startStream(std::move(config)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        // The recorder's own disposal, queued behind this start, releases the microphone.
        co_return;
    }
    --_starting;
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (generation != _generation) {
        // A stop came while this start was pending and is queued behind it on the
        // recorder, so the capture opened here ends there.
        co_return;
    }
    _chunkSubscription = chunks->listen(
        [this](const QByteArray &chunk) {
            if (!_levelsController.isClosed()) {
                _levelsController.add(computeRms(chunk));
            }
        },
        [this](std::exception_ptr error) {
            if (!_levelsController.isClosed()) {
                _levelsController.addError(error);
            }
        });
    _recording = true;
}

QCoro::Task<void> MicrophoneTestRepository::stop()
{
    ++_generation;
    _chunkSubscription.cancel();
    const bool recording = std::exchange(_recording, false);
    const std::shared_ptr<AudioRecorder> recorder = _recorder;
    if (recording) {
        co_await recorder->stop();
    } else if (_starting > 0) {
        // The recorder runs its calls in order, so this stop ends the capture the pending
        // start opens; waiting for it would hold the user up until the device answers.
        spawn(stopKeeping(recorder), _errors, QStringLiteral("MicrophoneTestRepository"));
    }
}

QCoro::Task<void> MicrophoneTestRepository::dispose()
{
    const std::shared_ptr<AudioRecorder> recorder = _recorder;
    const std::weak_ptr<bool> alive = _alive;
    co_await stop();
    if (!alive.expired() && !_levelsController.isClosed()) {
        _levelsController.close();
    }
    co_await recorder->dispose();
}

} // namespace qv

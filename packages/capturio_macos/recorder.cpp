#include "recorder.h"

#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/serial_queue.h"
#include "packages/capturio_macos/stream_handlers.h"
#include "runtime/channels/method_channel.h"

#include <cmath>

namespace qv::capturio_macos {

namespace {

// Levels go out within -160 … 0 dBFS. A level that is not a number is no measurement,
// which reads as silence, not as full scale.
float limitLevel(float level)
{
    if (std::isnan(level) || level <= Recorder::minAmplitudeDB) {
        return Recorder::minAmplitudeDB;
    }
    return level < 0 ? level : 0.0f;
}

// The reply of a configuration report is of no interest, nor whether anyone took it.
QCoro::Task<void> sendIgnoringReply(std::shared_ptr<MethodChannel> channel, QCborMap arguments)
{
    try {
        co_await channel->invokeMethod(QStringLiteral("onConfigChanged"), QCborValue(arguments));
    } catch (...) {
    }
}

} // namespace

std::optional<RecordState> recordStateFromRaw(qint64 raw)
{
    if (raw < 0 || raw > 2) {
        return std::nullopt;
    }
    return static_cast<RecordState>(raw);
}

Recorder::Recorder(SerialQueue &queue, platform::AudioSystem &audio, RecorderBackends backends,
                   std::shared_ptr<StateStreamHandler> stateEventHandler,
                   std::shared_ptr<RecordStreamHandler> recordEventHandler, std::weak_ptr<MethodChannel> configChangedChannel)
    : m_queue(queue)
    , m_audio(audio)
    , m_backends(std::move(backends))
    , m_stateEventHandler(std::move(stateEventHandler))
    , m_recordEventHandler(std::move(recordEventHandler))
    , m_configChangedChannel(std::move(configChangedChannel))
{
}

Recorder::~Recorder() = default;

RecorderCallbacks Recorder::callbacks()
{
    // Held weakly: a back-end that outlives its recorder reports to nobody.
    std::weak_ptr<Recorder> weak = weak_from_this();
    auto to = [weak](RecordState state) {
        return [weak, state] {
            if (auto self = weak.lock()) {
                self->updateState(state);
            }
        };
    };
    return {to(RecordState::record), to(RecordState::pause), to(RecordState::stop)};
}

void Recorder::dispose()
{
    stop();
}

void Recorder::start(std::shared_ptr<RecordConfig> config, const QString &path)
{
    stop();
    if (!isEncoderSupported(config->encoder)) {
        throw RecorderError(kFailedToStart, config->encoder + QStringLiteral(" not supported."));
    }
    if (!m_backends.file) {
        throw RecorderError(kFailedToStart, QStringLiteral("Recording to a file is not available."));
    }
    auto delegate = m_backends.file(m_queue, callbacks());
    delegate->start(config, path);
    m_delegate = std::move(delegate);
    if (config->isModified()) {
        notifyConfigChanged(*config);
    }
}

void Recorder::startStream(std::shared_ptr<RecordConfig> config)
{
    stop();
    const bool pcm = config->encoder == audioEncoderName(AudioEncoder::pcm16bits);
    const bool aac = config->encoder == audioEncoderName(AudioEncoder::aacLc);
    if (!pcm && !aac) {
        throw RecorderError(kFailedToStart, config->encoder + QStringLiteral(" not supported in streaming mode."));
    }
    std::unique_ptr<AudioRecordingStreamDelegate> delegate;
    if (config->device && pcm) {
        delegate = m_backends.captureStream(callbacks());
    } else if (m_backends.engineStream) {
        delegate = m_backends.engineStream(m_queue, callbacks());
    } else if (pcm) {
        // Without the audio-engine stream the default input is recorded through a
        // capture session too; AAC needs the engine's encoder.
        delegate = m_backends.captureStream(callbacks());
    } else {
        throw RecorderError(kFailedToStart, config->encoder + QStringLiteral(" not supported in streaming mode."));
    }
    delegate->start(config, m_recordEventHandler);
    m_delegate = std::move(delegate);
    if (config->isModified()) {
        notifyConfigChanged(*config);
    }
}

std::optional<QString> Recorder::stop()
{
    if (m_state == RecordState::stop) {
        return std::nullopt;
    }
    std::optional<QString> path;
    if (m_delegate) {
        path = m_delegate->stop();
    }
    m_maxAmplitude = minAmplitudeDB;
    return path;
}

void Recorder::pause()
{
    if (m_state == RecordState::record && m_delegate) {
        m_delegate->pause();
    }
}

void Recorder::resume()
{
    if (m_state == RecordState::pause && m_delegate) {
        m_delegate->resume();
    }
}

QList<Device> Recorder::listInputDevices()
{
    return listInputs(m_audio);
}

QCborMap Recorder::getAmplitude()
{
    QCborMap amplitude;
    amplitude.insert(QLatin1StringView("current"), double(minAmplitudeDB));
    amplitude.insert(QLatin1StringView("max"), double(minAmplitudeDB));
    if (!m_delegate) {
        return amplitude;
    }
    const float level = m_delegate->getAmplitude();
    if (level > m_maxAmplitude) {
        m_maxAmplitude = level;
    }
    amplitude.insert(QLatin1StringView("current"), double(limitLevel(level)));
    amplitude.insert(QLatin1StringView("max"), double(limitLevel(m_maxAmplitude)));
    return amplitude;
}

void Recorder::cancel()
{
    if (m_state != RecordState::stop && m_delegate) {
        m_delegate->cancel();
    }
}

bool Recorder::isEncoderSupported(const QString &encoder)
{
    const auto known = audioEncoderFromName(encoder);
    if (!known) {
        return false;
    }
    switch (*known) {
    case AudioEncoder::aacLc:
    case AudioEncoder::flac:
    case AudioEncoder::opus:
    case AudioEncoder::pcm16bits:
    case AudioEncoder::wav:
        return true;
    // This system has no AAC-ELD encoder.
    case AudioEncoder::aacEld:
    case AudioEncoder::aacHe:
    case AudioEncoder::amrNb:
    case AudioEncoder::amrWb:
        return false;
    }
    return false;
}

void Recorder::notifyConfigChanged(const RecordConfig &config)
{
    const QCborMap map = config.toMap();
    onMainQueue([channel = m_configChangedChannel, map] {
        // Gone with its recorder's channels: nobody to tell.
        if (auto alive = channel.lock()) {
            auto sending = sendIgnoringReply(alive, map);
        }
    });
}

void Recorder::updateState(RecordState state)
{
    if (state == m_state) {
        return;
    }
    m_state = state;
    m_stateEventHandler->send(qint64(state));
}

} // namespace qv::capturio_macos

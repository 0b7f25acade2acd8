#include "recorder_capture_stream_delegate.h"

#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/stream_handlers.h"

namespace qv::capturio_macos {

RecorderCaptureStreamDelegate::RecorderCaptureStreamDelegate(platform::AudioSystem &audio, RecorderCallbacks callbacks)
    : m_audio(audio)
    , m_callbacks(std::move(callbacks))
{
}

RecorderCaptureStreamDelegate::~RecorderCaptureStreamDelegate() = default;

void RecorderCaptureStreamDelegate::start(std::shared_ptr<RecordConfig> config,
                                          std::shared_ptr<RecordStreamHandler> recordEventHandler)
{
    const QString failed = QStringLiteral("Failed to start recording");
    auto input = getInputDevice(m_audio, config->device);
    if (!input) {
        throw RecorderError(failed, QStringLiteral("Input device not found from available list."));
    }
    // The session thread hands each buffer over as it comes: a chunk for the app
    // while it listens, dropped otherwise.
    auto session = m_audio.makeCaptureSession(std::move(input), {config->sampleRate, config->numChannels},
                                              [handler = recordEventHandler](const QByteArray &buffer) {
                                                  handler->send(QCborValue(buffer));
                                              });
    if (!session) {
        throw RecorderError(failed, QStringLiteral("Input device cannot be added to the capture session."));
    }
    session->startRunning();
    m_recordEventHandler = std::move(recordEventHandler);
    m_session = std::move(session);
    m_config = std::move(config);
    m_callbacks.onRecord();
}

std::optional<QString> RecorderCaptureStreamDelegate::stop()
{
    if (m_session) {
        m_session->stopRunning();
    }
    m_session.reset();
    m_config.reset();
    m_callbacks.onStop();
    return std::nullopt;
}

void RecorderCaptureStreamDelegate::cancel()
{
    stop();
}

void RecorderCaptureStreamDelegate::dispose()
{
    stop();
}

float RecorderCaptureStreamDelegate::getAmplitude()
{
    if (!m_session) {
        return Recorder::minAmplitudeDB;
    }
    return m_session->averagePowerLevel().value_or(Recorder::minAmplitudeDB);
}

void RecorderCaptureStreamDelegate::pause()
{
    if (m_session) {
        m_session->stopRunning();
    }
    m_callbacks.onPause();
}

void RecorderCaptureStreamDelegate::resume()
{
    if (m_session) {
        m_session->startRunning();
    }
    m_callbacks.onRecord();
}

} // namespace qv::capturio_macos

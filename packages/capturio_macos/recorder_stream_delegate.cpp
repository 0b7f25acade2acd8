#include "recorder_stream_delegate.h"

#include "packages/capturio_macos/audio_stream_processor.h"
#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/serial_queue.h"
#include "packages/capturio_macos/stream_handlers.h"

namespace qv::capturio_macos {

namespace {

// Each chunk on its own through the main queue, in order; nothing without a listener.
void sendChunks(const RecordStreamHandler &handler, const QList<QByteArray> &chunks)
{
    if (chunks.isEmpty()) {
        return;
    }
    auto sink = handler.eventSink();
    if (!sink) {
        return;
    }
    for (const QByteArray &chunk : chunks) {
        onMainQueue([sink, chunk] { sink->success(QCborValue(chunk)); });
    }
}

} // namespace

struct RecorderStreamDelegate::Shared {
    std::mutex m_lock;
    bool m_isPaused = false;
    std::shared_ptr<AudioStreamProcessor> m_processor;
    // Queues the stop after a buffer could not be converted.
    std::function<void(std::shared_ptr<AudioStreamProcessor>)> stopAfterFailure;
};

RecorderStreamDelegate::RecorderStreamDelegate(platform::AudioSystem &audio, SerialQueue &queue, RecorderCallbacks callbacks)
    : m_audio(audio)
    , m_shared(std::make_shared<Shared>())
    , m_queue(queue)
    , m_callbacks(std::move(callbacks))
{
    m_shared->stopAfterFailure = [&queue = m_queue, this, alive = std::weak_ptr<int>(m_alive)](
                                     std::shared_ptr<AudioStreamProcessor> processor) {
        queue.async([this, alive, processor] {
            processor->dispose();
            // This object is used and destroyed on the queue only, so it cannot go
            // away between the check and the stop.
            if (alive.lock()) {
                stop();
            }
        });
    };
}

RecorderStreamDelegate::~RecorderStreamDelegate()
{
    // Without a word to the recorder: it no longer asks.
    if (m_audioEngine) {
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
    if (m_shared->m_processor) {
        m_shared->m_processor->dispose();
    }
}

void RecorderStreamDelegate::start(std::shared_ptr<RecordConfig> config, std::shared_ptr<RecordStreamHandler> recordEventHandler)
{
    if (config->streamBufferSize && *config->streamBufferSize < 1) {
        throw RecorderError(kFailedToStart, QStringLiteral("Buffer size is not supported: %1 frames.").arg(*config->streamBufferSize));
    }
    auto audioEngine = m_audio.makeAudioEngine();
    if (config->device) {
        // A device the system does not know records the default input instead.
        if (const auto deviceId = getAudioDeviceIDFromUID(m_audio, config->device->id)) {
            try {
                audioEngine->setInputDevice(*deviceId);
            } catch (const platform::AudioSystemError &e) {
                throw RecorderError(kFailedToStart, QStringLiteral("Setting input device: %1 %2").arg(config->device->id, QString::fromUtf8(e.what())));
            }
        }
    }
    setVoiceProcessing(config->echoCancel, config->autoGain, *audioEngine);
    // Read after the voice-processing switch, which may change it.
    const platform::AudioFormat inputFormat = audioEngine->inputFormat();
    auto processor = std::make_shared<AudioStreamProcessor>(config, inputFormat);
    const quint32 bufferSize = config->streamBufferSize ? quint32(*config->streamBufferSize) : defaultBufferSize;

    audioEngine->installTap(bufferSize, inputFormat,
                            [weak = std::weak_ptr<Shared>(m_shared), handler = recordEventHandler](const platform::PcmBuffer &buffer) {
                                if (auto shared = weak.lock()) {
                                    handleTap(*shared, buffer, *handler);
                                }
                            });
    audioEngine->prepare();
    try {
        audioEngine->start();
    } catch (...) {
        processor->dispose();
        throw;
    }
    m_audioEngine = std::move(audioEngine);
    {
        std::lock_guard lock(m_shared->m_lock);
        m_shared->m_processor = std::move(processor);
    }
    m_recordEventHandler = std::move(recordEventHandler);
    m_config = std::move(config);
    m_callbacks.onRecord();
}

void RecorderStreamDelegate::setVoiceProcessing(bool echoCancel, bool autoGain, platform::AudioEngine &audioEngine)
{
    try {
        audioEngine.setVoiceProcessingEnabled(echoCancel);
    } catch (const platform::AudioSystemError &e) {
        throw RecorderError(QStringLiteral("Failed to setup voice processing"),
                            QStringLiteral("Echo cancel error: %1").arg(QString::fromUtf8(e.what())));
    }
    audioEngine.setVoiceProcessingAGCEnabled(autoGain);
}

void RecorderStreamDelegate::handleTap(Shared &shared, const platform::PcmBuffer &buffer, const RecordStreamHandler &handler)
{
    std::shared_ptr<AudioStreamProcessor> processor;
    {
        std::lock_guard lock(shared.m_lock);
        if (shared.m_isPaused) {
            return;
        }
        processor = shared.m_processor;
    }
    if (!processor) {
        return;
    }
    auto chunks = processor->process(buffer);
    if (!chunks) {
        std::shared_ptr<AudioStreamProcessor> taken;
        {
            std::lock_guard lock(shared.m_lock);
            taken = std::exchange(shared.m_processor, nullptr);
        }
        // Only the call that took it out stops the recording.
        if (taken) {
            shared.stopAfterFailure(std::move(taken));
        }
        return;
    }
    sendChunks(handler, *chunks);
}

void RecorderStreamDelegate::halt(bool sendTail)
{
    if (m_audioEngine) {
        try {
            setVoiceProcessing(false, false, *m_audioEngine);
        } catch (const RecorderError &) {
            // Stopping goes on regardless.
        }
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
    m_audioEngine.reset();
    std::shared_ptr<AudioStreamProcessor> processor;
    {
        std::lock_guard lock(m_shared->m_lock);
        m_shared->m_isPaused = false;
        processor = std::exchange(m_shared->m_processor, nullptr);
    }
    if (processor) {
        // No tap call runs any more: what the converter and the encoder hold back is
        // the end of what was said.
        if (sendTail && m_recordEventHandler) {
            sendChunks(*m_recordEventHandler, processor->finish());
        }
        processor->dispose();
    }
    m_config.reset();
    m_callbacks.onStop();
}

std::optional<QString> RecorderStreamDelegate::stop()
{
    halt(true);
    return std::nullopt;
}

void RecorderStreamDelegate::cancel()
{
    halt(false);
}

void RecorderStreamDelegate::dispose()
{
    halt(false);
}

float RecorderStreamDelegate::getAmplitude()
{
    std::lock_guard lock(m_shared->m_lock);
    return m_shared->m_processor ? m_shared->m_processor->getAmplitude() : Recorder::minAmplitudeDB;
}

void RecorderStreamDelegate::pause()
{
    {
        std::lock_guard lock(m_shared->m_lock);
        m_shared->m_isPaused = true;
    }
    // Outside the lock: pausing waits for a tap call that runs, which takes it.
    if (m_audioEngine) {
        m_audioEngine->pause();
    }
    m_callbacks.onPause();
}

void RecorderStreamDelegate::resume()
{
    if (m_audioEngine) {
        m_audioEngine->start();
    }
    {
        std::lock_guard lock(m_shared->m_lock);
        m_shared->m_isPaused = false;
    }
    m_callbacks.onRecord();
}

} // namespace qv::capturio_macos

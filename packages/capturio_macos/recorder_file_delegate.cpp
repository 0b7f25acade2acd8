#include "recorder_file_delegate.h"

#include "packages/capturio_macos/audio_file_output.h"
#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/recorder_format_extension.h"
#include "packages/capturio_macos/serial_queue.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace qv::capturio_macos {

RecorderFileDelegate::RecorderFileDelegate(platform::AudioSystem &audio, SerialQueue &queue, RecorderCallbacks callbacks)
    : m_audio(audio)
    , m_queue(queue)
    , m_callbacks(std::move(callbacks))
{
}

RecorderFileDelegate::~RecorderFileDelegate()
{
    // Completes the file of a recording nobody stopped, without a word to the recorder.
    try {
        teardown();
    } catch (const std::exception &) {
    }
}

void RecorderFileDelegate::deleteFile(const QString &path)
{
    QFile file(path);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        return;
    }
    if (!file.remove()) {
        throw RecorderError(QStringLiteral("Failed to delete previous recording"), file.errorString());
    }
}

void RecorderFileDelegate::start(std::shared_ptr<RecordConfig> config, const QString &path)
{
    deleteFile(path);
    std::unique_ptr<platform::CaptureInput> input;
    try {
        input = getInputDevice(m_audio, config->device);
    } catch (const platform::AudioSystemError &e) {
        throw RecorderError(kFailedToStart, QString::fromUtf8(e.what()));
    }
    if (!input) {
        throw RecorderError(kFailedToStart, QStringLiteral("Input device not found from available list."));
    }
    const OutputSettings settings = getOutputSettings(m_audio, *config);

    std::shared_ptr<AudioFileOutput> output;
    try {
        output = AudioFileOutput::create(settings, getFileTypeFromSettings(settings), path,
                                         [this, alive = std::weak_ptr<int>(m_alive)](const QString &) {
                                             m_queue.async([this, alive] {
                                                 // Used and destroyed on the queue only.
                                                 if (alive.lock()) {
                                                     fileOutputDidFinishRecording();
                                                 }
                                             });
                                         });
    } catch (const AudioFileError &e) {
        throw RecorderError(kFailedToStart, QString::fromUtf8(e.what()));
    }
    auto session = m_audio.makeCaptureSession(std::move(input), output->inputFormat(),
                                              [output](const QByteArray &buffer) { output->write(buffer); });
    auto discard = [&] {
        try {
            output->finish();
        } catch (const AudioFileError &) {
        }
        QFile::remove(path);
    };
    if (!session) {
        discard();
        throw RecorderError(kFailedToStart, QStringLiteral("Input device cannot be added to the capture session."));
    }
    try {
        session->startRunning();
    } catch (...) {
        session.reset();
        discard();
        throw;
    }
    m_audioOutput = std::move(output);
    m_audioSession = std::move(session);
    m_path = path;
    m_config = std::move(config);
    m_callbacks.onRecord();
}

std::optional<QString> RecorderFileDelegate::teardown()
{
    m_stoppingIntentionally = true;
    // No buffer reaches the output once the session has stopped.
    if (m_audioSession) {
        m_audioSession->stopRunning();
    }
    m_audioSession.reset();
    auto output = std::exchange(m_audioOutput, nullptr);
    auto path = std::exchange(m_path, std::nullopt);
    m_config.reset();
    if (output) {
        output->finish();
    }
    return path;
}

std::optional<QString> RecorderFileDelegate::stop()
{
    std::optional<QString> path;
    try {
        path = teardown();
    } catch (const AudioFileError &e) {
        qWarning().noquote() << "[quorvane] Capture: the recording's file could not be completed:" << e.what();
    }
    m_callbacks.onStop();
    return path;
}

void RecorderFileDelegate::cancel()
{
    if (!m_path) {
        return;
    }
    std::optional<QString> path = m_path;
    try {
        teardown();
    } catch (const AudioFileError &) {
        // The file goes anyway.
    }
    // Nothing records any more: the app hears so.
    m_callbacks.onStop();
    deleteFile(*path);
}

void RecorderFileDelegate::pause()
{
    if (m_audioOutput) {
        m_audioOutput->pause();
        m_callbacks.onPause();
    }
}

void RecorderFileDelegate::resume()
{
    if (m_audioOutput) {
        m_audioOutput->resume();
        m_callbacks.onRecord();
    }
}

void RecorderFileDelegate::dispose()
{
    stop();
}

float RecorderFileDelegate::getAmplitude()
{
    if (!m_audioOutput || !m_audioSession) {
        return Recorder::minAmplitudeDB;
    }
    return m_audioSession->averagePowerLevel().value_or(Recorder::minAmplitudeDB);
}

void RecorderFileDelegate::fileOutputDidFinishRecording()
{
    if (!m_stoppingIntentionally) {
        stop();
    } else {
        m_stoppingIntentionally = false;
    }
}

} // namespace qv::capturio_macos

#pragma once

#include "packages/capturio_macos/recorder_format_extension.h"
#include "platform/audio/audio_system.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qv::capturio_macos {

// A file that could not be written; the message says why, in the system's words.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a recording into one audio file as the settings ask: linear PCM in a WAVE
// file, AAC or FLAC in an MPEG-4 audio file, Opus in a Core Audio Format file. Takes
// 16-bit interleaved samples at the settings' rate and channel count from the capture
// thread; pause, resume and finish come from the recorder's queue.
class AudioFileOutput {
public:
    // Called once, on the capture thread, when writing fails and the file ends there.
    using EndHandler = std::function<void(const QString &reason)>;

    // Creates the file and writes its header; AudioFileError when that fails (nothing
    // is left at the path then).
    static std::shared_ptr<AudioFileOutput> create(const OutputSettings &settings, AudioFileType type, const QString &path,
                                                   EndHandler onUnexpectedEnd);
    ~AudioFileOutput();

    // The samples write takes.
    platform::PcmFormat inputFormat() const { return m_format; }

    void write(const QByteArray &pcm);
    // Samples written while paused are left out; the file has no gap.
    void pause();
    void resume();
    // Encodes what is held back and completes the file: it is whole when this returns.
    // AudioFileError when the end cannot be written.
    void finish();

    class Writer;

private:
    AudioFileOutput(platform::PcmFormat format, std::unique_ptr<Writer> writer, EndHandler onUnexpectedEnd);

    const platform::PcmFormat m_format;
    std::mutex m_lock;
    std::unique_ptr<Writer> m_writer;
    bool m_paused = false;
    EndHandler m_onUnexpectedEnd;
};

} // namespace qv::capturio_macos

#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <chrono>
#include <vector>

namespace qv::crash {

// One picture of the app's windows as the replay keeps it: already masked, encoded as
// a low-quality JPEG.
struct ReplayFrame {
    std::chrono::system_clock::time_point timestamp;
    QSize size;
    QByteArray jpeg;
};

// Where the client takes the last seconds of the screen from when it sends an error.
class ReplaySource {
public:
    virtual ~ReplaySource() = default;
    // The frames recorded since the last call, oldest first; they are not given twice.
    virtual std::vector<ReplayFrame> takeFrames() = 0;
};

struct ReplaySegment {
    QString replayId;    // 32 lower-case hexadecimal digits, one per session
    int segmentId = 0;   // 0 for the first segment of the replay, then counting up
    QString errorEventId; // the error the segment goes with
    std::vector<ReplayFrame> frames;
    QString environment;
    QString release;
    double errorSampleRate = 1.0;
    double sessionSampleRate = 0.0;
};

// The envelope of one replay segment: a replay_event item (which names the error it
// goes with) and a replay_recording item, whose header line names the segment and
// whose recording is a list of replay events: the screen size, then each frame as a
// full snapshot of one image.
QByteArray buildReplayEnvelope(const ReplaySegment &segment, std::chrono::system_clock::time_point sentAt);

} // namespace qv::crash

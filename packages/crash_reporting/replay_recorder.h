#pragma once

#include "packages/crash_reporting/session_replay.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

QT_FORWARD_DECLARE_CLASS(QWidget)

namespace qv {
class Clock;
}

namespace qv::crash {

// The window as the replay keeps it, scaled by `scale`, with its dialogs at their
// places: drawn through a painter that paints every text and every image (icons,
// pictures, pixmaps) as an opaque block. Text never reaches the frame's pixels.
QImage renderMaskedWindow(QWidget *window, double scale);

// The colour of the blocks in place of text and images.
inline constexpr QRgb kReplayMaskColor = 0xff8a8f98;

// Records the app's own windows for session replay: a masked, low-quality frame at a
// low rate into a ring that holds the last seconds only, bounded in frames' age and in
// bytes (the newest frame stays while nothing changes: it is still what the window
// shows). A frame is taken only after the window repainted, so a window that stands
// still costs nothing. Nothing leaves the ring but through takeFrames(), which the
// crash-reporting client calls when it sends an error.
class ReplayRecorder final : public QObject, public ReplaySource {
public:
    struct Settings {
        std::chrono::milliseconds interval{1000};
        std::chrono::seconds window{30};
        qsizetype maxBytes = 1024 * 1024;
        int maxWidth = 800;
        int jpegQuality = 30;
    };
    // The window to record, or null while there is none.
    using WindowProvider = std::function<QWidget *()>;

    // What one replay recording of a full ring comes to at most: the ring's JPEG bytes
    // in base64 and a little JSON around each frame.
    static constexpr qsizetype kMaxRecordingBytes = 1536 * 1024;

    ReplayRecorder(WindowProvider window, Clock &clock);
    ReplayRecorder(WindowProvider window, Clock &clock, Settings settings);
    ~ReplayRecorder() override;

    const Settings &settings() const { return _settings; }

    // Records from now on: at most one frame per interval, after the window changed.
    void start();
    void stop();
    // Records one frame now; false when there was no visible window to record.
    bool captureFrame();

    std::vector<ReplayFrame> takeFrames() override;

    std::size_t bufferedFrames() const { return _frames.size(); }
    qsizetype bufferedBytes() const { return _bytes; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void trim();
    // The next frame, as soon as the interval since the last one allows.
    void schedule();
    void onTimer();

    WindowProvider _window;
    QPointer<QWidget> _watched;
    bool _running = false;
    bool _changed = true;
    std::chrono::system_clock::time_point _lastFrame;
    Clock &_clock;
    Settings _settings;
    QTimer _timer;
    std::deque<ReplayFrame> _frames;
    qsizetype _bytes = 0;
};

static_assert(ReplayRecorder::Settings{}.maxBytes * 4 / 3 + 64 * 1024 <= ReplayRecorder::kMaxRecordingBytes,
              "a full ring fits in a recording's bound");

} // namespace qv::crash

#pragma once

#include "packages/capturio_platform_interface/input_device.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QList>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace qv {

class AudioRecorder;
class ErrorReporter;
class RecordPlatform;

// Which microphone dictation uses. Watches the input devices, leaves out those that
// are no real microphones, remembers the user's choices (most recent first) and
// resolves the effective device: the first remembered one that is connected, or none
// for the system's default input.
class MicrophoneSelectionRepository {
public:
    static constexpr std::chrono::seconds kPollInterval{2};
    static constexpr qsizetype kMaxPickedIds = 10;

    // `platform` serves the recorder made on the first refresh, used only to list devices.
    MicrophoneSelectionRepository(std::shared_ptr<RecordPlatform> platform, Clock &clock,
                                  std::weak_ptr<ErrorReporter> errors);
    ~MicrophoneSelectionRepository();
    MicrophoneSelectionRepository(const MicrophoneSelectionRepository &) = delete;
    MicrophoneSelectionRepository &operator=(const MicrophoneSelectionRepository &) = delete;

    // Refreshes at once (not awaited), then again each time the platform reports a change
    // of the devices; where it cannot (or its report fails), every kPollInterval. A second
    // call does nothing.
    void watch();
    // Lists the devices again and resolves the selection. A failed listing is reported
    // and leaves the last list and selection in place.
    QCoro::Task<void> refresh();

    // The filtered list last published.
    const QList<InputDevice> &devices() const { return _devices; }
    // The effective device; none means the system's default input.
    const std::optional<InputDevice> &selected() const { return _selected; }
    // A list only when it differs from the last one (order counts).
    Stream<QList<InputDevice>> deviceChanges() const { return _deviceChanges.stream(); }

    const QStringList &pickedIds() const { return _pickedIds; }
    // Replaces the remembered ids and resolves the selection against `devices()`.
    void setPickedIds(QStringList ids);
    // The remembered ids after every choice.
    Stream<QStringList> pickedIdsChanges() const { return _pickedIdsChanges.stream(); }

    // The user's choice (none = the system default).
    void select(std::optional<InputDevice> device);
    // The ids to remember: the selected device's, then those of `ids` whose devices are
    // not connected now, at most kMaxPickedIds.
    QStringList withSelection(const QStringList &ids) const;
    // The first remembered device found in `devices`; stored as the selection.
    std::optional<InputDevice> resolve(const QList<InputDevice> &devices);

    // Stops polling, ends both streams and releases the recorder.
    QCoro::Task<void> dispose();

    // Virtual devices, aggregates and conferencing drivers are no microphones.
    static bool isMicrophone(const InputDevice &device);

private:
    void poll();
    std::shared_ptr<RecordPlatform> _platform;
    Clock &_clock;
    std::weak_ptr<ErrorReporter> _errors;
    std::shared_ptr<AudioRecorder> _recorder;
    Timer _poll;
    StreamSubscription _changes;
    bool _watching = false;
    bool _disposed = false;
    QList<InputDevice> _devices;
    std::optional<InputDevice> _selected;
    QStringList _pickedIds;
    StreamController<QList<InputDevice>> _deviceChanges;
    StreamController<QStringList> _pickedIdsChanges;
    // Tells a listing that resumes after the repository is gone not to touch it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

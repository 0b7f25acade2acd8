#include "apps/desktop/features/microphone/microphone_selection_repository.h"

#include "packages/capturio/audio_recorder.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QRegularExpression>

#include <algorithm>

namespace qv {

namespace {

const QString kOrigin = QStringLiteral("MicrophoneSelectionRepository");

} // namespace

MicrophoneSelectionRepository::MicrophoneSelectionRepository(std::shared_ptr<RecordPlatform> platform, Clock &clock,
                                                             std::weak_ptr<ErrorReporter> errors)
    : _platform(std::move(platform))
    , _clock(clock)
    , _errors(std::move(errors))
    , _deviceChanges(StreamController<QList<InputDevice>>::broadcast(Delivery::Sync, _errors))
    , _pickedIdsChanges(StreamController<QStringList>::broadcast(Delivery::Sync, _errors))
{
}

MicrophoneSelectionRepository::~MicrophoneSelectionRepository() = default;

bool MicrophoneSelectionRepository::isMicrophone(const InputDevice &device)
{
    static const QRegularExpression notMicrophone(QStringLiteral("virtual|aggregate|teams audio"),
                                                  QRegularExpression::CaseInsensitiveOption);
    return !notMicrophone.match(device.label).hasMatch();
}

void MicrophoneSelectionRepository::watch()
{
    if (_watching) {
        return;
    }
    _watching = true;
    spawn(refresh(), _errors, kOrigin);
    // Each report (or tick) lists again even while an earlier listing still waits: the
    // recorder's queue runs them one after another and each applies its own answer.
    if (std::optional<Stream<QCborValue>> changes = _platform->inputDevicesChanged()) {
        _changes = changes->listen([this](const QCborValue &) { spawn(refresh(), _errors, kOrigin); },
                                   [this](std::exception_ptr) { poll(); });
    } else {
        poll();
    }
}

void MicrophoneSelectionRepository::poll()
{
    if (_disposed || _poll.isActive()) {
        return;
    }
    _poll = _clock.periodic(kPollInterval, [this] { spawn(refresh(), _errors, kOrigin); });
}

QCoro::Task<void> MicrophoneSelectionRepository::refresh()
{
    const std::weak_ptr<bool> alive = _alive;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    if (_disposed) {
        co_return;
    }
    try {
        if (!_recorder) {
            _recorder = std::make_shared<AudioRecorder>(_platform);
        }
        // The recorder lives on in this frame should the repository go meanwhile.
        const std::shared_ptr<AudioRecorder> recorder = _recorder;
        const QList<InputDevice> listed = co_await recorder->listInputDevices();
        if (alive.expired()) {
            co_return;
        }
        QList<InputDevice> kept;
        for (const InputDevice &device : listed) {
            if (isMicrophone(device)) {
                kept.append(device);
            }
        }
        resolve(kept);
        // Devices compare by id and label: a listing may report other details each time.
        if (kept != _devices) {
            _devices = kept;
            if (!_deviceChanges.isClosed()) {
                _deviceChanges.add(_devices);
            }
        }
    } catch (...) {
        reportHandledError(errors, std::current_exception(), kOrigin);
    }
}

void MicrophoneSelectionRepository::setPickedIds(QStringList ids)
{
    _pickedIds = std::move(ids);
    resolve(_devices);
}

void MicrophoneSelectionRepository::select(std::optional<InputDevice> device)
{
    _selected = std::move(device);
    _pickedIds = withSelection(_pickedIds);
    if (!_pickedIdsChanges.isClosed()) {
        _pickedIdsChanges.add(_pickedIds);
    }
}

QStringList MicrophoneSelectionRepository::withSelection(const QStringList &ids) const
{
    QStringList result;
    if (_selected) {
        result.append(_selected->id);
    }
    for (const QString &id : ids) {
        const bool connected = std::any_of(_devices.begin(), _devices.end(),
                                           [&id](const InputDevice &device) { return device.id == id; });
        if (!connected) {
            result.append(id);
        }
    }
    return result.mid(0, kMaxPickedIds);
}

std::optional<InputDevice> MicrophoneSelectionRepository::resolve(const QList<InputDevice> &devices)
{
    std::optional<InputDevice> found;
    for (const QString &id : std::as_const(_pickedIds)) {
        const auto match = std::find_if(devices.begin(), devices.end(),
                                        [&id](const InputDevice &device) { return device.id == id; });
        if (match != devices.end()) {
            found = *match;
            break;
        }
    }
    _selected = found;
    return found;
}

QCoro::Task<void> MicrophoneSelectionRepository::dispose()
{
    _disposed = true;
    _poll.cancel();
    _changes.cancel();
    _deviceChanges.close();
    _pickedIdsChanges.close();
    if (std::shared_ptr<AudioRecorder> recorder = std::exchange(_recorder, nullptr)) {
        co_await recorder->dispose();
    }
}

} // namespace qv

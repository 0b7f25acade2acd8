#include "sim_audio_system.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

namespace qv::platform {

namespace {

void onMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

class SimCaptureInput final : public CaptureInput {
public:
    explicit SimCaptureInput(QString uniqueId) : _uniqueId(std::move(uniqueId)) {}
    QString uniqueId() const override { return _uniqueId; }

private:
    QString _uniqueId;
};

// Hands a device's sound to its session as time passes on the clock. Lives on the
// main thread, where the clock's timers run; the session's running flag decides
// whether a rendered buffer is delivered.
class Pacer : public std::enable_shared_from_this<Pacer> {
public:
    Pacer(std::weak_ptr<SimCaptureControl> control, std::shared_ptr<const PcmSource> source, Clock &clock)
        : _control(std::move(control)), _source(std::move(source)), _clock(clock)
    {
    }

    void begin()
    {
        _startedAt = _clock.now();
        _framesAtStart = _framesDelivered;
        std::weak_ptr<Pacer> weak = weak_from_this();
        _timer = _clock.periodic(std::chrono::milliseconds(20), [weak] {
            if (auto self = weak.lock()) {
                self->tick();
            }
        });
    }

    void end() { _timer.cancel(); }

private:
    void tick()
    {
        auto control = _control.lock();
        if (!control) {
            _timer.cancel();
            return;
        }
        const PcmFormat format = control->format();
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(_clock.now() - _startedAt).count();
        const qint64 due = _framesAtStart + elapsed * format.sampleRate / 1'000'000;
        if (due <= _framesDelivered) {
            return;
        }
        const QByteArray buffer = _source->render(_framesDelivered, due - _framesDelivered, format);
        _framesDelivered = due;
        control->deliver(buffer);
    }

    std::weak_ptr<SimCaptureControl> _control;
    std::shared_ptr<const PcmSource> _source;
    Clock &_clock;
    Timer _timer;
    Clock::TimePoint _startedAt{};
    qint64 _framesAtStart = 0;
    qint64 _framesDelivered = 0;
};

} // namespace

class SimCaptureSession final : public CaptureSession {
public:
    SimCaptureSession(std::shared_ptr<SimCaptureControl> control, std::shared_ptr<const PcmSource> source, Clock &clock)
        : _control(std::move(control))
    {
        if (source) {
            _pacer = std::make_shared<Pacer>(_control, std::move(source), clock);
        }
    }

    ~SimCaptureSession() override
    {
        stopRunning();
        _control->release();
    }

    void startRunning() override
    {
        _control->start();
        if (_pacer) {
            onMainThread([pacer = _pacer] { pacer->begin(); });
        }
    }

    void stopRunning() override
    {
        if (!_control->isRunning()) {
            return;
        }
        _control->stop();
        if (_pacer) {
            onMainThread([pacer = _pacer] { pacer->end(); });
        }
    }

    bool isRunning() const override { return _control->isRunning(); }
    std::optional<float> averagePowerLevel() const override { return _control->level(); }

private:
    std::shared_ptr<SimCaptureControl> _control;
    std::shared_ptr<Pacer> _pacer;
};

SimCaptureControl::SimCaptureControl(QString deviceUid, PcmFormat format, CaptureSession::BufferHandler onBuffer)
    : _deviceUid(std::move(deviceUid))
    , _format(format)
    , _onBuffer(std::move(onBuffer))
{
}

bool SimCaptureControl::deliver(const QByteArray &buffer)
{
    // Held while the receiver runs, so a stop that returned has seen the last buffer.
    std::lock_guard lock(_mutex);
    if (!_running) {
        return false;
    }
    if (auto level = averagePowerLevel(buffer, _format.channelCount)) {
        _measuredLevel = *level;
    }
    if (_onBuffer) {
        _onBuffer(buffer);
    }
    return true;
}

bool SimCaptureControl::isRunning() const
{
    std::lock_guard lock(_mutex);
    return _running;
}

int SimCaptureControl::startCount() const
{
    std::lock_guard lock(_mutex);
    return _starts;
}

int SimCaptureControl::stopCount() const
{
    std::lock_guard lock(_mutex);
    return _stops;
}

bool SimCaptureControl::isReleased() const
{
    std::lock_guard lock(_mutex);
    return _released;
}

void SimCaptureControl::setLevel(std::optional<float> level)
{
    std::lock_guard lock(_mutex);
    _scriptedLevel = level;
}

void SimCaptureControl::failNextStart(QString message)
{
    std::lock_guard lock(_mutex);
    _startFailure = std::move(message);
}

void SimCaptureControl::start()
{
    std::lock_guard lock(_mutex);
    if (auto failure = std::exchange(_startFailure, std::nullopt)) {
        throw AudioSystemError(failure->toStdString());
    }
    _running = true;
    ++_starts;
}

void SimCaptureControl::stop()
{
    std::lock_guard lock(_mutex);
    if (_running) {
        _running = false;
        ++_stops;
    }
}

void SimCaptureControl::release()
{
    std::lock_guard lock(_mutex);
    _running = false;
    _released = true;
}

std::optional<float> SimCaptureControl::level() const
{
    std::lock_guard lock(_mutex);
    if (_scriptedLevel) {
        return *_scriptedLevel;
    }
    return _measuredLevel;
}

SimAudioSystem::SimAudioSystem(Clock &clock)
    : _clock(clock)
{
}

SimAudioSystem::~SimAudioSystem() = default;

void SimAudioSystem::addDevice(SimAudioDevice device)
{
    std::lock_guard lock(_mutex);
    _devices.push_back(std::move(device));
}

void SimAudioSystem::removeDevice(const QString &uniqueId)
{
    std::lock_guard lock(_mutex);
    std::erase_if(_devices, [&](const SimAudioDevice &device) { return device.uniqueId == uniqueId; });
}

void SimAudioSystem::setDefaultInput(std::optional<QString> uniqueId)
{
    std::lock_guard lock(_mutex);
    _defaultInput = std::move(uniqueId);
}

void SimAudioSystem::setDeviceListReadable(bool readable)
{
    std::lock_guard lock(_mutex);
    _listReadable = readable;
}

void SimAudioSystem::refuseCaptureInput(const QString &uniqueId, QString message)
{
    std::lock_guard lock(_mutex);
    _refusedInputs.insert(uniqueId, std::move(message));
}

void SimAudioSystem::refuseSessions(bool refuse)
{
    std::lock_guard lock(_mutex);
    _refuseSessions = refuse;
}

void SimAudioSystem::setMicrophoneAuthorization(MicrophoneAuthorization authorization)
{
    std::lock_guard lock(_mutex);
    _authorization = authorization;
}

void SimAudioSystem::setMicrophonePromptAnswer(std::optional<bool> granted)
{
    std::lock_guard lock(_mutex);
    _promptAnswer = granted;
}

bool SimAudioSystem::answerMicrophonePrompt(bool granted)
{
    std::vector<std::function<void(bool)>> prompts;
    {
        std::lock_guard lock(_mutex);
        if (_openPrompts.empty()) {
            return false;
        }
        prompts.swap(_openPrompts);
        _authorization = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    }
    for (auto &answer : prompts) {
        answer(granted);
    }
    return true;
}

int SimAudioSystem::microphonePrompts() const
{
    std::lock_guard lock(_mutex);
    return _prompts;
}

std::vector<std::shared_ptr<SimCaptureControl>> SimAudioSystem::sessions() const
{
    std::lock_guard lock(_mutex);
    return _sessions;
}

std::shared_ptr<SimCaptureControl> SimAudioSystem::latestSession() const
{
    std::lock_guard lock(_mutex);
    return _sessions.empty() ? nullptr : _sessions.back();
}

const SimAudioDevice *SimAudioSystem::findLocked(AudioObjectId device) const
{
    for (const SimAudioDevice &candidate : _devices) {
        if (candidate.objectId == device) {
            return &candidate;
        }
    }
    return nullptr;
}

const SimAudioDevice *SimAudioSystem::findLocked(const QString &uniqueId) const
{
    for (const SimAudioDevice &candidate : _devices) {
        if (candidate.uniqueId == uniqueId) {
            return &candidate;
        }
    }
    return nullptr;
}

const SimAudioDevice *SimAudioSystem::defaultLocked() const
{
    if (_defaultInput) {
        const SimAudioDevice *device = findLocked(*_defaultInput);
        return device && device->canCapture ? device : nullptr;
    }
    for (const SimAudioDevice &candidate : _devices) {
        if (candidate.canCapture) {
            return &candidate;
        }
    }
    return nullptr;
}

QList<CaptureDeviceInfo> SimAudioSystem::captureDevices()
{
    std::lock_guard lock(_mutex);
    QList<CaptureDeviceInfo> devices;
    for (const SimAudioDevice &device : _devices) {
        if (device.canCapture) {
            devices.append({device.uniqueId, device.name});
        }
    }
    return devices;
}

std::optional<CaptureDeviceInfo> SimAudioSystem::defaultCaptureDevice()
{
    std::lock_guard lock(_mutex);
    if (const SimAudioDevice *device = defaultLocked()) {
        return CaptureDeviceInfo{device->uniqueId, device->name};
    }
    return std::nullopt;
}

std::optional<QList<AudioObjectId>> SimAudioSystem::deviceObjectIds()
{
    std::lock_guard lock(_mutex);
    if (!_listReadable) {
        return std::nullopt;
    }
    QList<AudioObjectId> ids;
    for (const SimAudioDevice &device : _devices) {
        ids.append(device.objectId);
    }
    return ids;
}

std::optional<QString> SimAudioSystem::deviceUid(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *device = findLocked(id);
    if (!device || !device->uidReadable) {
        return std::nullopt;
    }
    return device->uniqueId;
}

std::optional<quint32> SimAudioSystem::transportType(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *device = findLocked(id);
    return device ? device->transport : std::nullopt;
}

std::optional<QList<SampleRateRange>> SimAudioSystem::availableSampleRates(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *device = findLocked(id);
    return device ? device->sampleRates : std::nullopt;
}

std::optional<double> SimAudioSystem::nominalSampleRate(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *device = findLocked(id);
    return device ? device->nominalRate : std::nullopt;
}

std::optional<QList<int>> SimAudioSystem::inputStreamChannels(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *device = findLocked(id);
    return device ? device->inputChannels : std::nullopt;
}

std::optional<AudioObjectId> SimAudioSystem::defaultInputDevice()
{
    std::lock_guard lock(_mutex);
    if (const SimAudioDevice *device = defaultLocked()) {
        return device->objectId;
    }
    return std::nullopt;
}

MicrophoneAuthorization SimAudioSystem::microphoneAuthorization()
{
    std::lock_guard lock(_mutex);
    return _authorization;
}

void SimAudioSystem::requestMicrophoneAccess(std::function<void(bool granted)> answer)
{
    std::optional<bool> granted;
    {
        std::lock_guard lock(_mutex);
        ++_prompts;
        if (!_promptAnswer) {
            _openPrompts.push_back(std::move(answer));
            return;
        }
        granted = _promptAnswer;
        _authorization = *granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    }
    answer(*granted);
}

std::unique_ptr<CaptureInput> SimAudioSystem::makeCaptureInput(const CaptureDeviceInfo &device)
{
    std::lock_guard lock(_mutex);
    if (const auto refusal = _refusedInputs.constFind(device.uniqueId); refusal != _refusedInputs.constEnd()) {
        throw AudioSystemError(refusal->toStdString());
    }
    const SimAudioDevice *found = findLocked(device.uniqueId);
    if (!found || !found->canCapture) {
        throw AudioSystemError(QStringLiteral("The device %1 is not connected.").arg(device.uniqueId).toStdString());
    }
    return std::make_unique<SimCaptureInput>(device.uniqueId);
}

std::unique_ptr<CaptureSession> SimAudioSystem::makeCaptureSession(std::unique_ptr<CaptureInput> input, PcmFormat format,
                                                                   CaptureSession::BufferHandler onBuffer)
{
    std::lock_guard lock(_mutex);
    if (!input || _refuseSessions || !format.isValid()) {
        return nullptr;
    }
    const SimAudioDevice *device = findLocked(input->uniqueId());
    auto control = std::make_shared<SimCaptureControl>(input->uniqueId(), format, std::move(onBuffer));
    _sessions.push_back(control);
    return std::make_unique<SimCaptureSession>(control, device ? device->source : nullptr, _clock);
}

} // namespace qv::platform

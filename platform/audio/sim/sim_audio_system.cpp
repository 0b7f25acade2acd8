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

// Hands a device's sound on as time passes on the clock: to a capture session in
// whatever stretch is due at each tick, to an engine's tap in buffers of a fixed size.
// Lives on the main thread, where the clock's timers run; the receiver decides whether
// a rendered stretch is delivered, and answers false once it is gone.
class Pacer : public std::enable_shared_from_this<Pacer> {
public:
    using Receiver = std::function<bool(const QByteArray &samples)>;

    Pacer(std::shared_ptr<const PcmSource> source, PcmFormat format, qint64 chunkFrames, Receiver receiver, Clock &clock)
        : _source(std::move(source)), _format(format), _chunkFrames(chunkFrames), _receiver(std::move(receiver)), _clock(clock)
    {
    }

    void begin()
    {
        _startedAt = _clock.now();
        _framesAtStart = _framesDelivered;
        if (_chunkFrames > 0) {
            scheduleNextBuffer();
            return;
        }
        std::weak_ptr<Pacer> weak = weak_from_this();
        _timer = _clock.periodic(std::chrono::milliseconds(20), [weak] {
            if (auto self = weak.lock()) {
                self->tick();
            }
        });
    }

    void end() { _timer.cancel(); }

private:
    // A buffer of the tap leaves the moment its last frame has been heard, as a device's
    // does: waiting for a coarser tick would add up to a tick to every buffer's delay.
    void scheduleNextBuffer()
    {
        const qint64 frames = _framesDelivered + _chunkFrames - _framesAtStart;
        const auto dueIn = std::chrono::microseconds((frames * 1'000'000 + _format.sampleRate - 1) / _format.sampleRate);
        std::weak_ptr<Pacer> weak = weak_from_this();
        _timer = _clock.oneShot(_startedAt + dueIn - _clock.now(), [weak] {
            if (auto self = weak.lock(); self && self->tick()) {
                self->scheduleNextBuffer();
            }
        });
    }

    // False once the receiver is gone.
    bool tick()
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(_clock.now() - _startedAt).count();
        const qint64 due = _framesAtStart + elapsed * _format.sampleRate / 1'000'000;
        while (due - _framesDelivered >= std::max<qint64>(_chunkFrames, 1)) {
            const qint64 frames = _chunkFrames > 0 ? _chunkFrames : due - _framesDelivered;
            const QByteArray samples = _source->render(_framesDelivered, frames, _format);
            _framesDelivered += frames;
            if (!_receiver(samples)) {
                _timer.cancel();
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<const PcmSource> _source;
    const PcmFormat _format;
    const qint64 _chunkFrames;
    Receiver _receiver;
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
            std::weak_ptr<SimCaptureControl> weak = _control;
            _pacer = std::make_shared<Pacer>(std::move(source), _control->format(), 0,
                                             [weak](const QByteArray &samples) {
                                                 auto control = weak.lock();
                                                 if (control) {
                                                     control->deliver(samples);
                                                 }
                                                 return bool(control);
                                             },
                                             clock);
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

class SimAudioEngine final : public AudioEngine {
public:
    SimAudioEngine(SimAudioSystem &system, std::shared_ptr<SimEngineControl> control, Clock &clock)
        : _system(system), _control(std::move(control)), _clock(clock)
    {
        std::lock_guard lock(_control->_mutex);
        _control->_deviceUid = _system.engineInput(std::nullopt).uniqueId;
    }

    ~SimAudioEngine() override
    {
        stop();
        removeTap();
        std::lock_guard lock(_control->_mutex);
        _control->_released = true;
    }

    void setInputDevice(AudioObjectId device) override
    {
        if (auto refusal = _system.engineDeviceRefusal(device)) {
            throw AudioSystemError(refusal->toStdString());
        }
        const QString uid = _system.engineInput(device).uniqueId;
        std::lock_guard lock(_control->_mutex);
        _control->_routed = device;
        _control->_deviceUid = uid;
    }

    void setVoiceProcessingEnabled(bool enabled) override
    {
        if (auto refusal = _system.voiceProcessingRefusal()) {
            throw AudioSystemError(refusal->toStdString());
        }
        std::lock_guard lock(_control->_mutex);
        _control->_voiceProcessing = enabled;
        _control->_log << (enabled ? QStringLiteral("echo on") : QStringLiteral("echo off"));
    }

    void setVoiceProcessingAGCEnabled(bool enabled) override
    {
        std::lock_guard lock(_control->_mutex);
        _control->_agc = enabled;
        _control->_log << (enabled ? QStringLiteral("agc on") : QStringLiteral("agc off"));
    }

    AudioFormat inputFormat() override { return _system.engineInput(routed()).format; }

    void installTap(quint32 bufferSize, AudioFormat format, TapBlock block) override
    {
        std::scoped_lock lock(_control->_tapMutex, _control->_mutex);
        _control->_tapSize = bufferSize;
        _control->_tapFormat = format;
        _control->_tap = std::move(block);
    }

    void removeTap() override
    {
        std::scoped_lock lock(_control->_tapMutex, _control->_mutex);
        _control->_tapSize.reset();
        _control->_tap = nullptr;
    }

    void prepare() override {}

    void start() override
    {
        if (auto failure = _system.takeEngineStartFailure()) {
            throw AudioSystemError(failure->toStdString());
        }
        const SimAudioSystem::EngineInput input = _system.engineInput(routed());
        if (input.uniqueId.isEmpty()) {
            throw AudioSystemError("There is no input device to record.");
        }
        std::optional<quint32> tapSize;
        {
            std::lock_guard lock(_control->_mutex);
            if (_control->_running) {
                return;
            }
            _control->_running = true;
            _control->_paused = false;
            ++_control->_starts;
            tapSize = _control->_tapSize;
        }
        // A microphone with a sound of its own plays it into the tap in real time.
        if (input.source && input.format.isValid() && tapSize && *tapSize > 0) {
            const PcmFormat format{int(input.format.sampleRate), input.format.channelCount};
            std::weak_ptr<SimEngineControl> weak = _control;
            _pacer = std::make_shared<Pacer>(input.source, format, qint64(*tapSize),
                                             [weak, format](const QByteArray &samples) {
                                                 auto control = weak.lock();
                                                 if (!control) {
                                                     return false;
                                                 }
                                                 if (auto buffer = PcmBuffer::fromInterleaved(samples, format, SampleFormat::float32)) {
                                                     control->deliver(*buffer);
                                                 }
                                                 return true;
                                             },
                                             _clock);
            onMainThread([pacer = _pacer] { pacer->begin(); });
        }
    }

    void pause() override
    {
        halt(true);
    }

    void stop() override
    {
        halt(false);
    }

private:
    std::optional<AudioObjectId> routed() const
    {
        std::lock_guard lock(_control->_mutex);
        return _control->_routed;
    }

    void halt(bool paused)
    {
        {
            // Waits for a tap call that runs now.
            std::scoped_lock lock(_control->_tapMutex, _control->_mutex);
            if (!_control->_running) {
                _control->_paused = _control->_paused && paused;
                return;
            }
            _control->_running = false;
            _control->_paused = paused;
        }
        if (auto pacer = std::exchange(_pacer, nullptr)) {
            onMainThread([pacer] { pacer->end(); });
        }
    }

    SimAudioSystem &_system;
    std::shared_ptr<SimEngineControl> _control;
    Clock &_clock;
    std::shared_ptr<Pacer> _pacer;
};

QString SimEngineControl::deviceUid() const
{
    std::lock_guard lock(_mutex);
    return _deviceUid;
}

bool SimEngineControl::isVoiceProcessingEnabled() const
{
    std::lock_guard lock(_mutex);
    return _voiceProcessing;
}

bool SimEngineControl::isAGCEnabled() const
{
    std::lock_guard lock(_mutex);
    return _agc;
}

QStringList SimEngineControl::voiceProcessingLog() const
{
    std::lock_guard lock(_mutex);
    return _log;
}

std::optional<quint32> SimEngineControl::tapBufferSize() const
{
    std::lock_guard lock(_mutex);
    return _tapSize;
}

AudioFormat SimEngineControl::tapFormat() const
{
    std::lock_guard lock(_mutex);
    return _tapFormat;
}

bool SimEngineControl::isRunning() const
{
    std::lock_guard lock(_mutex);
    return _running;
}

bool SimEngineControl::isPaused() const
{
    std::lock_guard lock(_mutex);
    return _paused;
}

int SimEngineControl::startCount() const
{
    std::lock_guard lock(_mutex);
    return _starts;
}

bool SimEngineControl::isReleased() const
{
    std::lock_guard lock(_mutex);
    return _released;
}

bool SimEngineControl::deliver(const PcmBuffer &buffer)
{
    std::lock_guard tapLock(_tapMutex);
    AudioEngine::TapBlock tap;
    {
        std::lock_guard lock(_mutex);
        if (!_running || !_tap) {
            return false;
        }
        tap = _tap;
    }
    tap(buffer);
    return true;
}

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
    {
        std::lock_guard lock(_mutex);
        _devices.push_back(std::move(device));
    }
    devicesChanged();
}

void SimAudioSystem::removeDevice(const QString &uniqueId)
{
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_devices, [&](const SimAudioDevice &device) { return device.uniqueId == uniqueId; });
    }
    devicesChanged();
}

void SimAudioSystem::setDefaultInput(std::optional<QString> uniqueId)
{
    {
        std::lock_guard lock(_mutex);
        _defaultInput = std::move(uniqueId);
    }
    devicesChanged();
}

std::shared_ptr<void> SimAudioSystem::watchDevices(std::function<void()> onChange)
{
    auto watcher = std::make_shared<std::function<void()>>(std::move(onChange));
    std::lock_guard lock(_mutex);
    std::erase_if(_deviceWatchers, [](const auto &weak) { return weak.expired(); });
    _deviceWatchers.push_back(watcher);
    return watcher;
}

void SimAudioSystem::devicesChanged()
{
    // Called outside the lock: a watcher may read the devices at once.
    std::vector<std::shared_ptr<std::function<void()>>> watchers;
    {
        std::lock_guard lock(_mutex);
        for (const auto &weak : _deviceWatchers) {
            if (auto watcher = weak.lock()) {
                watchers.push_back(std::move(watcher));
            }
        }
    }
    for (const auto &watcher : watchers) {
        (*watcher)();
    }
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

std::unique_ptr<AudioEngine> SimAudioSystem::makeAudioEngine()
{
    auto control = std::make_shared<SimEngineControl>();
    {
        std::lock_guard lock(_mutex);
        _engines.push_back(control);
    }
    return std::make_unique<SimAudioEngine>(*this, std::move(control), _clock);
}

void SimAudioSystem::refuseEngineDevice(const QString &uniqueId, QString message)
{
    std::lock_guard lock(_mutex);
    _refusedEngineDevices.insert(uniqueId, std::move(message));
}

void SimAudioSystem::refuseVoiceProcessing(std::optional<QString> message)
{
    std::lock_guard lock(_mutex);
    _voiceProcessingRefusal = std::move(message);
}

void SimAudioSystem::failNextEngineStart(QString message)
{
    std::lock_guard lock(_mutex);
    _engineStartFailure = std::move(message);
}

std::vector<std::shared_ptr<SimEngineControl>> SimAudioSystem::engines() const
{
    std::lock_guard lock(_mutex);
    return _engines;
}

std::shared_ptr<SimEngineControl> SimAudioSystem::latestEngine() const
{
    std::lock_guard lock(_mutex);
    return _engines.empty() ? nullptr : _engines.back();
}

SimAudioSystem::EngineInput SimAudioSystem::engineInput(std::optional<AudioObjectId> device) const
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *found = device ? findLocked(*device) : defaultLocked();
    if (!found) {
        return {};
    }
    int channels = 0;
    for (int count : found->inputChannels.value_or(QList<int>{})) {
        channels += count;
    }
    return {found->uniqueId, AudioFormat{SampleFormat::float32, found->nominalRate.value_or(48000.0), channels}, found->source};
}

std::optional<QString> SimAudioSystem::engineDeviceRefusal(AudioObjectId device) const
{
    std::lock_guard lock(_mutex);
    const SimAudioDevice *found = findLocked(device);
    if (!found) {
        return QStringLiteral("The device %1 is not connected.").arg(device);
    }
    if (auto refusal = _refusedEngineDevices.constFind(found->uniqueId); refusal != _refusedEngineDevices.constEnd()) {
        return *refusal;
    }
    return std::nullopt;
}

std::optional<QString> SimAudioSystem::voiceProcessingRefusal() const
{
    std::lock_guard lock(_mutex);
    return _voiceProcessingRefusal;
}

std::optional<QString> SimAudioSystem::takeEngineStartFailure()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_engineStartFailure, std::nullopt);
}

} // namespace qv::platform

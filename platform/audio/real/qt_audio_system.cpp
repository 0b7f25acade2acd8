#include "qt_audio_system.h"

#include "platform/audio/pcm.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>
#include <cmath>

namespace qv::platform {

namespace {

QString deviceText(const QByteArray &id) { return QString::fromUtf8(id); }

std::optional<QAudioDevice> inputWithId(const QByteArray &id)
{
    for (const QAudioDevice &device : QMediaDevices::audioInputs()) {
        if (device.id() == id) {
            return device;
        }
    }
    return std::nullopt;
}

QString describe(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return {};
    case QAudio::OpenError:
        return QStringLiteral("The audio device could not be opened.");
    case QAudio::IOError:
        return QStringLiteral("The audio device failed while reading.");
    case QAudio::UnderrunError:
        return QStringLiteral("The audio device ran out of data.");
    case QAudio::FatalError:
        return QStringLiteral("The audio device is not usable.");
    }
    return QStringLiteral("The audio device failed.");
}

class QtCaptureInput final : public CaptureInput {
public:
    explicit QtCaptureInput(QAudioDevice device) : _device(std::move(device)) {}
    QString uniqueId() const override { return deviceText(_device.id()); }
    const QAudioDevice &device() const { return _device; }

private:
    QAudioDevice _device;
};

// Where the audio source writes: hands whole frames to the session's receiver, one
// call per write, and keeps the level of the latest buffer.
class BufferSink final : public QIODevice {
public:
    BufferSink(int channelCount, CaptureSession::BufferHandler onBuffer, std::atomic<float> &level)
        : _channelCount(channelCount), _frameBytes(2 * channelCount), _onBuffer(std::move(onBuffer)), _level(level)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 size) override
    {
        _pending.append(data, qsizetype(size));
        const qsizetype whole = _pending.size() - _pending.size() % _frameBytes;
        if (whole > 0) {
            const QByteArray buffer = _pending.left(whole);
            _pending.remove(0, whole);
            if (auto level = averagePowerLevel(buffer, _channelCount)) {
                _level.store(*level);
            }
            if (_onBuffer) {
                _onBuffer(buffer);
            }
        }
        return size;
    }

private:
    const int _channelCount;
    const qsizetype _frameBytes;
    CaptureSession::BufferHandler _onBuffer;
    std::atomic<float> &_level;
    QByteArray _pending;
};

// Records on a thread of its own (the audio source delivers on the thread it lives
// on); start and stop wait there until the device has started or stopped.
class QtCaptureSession final : public CaptureSession {
public:
    QtCaptureSession(QAudioDevice device, QAudioFormat format, BufferHandler onBuffer)
        : _device(std::move(device)), _format(format), _onBuffer(std::move(onBuffer))
    {
        _thread.setObjectName(QStringLiteral("capture stream"));
        _thread.start();
        _context = new QObject;
        _context->moveToThread(&_thread);
    }

    ~QtCaptureSession() override
    {
        stopRunning();
        // Freed by the thread as it finishes.
        _context->deleteLater();
        _thread.quit();
        _thread.wait();
    }

    void startRunning() override
    {
        QString failure;
        QMetaObject::invokeMethod(_context, [this, &failure] { failure = startHere(); }, Qt::BlockingQueuedConnection);
        if (!failure.isEmpty()) {
            throw AudioSystemError(failure.toStdString());
        }
    }

    void stopRunning() override
    {
        QMetaObject::invokeMethod(_context, [this] { stopHere(); }, Qt::BlockingQueuedConnection);
    }

    bool isRunning() const override { return _running.load(); }

    std::optional<float> averagePowerLevel() const override { return _level.load(); }

private:
    QString startHere()
    {
        if (_source) {
            return {};
        }
        _source = std::make_unique<QAudioSource>(_device, _format);
        _sink = std::make_unique<BufferSink>(_format.channelCount(), _onBuffer, _level);
        _source->start(_sink.get());
        if (_source->error() != QAudio::NoError) {
            const QString failure = QStringLiteral("%1 (%2)").arg(describe(_source->error()), _device.description());
            _source.reset();
            _sink.reset();
            return failure;
        }
        _running = true;
        return {};
    }

    void stopHere()
    {
        if (_source) {
            _source->stop();
            _source.reset();
            _sink.reset();
        }
        _running = false;
    }

    const QAudioDevice _device;
    const QAudioFormat _format;
    const BufferHandler _onBuffer;
    QThread _thread;
    QObject *_context = nullptr;
    // Used on the capture thread only.
    std::unique_ptr<QAudioSource> _source;
    std::unique_ptr<BufferSink> _sink;
    std::atomic<bool> _running = false;
    // Nothing measured yet reads as silence.
    std::atomic<float> _level = -160.0f;
};

// An engine's tap, called under its lock, so that removing it waits for a call that runs.
struct TapSlot {
    std::mutex mutex;
    AudioEngine::TapBlock tap;
};

// Where an engine's audio source writes: cuts the input into tap buffers of the
// requested size, as float planes, and hands each to the tap while one is installed.
class TapSink final : public QIODevice {
public:
    TapSink(PcmFormat format, quint32 bufferFrames, std::shared_ptr<TapSlot> slot)
        : _format(format), _bufferBytes(qsizetype(bufferFrames) * format.bytesPerFrame()), _slot(std::move(slot))
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 size) override
    {
        _pending.append(data, qsizetype(size));
        while (_bufferBytes > 0 && _pending.size() >= _bufferBytes) {
            const QByteArray samples = _pending.left(_bufferBytes);
            _pending.remove(0, _bufferBytes);
            if (auto buffer = PcmBuffer::fromInterleaved(samples, _format, SampleFormat::float32)) {
                std::lock_guard lock(_slot->mutex);
                if (_slot->tap) {
                    _slot->tap(*buffer);
                }
            }
        }
        return size;
    }

private:
    const PcmFormat _format;
    const qsizetype _bufferBytes;
    const std::shared_ptr<TapSlot> _slot;
    QByteArray _pending;
};

// The input of one device through a Qt audio source on a thread of its own, which is
// the tap's thread; start and stop wait there until the device has started or stopped.
class QtAudioEngine final : public AudioEngine {
public:
    explicit QtAudioEngine(QtAudioSystem &system) : _system(system)
    {
        _thread.setObjectName(QStringLiteral("audio engine tap"));
        _thread.start();
        _context = new QObject;
        _context->moveToThread(&_thread);
    }

    ~QtAudioEngine() override
    {
        stop();
        _context->deleteLater();
        _thread.quit();
        _thread.wait();
    }

    void setInputDevice(AudioObjectId device) override
    {
        const QByteArray id = _system.deviceIdFor(device);
        auto found = id.isEmpty() ? std::nullopt : inputWithId(id);
        if (!found) {
            throw AudioSystemError(QStringLiteral("The audio device %1 is not connected.").arg(device).toStdString());
        }
        std::lock_guard lock(_mutex);
        _device = *found;
    }

    // Nothing to switch on this system (see QtAudioSystem).
    void setVoiceProcessingEnabled(bool) override {}
    void setVoiceProcessingAGCEnabled(bool) override {}

    AudioFormat inputFormat() override
    {
        const QAudioDevice device = currentDevice();
        if (device.isNull()) {
            return {};
        }
        const QAudioFormat preferred = device.preferredFormat();
        return {SampleFormat::float32, double(preferred.sampleRate()), preferred.channelCount()};
    }

    void installTap(quint32 bufferSize, AudioFormat format, TapBlock block) override
    {
        {
            std::lock_guard lock(_mutex);
            _tapSize = bufferSize;
            _tapFormat = format;
        }
        std::lock_guard lock(_slot->mutex);
        _slot->tap = std::move(block);
    }

    void removeTap() override
    {
        std::lock_guard lock(_slot->mutex);
        _slot->tap = nullptr;
    }

    void prepare() override {}

    void start() override
    {
        QString failure;
        QMetaObject::invokeMethod(_context, [this, &failure] { failure = startHere(); }, Qt::BlockingQueuedConnection);
        if (!failure.isEmpty()) {
            throw AudioSystemError(failure.toStdString());
        }
    }

    // Suspends the source (the sound server holds its stream) instead of closing it, so
    // that going on is immediate and records the same stream.
    void pause() override
    {
        QMetaObject::invokeMethod(_context, [this] { pauseHere(); }, Qt::BlockingQueuedConnection);
    }

    void stop() override
    {
        QMetaObject::invokeMethod(_context, [this] { stopHere(); }, Qt::BlockingQueuedConnection);
    }

private:
    QAudioDevice currentDevice()
    {
        std::lock_guard lock(_mutex);
        return _device ? *_device : QMediaDevices::defaultAudioInput();
    }

    QString startHere()
    {
        if (_source && _source->state() == QAudio::SuspendedState) {
            _source->resume();
            if (_source->error() != QAudio::NoError) {
                return QStringLiteral("%1 (%2)").arg(describe(_source->error()), _sourceDevice.description());
            }
            return {};
        }
        // A source the sound server dropped while it was held is opened anew.
        if (_source && _source->state() == QAudio::StoppedState) {
            stopHere();
        }
        if (_source) {
            return {};
        }
        const QAudioDevice device = currentDevice();
        if (device.isNull()) {
            return QStringLiteral("There is no input device to record.");
        }
        quint32 tapSize = 0;
        AudioFormat tapFormat;
        {
            std::lock_guard lock(_mutex);
            tapSize = _tapSize;
            tapFormat = _tapFormat;
        }
        if (!tapFormat.isValid()) {
            tapFormat = inputFormat();
        }
        QAudioFormat format;
        format.setSampleRate(int(tapFormat.sampleRate));
        format.setChannelCount(tapFormat.channelCount);
        format.setSampleFormat(QAudioFormat::Int16);
        _source = std::make_unique<QAudioSource>(device, format);
        _sourceDevice = device;
        _sink = std::make_unique<TapSink>(PcmFormat{format.sampleRate(), format.channelCount()}, tapSize, _slot);
        _source->start(_sink.get());
        if (_source->error() != QAudio::NoError) {
            const QString failure = QStringLiteral("%1 (%2)").arg(describe(_source->error()), device.description());
            _source.reset();
            _sink.reset();
            return failure;
        }
        return {};
    }

    void pauseHere()
    {
        if (_source && _source->state() != QAudio::StoppedState) {
            _source->suspend();
        }
    }

    void stopHere()
    {
        if (_source) {
            _source->stop();
            _source.reset();
            _sink.reset();
        }
    }

    QtAudioSystem &_system;
    QThread _thread;
    QObject *_context = nullptr;
    std::mutex _mutex;
    std::optional<QAudioDevice> _device;
    quint32 _tapSize = 0;
    AudioFormat _tapFormat;
    const std::shared_ptr<TapSlot> _slot = std::make_shared<TapSlot>();
    // Used on the tap's thread only.
    std::unique_ptr<QAudioSource> _source;
    QAudioDevice _sourceDevice;
    std::unique_ptr<TapSink> _sink;
};

} // namespace

// The sound server's own event subscription, through its command-line client: a line
// per event, and nothing at all while no device comes or goes. (Qt 6.4 keeps its list
// current but does not signal the change.)
class QtAudioSystem::DeviceWatch final : public std::enable_shared_from_this<DeviceWatch> {
public:
    // Until a new subscription has run this long, the watchers are told on this beat.
    static constexpr std::chrono::seconds pollInterval{2};
    static constexpr std::chrono::seconds firstRetry{1};
    static constexpr std::chrono::seconds longestRetry{30};

    DeviceWatch(QString pactl, Clock &clock)
        : _pactl(std::move(pactl))
        , _clock(clock)
    {
    }
    ~DeviceWatch() { stop(); }

    std::shared_ptr<void> add(std::function<void()> onChange)
    {
        const quint64 id = _nextId++;
        _watchers.emplace(id, std::move(onChange));
        if (!_process && !_retry.isActive()) {
            start();
        }
        // The handle points at the watch it belongs to, for nobody to use.
        return std::shared_ptr<void>(static_cast<void *>(this), [watch = weak_from_this(), id](void *) {
            if (const auto alive = watch.lock()) {
                alive->remove(id);
            }
        });
    }

private:
    void remove(quint64 id)
    {
        _watchers.erase(id);
        if (_watchers.empty()) {
            stop();
            _retryAfter = firstRetry;
        }
    }

    void start()
    {
        _process = std::make_unique<QProcess>();
        QProcess *process = _process.get();
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this, process] {
            bool changed = false;
            while (process->canReadLine()) {
                // "Event 'new' on source #7", "Event 'remove' on source #7", "Event 'change' on server #-1"
                const QByteArray line = process->readLine(256);
                changed = changed || ((line.contains("'new'") || line.contains("'remove'")) && line.contains(" on source "))
                    || (line.contains("'change'") && line.contains(" on server"));
            }
            // A line longer than any event is not one: drop it rather than hold it.
            if (process->bytesAvailable() > 4096) {
                process->readAll();
            }
            if (changed) {
                tell();
            }
        });
        QObject::connect(process, &QProcess::finished, process, [this] { ended(); });
        QObject::connect(process, &QProcess::errorOccurred, process, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ended();
            }
        });
        _startedAt = _clock.now();
        process->start(_pactl, {QStringLiteral("subscribe")});
    }

    // The subscription ended (the sound server went, restarted or refused it): the
    // watchers hear on the poll's beat meanwhile, and it is made again.
    void ended()
    {
        if (!_process) {
            return;
        }
        QObject::disconnect(_process.get(), nullptr, nullptr, nullptr);
        _process.release()->deleteLater();
        if (_clock.now() - _startedAt >= longestRetry) {
            _retryAfter = firstRetry; // it had been running: a first failure again
        }
        _retry = _clock.oneShot(_retryAfter, [this] { start(); });
        _retryAfter = std::min<Clock::Duration>(_retryAfter * 2, longestRetry);
        if (!_poll.isActive()) {
            _poll = _clock.periodic(pollInterval, [this] {
                tell();
                // A subscription a whole beat old hears whatever comes from now on.
                if (_process && _clock.now() - _startedAt >= pollInterval) {
                    _poll.cancel();
                }
            });
        }
    }

    void stop()
    {
        _retry.cancel();
        _poll.cancel();
        if (_process) {
            QObject::disconnect(_process.get(), nullptr, nullptr, nullptr);
            _process->kill();
            _process->waitForFinished(1000);
            _process.reset();
        }
    }

    void tell()
    {
        // A watcher may drop its watch (or another's) while it is told.
        std::vector<quint64> ids;
        for (const auto &entry : _watchers) {
            ids.push_back(entry.first);
        }
        for (quint64 id : ids) {
            const auto found = _watchers.find(id);
            if (found != _watchers.end()) {
                const std::function<void()> onChange = found->second;
                onChange();
            }
        }
    }

    const QString _pactl;
    Clock &_clock;
    std::map<quint64, std::function<void()>> _watchers;
    quint64 _nextId = 0;
    std::unique_ptr<QProcess> _process;
    Clock::TimePoint _startedAt{};
    Clock::Duration _retryAfter = firstRetry;
    Timer _retry;
    Timer _poll;
};

QtAudioSystem::QtAudioSystem(Clock &clock)
    : _clock(clock)
{
    // The backend keeps its device list up to date from then on, readable from any thread.
    QMediaDevices::defaultAudioInput();
}

QtAudioSystem::~QtAudioSystem() = default;

std::shared_ptr<void> QtAudioSystem::watchDevices(std::function<void()> onChange)
{
    // Without the sound server's client there is nothing to report from, and the caller
    // lists on a timer.
    if (!_watch) {
        const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
        if (pactl.isEmpty()) {
            return nullptr;
        }
        _watch = std::make_shared<DeviceWatch>(pactl, _clock);
    }
    return _watch->add(std::move(onChange));
}

AudioObjectId QtAudioSystem::idForLocked(const QByteArray &deviceId)
{
    auto found = _ids.constFind(deviceId);
    if (found != _ids.constEnd()) {
        return *found;
    }
    const AudioObjectId id = _nextId++;
    _ids.insert(deviceId, id);
    return id;
}

QList<CaptureDeviceInfo> QtAudioSystem::captureDevices()
{
    QList<CaptureDeviceInfo> devices;
    for (const QAudioDevice &device : QMediaDevices::audioInputs()) {
        devices.append({deviceText(device.id()), device.description()});
    }
    return devices;
}

std::optional<CaptureDeviceInfo> QtAudioSystem::defaultCaptureDevice()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        return std::nullopt;
    }
    return CaptureDeviceInfo{deviceText(device.id()), device.description()};
}

std::optional<QList<AudioObjectId>> QtAudioSystem::deviceObjectIds()
{
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    std::lock_guard lock(_mutex);
    QList<AudioObjectId> ids;
    for (const QAudioDevice &device : inputs) {
        ids.append(idForLocked(device.id()));
    }
    return ids;
}

std::optional<QString> QtAudioSystem::deviceUid(AudioObjectId id)
{
    std::lock_guard lock(_mutex);
    const QByteArray deviceId = _ids.key(id);
    if (deviceId.isEmpty() || !inputWithId(deviceId)) {
        return std::nullopt;
    }
    return deviceText(deviceId);
}

std::optional<quint32> QtAudioSystem::transportType(AudioObjectId)
{
    return std::nullopt;
}

std::optional<QList<SampleRateRange>> QtAudioSystem::availableSampleRates(AudioObjectId id)
{
    std::optional<QAudioDevice> device;
    {
        std::lock_guard lock(_mutex);
        device = inputWithId(_ids.key(id));
    }
    if (!device) {
        return std::nullopt;
    }
    return QList<SampleRateRange>{{double(device->minimumSampleRate()), double(device->maximumSampleRate())}};
}

std::optional<double> QtAudioSystem::nominalSampleRate(AudioObjectId id)
{
    std::optional<QAudioDevice> device;
    {
        std::lock_guard lock(_mutex);
        device = inputWithId(_ids.key(id));
    }
    if (!device) {
        return std::nullopt;
    }
    return double(device->preferredFormat().sampleRate());
}

std::optional<QList<int>> QtAudioSystem::inputStreamChannels(AudioObjectId id)
{
    std::optional<QAudioDevice> device;
    {
        std::lock_guard lock(_mutex);
        device = inputWithId(_ids.key(id));
    }
    if (!device) {
        return std::nullopt;
    }
    return QList<int>{device->preferredFormat().channelCount()};
}

std::optional<AudioObjectId> QtAudioSystem::defaultInputDevice()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        return std::nullopt;
    }
    std::lock_guard lock(_mutex);
    return idForLocked(device.id());
}

MicrophoneAuthorization QtAudioSystem::microphoneAuthorization()
{
    return MicrophoneAuthorization::authorized;
}

void QtAudioSystem::requestMicrophoneAccess(std::function<void(bool granted)> answer)
{
    answer(true);
}

std::unique_ptr<CaptureInput> QtAudioSystem::makeCaptureInput(const CaptureDeviceInfo &device)
{
    auto found = inputWithId(device.uniqueId.toUtf8());
    if (!found) {
        throw AudioSystemError(QStringLiteral("The audio device %1 is not connected.").arg(device.uniqueId).toStdString());
    }
    return std::make_unique<QtCaptureInput>(*found);
}

std::unique_ptr<CaptureSession> QtAudioSystem::makeCaptureSession(std::unique_ptr<CaptureInput> input, PcmFormat format,
                                                                  CaptureSession::BufferHandler onBuffer)
{
    auto *qtInput = dynamic_cast<QtCaptureInput *>(input.get());
    if (!qtInput || !format.isValid()) {
        return nullptr;
    }
    QAudioFormat audioFormat;
    audioFormat.setSampleRate(format.sampleRate);
    audioFormat.setChannelCount(format.channelCount);
    audioFormat.setSampleFormat(QAudioFormat::Int16);
    if (!qtInput->device().isFormatSupported(audioFormat)) {
        return nullptr;
    }
    return std::make_unique<QtCaptureSession>(qtInput->device(), audioFormat, std::move(onBuffer));
}

std::unique_ptr<AudioEngine> QtAudioSystem::makeAudioEngine()
{
    return std::make_unique<QtAudioEngine>(*this);
}

QByteArray QtAudioSystem::deviceIdFor(AudioObjectId device)
{
    std::lock_guard lock(_mutex);
    return _ids.key(device);
}

} // namespace qv::platform

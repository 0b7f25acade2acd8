#include "audio_recorder.h"

#include "packages/capturio/semaphore.h"
#include "packages/capturio/uuid_v4.h"
#include "packages/capturio_platform_interface/capture_errors.h"
#include "packages/capturio_platform_interface/record_platform.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <vector>

namespace qv {

namespace {

// The outcome of the native create, awaited by every later operation.
class CreateOutcome {
public:
    void settle(std::exception_ptr error)
    {
        _settled = true;
        _error = error;
        for (auto &waiter : std::exchange(_waiters, {})) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] {
                if (auto handle = std::exchange(waiter->handle, {})) {
                    handle.resume();
                }
            }, Qt::QueuedConnection);
        }
    }

    // Throws the create's failure, every time.
    QCoro::Task<void> wait()
    {
        if (!_settled) {
            auto waiter = std::make_shared<Waiter>();
            _waiters.push_back(waiter);
            Awaiter turn{waiter};
            co_await turn;
        }
        if (_error) {
            std::rethrow_exception(_error);
        }
    }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        std::shared_ptr<Waiter> waiter;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
        void await_resume() const noexcept {}
    };

    bool _settled = false;
    std::exception_ptr _error;
    std::vector<std::shared_ptr<Waiter>> _waiters;
};

std::optional<RecordState> stateOf(const QCborValue &value)
{
    if (!value.isInteger()) {
        return std::nullopt;
    }
    return captureEnumFromIndex<RecordState>(value.toInteger());
}

} // namespace

struct AudioRecorder::Core {
    std::shared_ptr<RecordPlatform> platform;
    QString id = UuidV4::generate();
    Semaphore semaphore{1};
    CreateOutcome created;

    // State part: from the first stream start to dispose.
    std::unique_ptr<StreamController<RecordState>> stateController;
    StreamSubscription stateSubscription;

    // Stream part: from a stream start to stop, the next start or dispose.
    std::unique_ptr<StreamController<QByteArray>> dataController;
    StreamSubscription dataSubscription;

    static QCoro::Task<void> create(std::shared_ptr<Core> core)
    {
        co_await core->semaphore.acquire();
        try {
            co_await core->platform->create(core->id);
            core->created.settle(nullptr);
        } catch (...) {
            core->created.settle(std::current_exception());
        }
        core->semaphore.release();
    }

    // The queue every operation after construction goes through.
    static QCoro::Task<void> enter(std::shared_ptr<Core> core)
    {
        co_await core->created.wait();
        co_await core->semaphore.acquire();
    }

    static QCoro::Task<void> subscribeStates(std::shared_ptr<Core> core)
    {
        co_await core->semaphore.acquire();
        SemaphorePermit permit(core->semaphore);
        std::weak_ptr<Core> weak = core;
        core->stateSubscription = core->platform->stateEvents(core->id).listen(
            [weak](const QCborValue &value) {
                auto self = weak.lock();
                if (!self || !self->stateController || !self->stateController->hasListener()) {
                    return;
                }
                if (const auto state = stateOf(value)) {
                    self->stateController->add(*state);
                } else {
                    self->stateController->addError(std::make_exception_ptr(
                        CaptureMapError(QStringLiteral("The native recorder sent the unknown state %1.")
                                            .arg(value.toDiagnosticNotation())
                                            .toStdString())));
                }
            },
            [weak](std::exception_ptr error) {
                auto self = weak.lock();
                if (self && self->stateController && self->stateController->hasListener()) {
                    self->stateController->addError(error);
                }
            });
    }

    void initStateStream(const std::shared_ptr<Core> &self)
    {
        if (stateController) {
            return;
        }
        stateController = std::make_unique<StreamController<RecordState>>(StreamController<RecordState>::broadcast());
        // Asks for its turn before the start that caused it, so the state channel is
        // listened to before "startStream" goes out.
        auto subscribing = subscribeStates(self);
    }

    void startRecordStream(const std::shared_ptr<Core> &self)
    {
        dataController = std::make_unique<StreamController<QByteArray>>(StreamController<QByteArray>::broadcast());
        std::weak_ptr<Core> weak = self;
        // A native end of the stream is not passed on: the stream part ends here.
        dataSubscription = platform->recordEvents(id).listen(
            [weak](const QCborValue &chunk) {
                auto core = weak.lock();
                if (!core || !core->dataController || !core->dataController->hasListener()) {
                    return;
                }
                if (chunk.isByteArray()) {
                    core->dataController->add(chunk.toByteArray());
                } else {
                    core->dataController->addError(
                        std::make_exception_ptr(CaptureMapError("The native recorder sent audio that is not bytes.")));
                }
            },
            [weak](std::exception_ptr error) {
                auto core = weak.lock();
                if (core && core->dataController && core->dataController->hasListener()) {
                    core->dataController->addError(error);
                }
            });
    }

    void stopRecordStream()
    {
        dataSubscription.cancel();
        if (auto controller = std::move(dataController)) {
            controller->close();
        }
    }

    void disposeState()
    {
        stateSubscription.cancel();
        if (stateController) {
            stateController->close();
        }
    }
};

AudioRecorder::AudioRecorder(std::shared_ptr<RecordPlatform> platform)
    : _core(std::make_shared<Core>())
{
    _core->platform = std::move(platform);
    auto creating = Core::create(_core);
}

AudioRecorder::~AudioRecorder() = default;

const QString &AudioRecorder::id() const
{
    return _core->id;
}

QCoro::Task<Stream<QByteArray>> AudioRecorder::startStream(RecordConfig config)
{
    auto core = _core;
    core->initStateStream(core);
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    core->stopRecordStream();
    co_await core->platform->startStream(core->id, std::move(config));
    core->startRecordStream(core);
    co_return core->dataController->stream();
}

QCoro::Task<std::optional<QString>> AudioRecorder::stop()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    std::optional<QString> path = co_await core->platform->stop(core->id);
    core->stopRecordStream();
    co_return path;
}

QCoro::Task<void> AudioRecorder::pause()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    co_await core->platform->pause(core->id);
}

QCoro::Task<void> AudioRecorder::resume()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    co_await core->platform->resume(core->id);
}

QCoro::Task<bool> AudioRecorder::isRecording()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    co_return co_await core->platform->isRecording(core->id);
}

QCoro::Task<QList<InputDevice>> AudioRecorder::listInputDevices()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    co_return co_await core->platform->listInputDevices(core->id);
}

QCoro::Task<void> AudioRecorder::setOnConfigChanged(std::function<void(const RecordConfig &)> onConfigChanged)
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    core->platform->setConfigChangedHandler(core->id, std::move(onConfigChanged));
}

QCoro::Task<void> AudioRecorder::dispose()
{
    auto core = _core;
    co_await Core::enter(core);
    SemaphorePermit permit(core->semaphore);
    core->disposeState();
    core->stopRecordStream();
    co_await core->platform->dispose(core->id);
}

std::optional<Stream<RecordState>> AudioRecorder::onStateChanged() const
{
    if (!_core->stateController) {
        return std::nullopt;
    }
    return _core->stateController->stream();
}

} // namespace qv

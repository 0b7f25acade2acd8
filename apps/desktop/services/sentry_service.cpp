#include "apps/desktop/services/sentry_service.h"

#include "packages/cloud_client/cloud_client.h"
#include "packages/crash_reporting/exception_info.h"
#include "runtime/async/clock.h"
#include "runtime/async/spawn.h"
#include "runtime/async/state_error.h"

#include <QtDebug>

#include <algorithm>

namespace qv {

namespace {

// Crash reporting's own background work reports nowhere: its failures are only logged.
std::weak_ptr<ErrorReporter> nowhere()
{
    return {};
}

bool isStateErrorAfterClose(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError &stateError) {
        return QString::fromUtf8(stateError.what()).contains(QLatin1StringView("after calling close"));
    } catch (...) {
        return false;
    }
}

} // namespace

SentryService::SentryService(Clock &clock, crash::UncaughtErrorHooks &hooks, QString outboxDirectory, QString release,
                             TransportFactory transports, std::shared_ptr<crash::TraceSampler> traceSampler)
    : _clock(clock),
      _hooks(hooks),
      _outboxDirectory(std::move(outboxDirectory)),
      _release(std::move(release)),
      _transports(std::move(transports)),
      _traceSampler(traceSampler ? std::move(traceSampler) : crash::TraceSampler::random(kTracesSampleRate))
{
    if (!_transports) {
        _transports = [](const crash::Dsn &dsn) { return std::make_shared<crash::HttpEnvelopeTransport>(dsn); };
    }
}

SentryService::~SentryService() = default;

QCoro::Task<void> SentryService::initialize(Runner appRunner, SentryRuntimeConfig config)
{
    start(std::move(config), true);
    // Its steps are the start's spans (runMainApp).
    co_await runStartup(std::move(appRunner), QStringLiteral("main window start"), QString());
}

QCoro::Task<void> SentryService::initializeWindow(Runner runIndicatorWindow, SentryRuntimeConfig config)
{
    start(std::move(config), false);
    co_await runStartup(std::move(runIndicatorWindow), QStringLiteral("indicator window start"),
                        QStringLiteral("indicator window"));
}

QCoro::Task<void> SentryService::runStartup(Runner runner, QString name, QString runnerSpan)
{
    std::shared_ptr<crash::Transaction> transaction = startTransaction(name, QStringLiteral("app.start"));
    _startup = transaction;
    // The instance (and this service with it) may close while its start-up runs.
    const std::weak_ptr<SentryService> weakSelf = weak_from_this();
    std::exception_ptr failure;
    try {
        std::optional<crash::ScopedSpan> span;
        if (!runnerSpan.isEmpty()) {
            span.emplace(transaction, QStringLiteral("ui.load"), runnerSpan);
        }
        co_await runner();
        if (span) {
            span->succeeded();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (transaction) {
        if (std::shared_ptr<SentryService> self = weakSelf.lock()) {
            self->_startup.reset();
            self->finishTransaction(transaction, failure ? QStringLiteral("internal_error") : QStringLiteral("ok"));
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void SentryService::setReplayWindow(crash::ReplayRecorder::WindowProvider window)
{
    _replayWindow = std::move(window);
}

std::shared_ptr<crash::Transaction> SentryService::startTransaction(const QString &name, const QString &op)
{
    return _client ? _client->startTransaction(name, op) : nullptr;
}

void SentryService::finishTransaction(std::shared_ptr<crash::Transaction> transaction, const QString &status)
{
    if (!transaction || !_client) {
        return;
    }
    transaction->finish(status);
    spawn(_client->sendTransaction(std::move(transaction)), nowhere(), QStringLiteral("SentryService"));
}

void SentryService::applyBaseOptions(crash::ClientOptions &options, const SentryRuntimeConfig &config)
{
    options.dsn = crash::Dsn::parse(config.dsn);
    options.environment = config.environment;
    options.debug = false;
    std::weak_ptr<SentryService> self = weak_from_this();
    options.beforeSend = [self](crash::CrashEvent event) -> std::optional<crash::CrashEvent> {
        const std::shared_ptr<SentryService> service = self.lock();
        if (!service) {
            return event;
        }
        return service->beforeSend(std::move(event));
    };
}

void SentryService::start(SentryRuntimeConfig config, bool mainInstance)
{
    crash::ClientOptions options;
    applyBaseOptions(options, config);
    options.release = _release;
    // Only the main instance catches fatal crashes (they belong to the process) and keeps
    // the crash handler's copy of the user and tags current.
    options.enableNativeCrashHandling = mainInstance;
    options.enableScopeSync = mainInstance;
    options.traceSampler = _traceSampler;
    // Only the main instance records a replay, and only of its own windows.
    if (mainInstance && _replayWindow) {
        _recorder = std::make_shared<crash::ReplayRecorder>(_replayWindow, _clock);
        options.replay = _recorder;
        options.replayOnErrorSampleRate = kReplayOnErrorSampleRate;
        _recorder->start();
    }
    std::shared_ptr<crash::EnvelopeTransport> transport = _transports(options.dsn);
    _client = std::make_unique<crash::CrashReportingClient>(std::move(options), _clock, std::move(transport),
                                                            crash::EnvelopeOutbox(_outboxDirectory));

    std::weak_ptr<SentryService> self = weak_from_this();
    _hooks.setErrorHandler([self](std::exception_ptr error, const crash::StackTrace &stackTrace) {
        const std::shared_ptr<SentryService> service = self.lock();
        if (!service || !service->_client) {
            return false;
        }
        qCritical("[UncaughtError] %s", qUtf8Printable(describeError(error)));
        crash::CaptureContext context;
        context.level = crash::CrashLevel::Fatal;
        context.mechanism = {QStringLiteral("onerror"), false};
        spawn(service->_client->captureException(error, stackTrace, std::move(context)), nowhere(),
              QStringLiteral("SentryService"));
        return true;
    });
    _hooks.setFrameworkErrorHandler([self](const crash::UncaughtErrorHooks::FrameworkError &details) {
        const std::shared_ptr<SentryService> service = self.lock();
        if (!service || !service->_client) {
            return;
        }
        qCritical("[FrameworkError] %s: %s", qUtf8Printable(details.context), qUtf8Printable(describeError(details.error)));
        crash::CaptureContext context;
        context.mechanism = {QStringLiteral("frameworkerror"), false};
        spawn(service->_client->captureException(details.error, details.stackTrace, std::move(context)), nowhere(),
              QStringLiteral("SentryService"));
    });

    if (mainInstance) {
        spawn(_client->sendPending(), nowhere(), QStringLiteral("SentryService"));
    }
}

void SentryService::captureHandledError(std::exception_ptr error, const QString &origin)
{
    try {
        qWarning().noquote() << QStringLiteral("[%1] %2").arg(origin, describeError(error));
        if (_client) {
            spawn(captureHandledError(error, crash::StackTrace::current(1)), nowhere(), QStringLiteral("SentryService"));
        }
    } catch (...) {
        // Reporting must never add a failure of its own to the caller's.
    }
}

QCoro::Task<void> SentryService::captureHandledError(std::exception_ptr error, crash::StackTrace stackTrace)
{
    if (!_client) {
        qWarning().noquote() << QStringLiteral("[SentryService] Not started; not sent: %1").arg(describeError(error));
        co_return;
    }
    co_await _client->captureException(error, std::move(stackTrace));
}

void SentryService::captureTagged(std::exception_ptr error, crash::StackTrace stackTrace,
                                  std::map<QString, QString> tags)
{
    if (!_client) {
        qWarning().noquote() << QStringLiteral("[SentryService] Not started; not sent: %1").arg(describeError(error));
        return;
    }
    crash::CaptureContext context;
    context.tags = std::move(tags);
    spawn(_client->captureException(error, std::move(stackTrace), std::move(context)), nowhere(),
          QStringLiteral("SentryService"));
}

QCoro::Task<void> SentryService::captureMessage(QString message)
{
    if (_client) {
        co_await _client->captureMessage(std::move(message));
    }
}

QCoro::Task<void> SentryService::setUser(QString userId, std::optional<QString> email)
{
    if (_client) {
        _client->setUser(crash::CrashUser{std::move(userId), std::move(email)});
    }
    co_return;
}

QCoro::Task<void> SentryService::clearUser()
{
    if (_client) {
        _client->setUser(std::nullopt);
    }
    co_return;
}

std::optional<crash::CrashEvent> SentryService::beforeSend(crash::CrashEvent event)
{
    if (isIgnored(event)) {
        return std::nullopt;
    }
    return dropRepeat(std::move(event));
}

bool SentryService::isIgnored(const crash::CrashEvent &event)
{
    if (!event.error || !isStateErrorAfterClose(event.error)) {
        return false;
    }
    for (const crash::CrashException &exception : event.exceptions) {
        const auto &frames = exception.stackTrace.frames();
        const bool fromSubscriptionSocket = std::any_of(frames.begin(), frames.end(), [](const crash::StackFrame &frame) {
            return frame.filename == cloud::kSubscriptionStateMachineSource;
        });
        if (fromSubscriptionSocket) {
            return true;
        }
    }
    return false;
}

std::optional<crash::CrashEvent> SentryService::dropRepeat(crash::CrashEvent event)
{
    if (!event.error) {
        return event;
    }
    const auto now = _clock.now();
    std::erase_if(_repeats, [&](const auto &entry) { return now - entry.second >= kRepeatWindow; });

    const crash::ExceptionInfo info = crash::describeException(event.error);
    const bool hasTrace = !event.exceptions.empty() && !event.exceptions.front().stackTrace.isEmpty();
    const QString key = QStringLiteral("%1: %2 %3")
                            .arg(info.type, info.message,
                                 hasTrace ? event.exceptions.front().stackTrace.toText() : QStringLiteral("null"));
    if (_repeats.contains(key)) {
        return std::nullopt;
    }
    _repeats.emplace(key, now);
    return event;
}

} // namespace qv

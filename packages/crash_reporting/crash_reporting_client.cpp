#include "packages/crash_reporting/crash_reporting_client.h"

#include "packages/crash_reporting/exception_info.h"
#include "packages/crash_reporting/native_crash_handler.h"
#include "runtime/async/clock.h"
#include "runtime/core/error_reporter.h"
#include "runtime/core/json.h"

#include <QRandomGenerator>
#include <QtDebug>

namespace qv::crash {

CrashReportingClient::CrashReportingClient(ClientOptions options, Clock &clock,
                                           std::shared_ptr<EnvelopeTransport> transport, EnvelopeOutbox outbox)
    : _options(std::move(options)), _clock(clock), _transport(std::move(transport)), _outbox(std::move(outbox))
{
    if (_options.enableNativeCrashHandling && _outbox.isEnabled()) {
        _nativeHandler = NativeCrashHandler::install(_outbox.directory(), scopeJson());
    }
    _tracesSampled = _options.traceSampler && _options.traceSampler->sample();
    _replayId = newEventId();
}

CrashReportingClient::~CrashReportingClient() = default;

QCoro::Task<std::optional<QString>> CrashReportingClient::captureException(std::exception_ptr error,
                                                                           StackTrace stackTrace,
                                                                           CaptureContext context)
{
    std::optional<Prepared> prepared;
    try {
        const ExceptionInfo info = describeException(error);
        CrashEvent event;
        event.level = context.level;
        event.error = error;
        event.tags = std::move(context.tags);
        event.exceptions.push_back(CrashException{info.type, info.message, context.mechanism, std::move(stackTrace)});
        prepared = prepare(std::move(event), true);
    } catch (...) {
        qWarning("[CrashReporting] Cannot build a report: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    if (!prepared) {
        co_return std::nullopt;
    }
    std::shared_ptr<EnvelopeTransport> transport = _transport;
    co_await deliver(transport, prepared->envelope, prepared->path);
    // The replay after its error: the service links it to an event it already has.
    if (!prepared->replayEnvelope.isEmpty()) {
        co_await deliver(transport, prepared->replayEnvelope, QString());
    }
    co_return prepared->eventId;
}

QCoro::Task<std::optional<QString>> CrashReportingClient::captureMessage(QString message, CrashLevel level)
{
    CrashEvent event;
    event.level = level;
    event.message = std::move(message);
    std::optional<Prepared> prepared = prepare(std::move(event));
    if (!prepared) {
        co_return std::nullopt;
    }
    co_await deliver(_transport, prepared->envelope, prepared->path);
    co_return prepared->eventId;
}

std::optional<CrashReportingClient::Prepared> CrashReportingClient::prepare(CrashEvent event,
                                                                             bool fromThisSession) noexcept
{
    try {
        if (event.eventId.isEmpty()) {
            event.eventId = newEventId();
        }
        if (event.timestamp == std::chrono::system_clock::time_point()) {
            event.timestamp = _clock.now();
        }
        for (const auto &[key, value] : _tags) {
            event.tags.try_emplace(key, value);
        }
        if (!event.user) {
            event.user = _user;
        }
        if (event.environment.isEmpty()) {
            event.environment = _options.environment;
        }
        if (event.release.isEmpty()) {
            event.release = _options.release;
        }
        std::optional<CrashEvent> filtered;
        if (_options.beforeSend) {
            try {
                filtered = _options.beforeSend(event);
            } catch (...) {
                // A broken filter must not cost the report: it goes out unfiltered.
                qWarning("[CrashReporting] The before-send hook failed: %s",
                         qUtf8Printable(describeError(std::current_exception())));
                filtered = std::move(event);
            }
        } else {
            filtered = std::move(event);
        }
        if (!filtered) {
            return std::nullopt;
        }
        Prepared prepared;
        if (fromThisSession) {
            prepared.replayEnvelope = takeReplay(*filtered);
        }
        prepared.eventId = filtered->eventId;
        prepared.envelope = buildEnvelope(*filtered, _clock.now());
        if (_options.debug) {
            qDebug("[CrashReporting] Sending event %s", qUtf8Printable(prepared.eventId));
        }
        prepared.path = _outbox.store(prepared.eventId, prepared.envelope);
        return prepared;
    } catch (...) {
        qWarning("[CrashReporting] Cannot build a report: %s", qUtf8Printable(describeError(std::current_exception())));
        return std::nullopt;
    }
}

QByteArray CrashReportingClient::takeReplay(CrashEvent &event)
{
    const bool isError = event.level >= CrashLevel::Error && !event.exceptions.empty();
    if (!_options.replay || !isError) {
        return {};
    }
    const double rate = _options.replayOnErrorSampleRate;
    if (rate <= 0.0 || (rate < 1.0 && QRandomGenerator::global()->generateDouble() >= rate)) {
        return {};
    }
    ReplaySegment segment;
    segment.frames = _options.replay->takeFrames();
    if (segment.frames.empty()) {
        return {};
    }
    segment.replayId = _replayId;
    segment.segmentId = _replaySegments++;
    segment.errorEventId = event.eventId;
    segment.environment = event.environment;
    segment.release = event.release;
    segment.errorSampleRate = rate;
    segment.sessionSampleRate = 0.0;
    event.replayId = _replayId;
    return buildReplayEnvelope(segment, _clock.now());
}

std::shared_ptr<Transaction> CrashReportingClient::startTransaction(QString name, QString op)
{
    if (!_tracesSampled) {
        return nullptr;
    }
    return std::make_shared<Transaction>(std::move(name), std::move(op), _clock, _life);
}

QCoro::Task<void> CrashReportingClient::sendTransaction(std::shared_ptr<Transaction> transaction)
{
    if (!transaction || !_tracesSampled) {
        co_return;
    }
    QByteArray envelope;
    try {
        transaction->finish();
        if (!transaction->isFinished()) {
            co_return;
        }
        const TraceEnvelopeContext context{_options.environment, _options.release, _options.dsn.publicKey(),
                                           _options.traceSampler->rate()};
        envelope = buildTransactionEnvelope(*transaction, newEventId(), context, _clock.now());
    } catch (...) {
        qWarning("[CrashReporting] Cannot build a trace: %s", qUtf8Printable(describeError(std::current_exception())));
        co_return;
    }
    co_await deliver(_transport, std::move(envelope), QString());
}

QCoro::Task<void> CrashReportingClient::deliver(std::shared_ptr<EnvelopeTransport> transport, QByteArray envelope,
                                                QString path)
{
    SendResult result = SendResult::Failed;
    try {
        result = co_await transport->send(std::move(envelope));
    } catch (...) {
        qWarning("[CrashReporting] Sending a report failed: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    // Only a report the service could still take stays for the next start.
    if (result != SendResult::Failed) {
        EnvelopeOutbox::remove(path);
    }
}

void CrashReportingClient::setUser(std::optional<CrashUser> user)
{
    _user = std::move(user);
    syncScope();
}

void CrashReportingClient::setTag(const QString &key, const QString &value)
{
    _tags[key] = value;
    syncScope();
}

QByteArray CrashReportingClient::scopeJson() const
{
    Json scope = Json::object();
    if (_options.enableScopeSync) {
        if (_user) {
            Json user{{"id", toStd(_user->id)}};
            if (_user->email) {
                user["email"] = toStd(*_user->email);
            }
            scope["user"] = std::move(user);
        }
        Json tags = Json::object();
        for (const auto &[key, value] : _tags) {
            tags[toStd(key)] = toStd(value);
        }
        scope["tags"] = std::move(tags);
    }
    scope["environment"] = toStd(_options.environment);
    scope["release"] = toStd(_options.release);
    return QByteArray::fromStdString(scope.dump());
}

void CrashReportingClient::syncScope()
{
    if (_nativeHandler && _options.enableScopeSync) {
        _nativeHandler->updateScope(scopeJson());
    }
}

QCoro::Task<void> CrashReportingClient::sendPending()
{
    struct Pending {
        QByteArray envelope;
        QString path;
    };
    std::vector<Pending> pending;
    try {
        for (const QString &path : _outbox.pendingEnvelopes()) {
            pending.push_back({EnvelopeOutbox::read(path), path});
        }
        for (const QString &path : _outbox.crashFiles()) {
            std::optional<CrashEvent> event = readCrashFile(EnvelopeOutbox::read(path));
            std::optional<Prepared> prepared = event ? prepare(std::move(*event)) : std::nullopt;
            if (prepared) {
                pending.push_back({prepared->envelope, prepared->path});
            }
            // Once its envelope is kept (or the hook dropped it, or it is unreadable) the
            // crash file has served; one whose envelope could not be kept waits for the next start.
            if (!prepared || !prepared->path.isEmpty()) {
                EnvelopeOutbox::remove(path);
            }
        }
    } catch (...) {
        qWarning("[CrashReporting] Cannot read earlier reports: %s", qUtf8Printable(describeError(std::current_exception())));
    }
    std::shared_ptr<EnvelopeTransport> transport = _transport;
    for (Pending &item : pending) {
        if (!item.envelope.isEmpty()) {
            co_await deliver(transport, std::move(item.envelope), item.path);
        }
    }
}

} // namespace qv::crash

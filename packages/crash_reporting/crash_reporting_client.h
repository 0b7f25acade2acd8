#pragma once

#include "packages/crash_reporting/crash_event.h"
#include "packages/crash_reporting/dsn.h"
#include "packages/crash_reporting/envelope_outbox.h"
#include "packages/crash_reporting/envelope_transport.h"
#include "packages/crash_reporting/performance_trace.h"
#include "packages/crash_reporting/session_replay.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace qv {
class Clock;
}

namespace qv::crash {

class NativeCrashHandler;

// Sees every event before it leaves; nothing drops it.
using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;

struct ClientOptions {
    Dsn dsn;
    QString environment;
    QString release;
    BeforeSend beforeSend;
    // Writes every event it sends to the developer log.
    bool debug = false;
    // Catches fatal signals and std::terminate into crash files (one per process).
    bool enableNativeCrashHandling = false;
    // Crash files carry the current user and tags.
    bool enableScopeSync = false;
    // Performance traces: the sampler decides once, when the client starts, whether
    // this session's transactions are sent; none are without a sampler.
    std::shared_ptr<TraceSampler> traceSampler;
    // Session replay: the last seconds of the screen go with an error event (with this
    // share of them), as a segment of the session's replay. Without a source, or for
    // anything but an error, nothing of the screen is sent.
    std::shared_ptr<ReplaySource> replay;
    double replayOnErrorSampleRate = 0.0;
};

// What one capture adds to the scope.
struct CaptureContext {
    std::map<QString, QString> tags;
    ExceptionMechanism mechanism;
    CrashLevel level = CrashLevel::Error;
};

// A small client of the crash-reporting service: events with the exception type, text
// and frames, tags, user and environment, sent as envelopes with the DSN's
// authentication header. Every event is kept in the outbox until the service answered,
// so nothing is lost to a failed send or the end of the process.
class CrashReportingClient {
public:
    CrashReportingClient(ClientOptions options, Clock &clock, std::shared_ptr<EnvelopeTransport> transport,
                         EnvelopeOutbox outbox);
    ~CrashReportingClient();

    const ClientOptions &options() const { return _options; }

    // The event goes through the before-send hook, is kept and sent. Completes once the
    // service has answered; gives the event id, or nothing when the hook dropped it.
    // Never throws.
    QCoro::Task<std::optional<QString>> captureException(std::exception_ptr error, StackTrace stackTrace,
                                                         CaptureContext context = {});
    QCoro::Task<std::optional<QString>> captureMessage(QString message, CrashLevel level = CrashLevel::Info);

    void setUser(std::optional<CrashUser> user);
    const std::optional<CrashUser> &user() const { return _user; }
    void setTag(const QString &key, const QString &value);

    // Sends what earlier runs left: their crash files (as events, through the before-send
    // hook) and the envelopes the service has not taken yet. Never throws.
    QCoro::Task<void> sendPending();

    // Whether this session's performance traces are sent (decided when the client started).
    bool tracesSampled() const { return _tracesSampled; }
    // A transaction starting now, or null when this session's traces are not sent.
    std::shared_ptr<Transaction> startTransaction(QString name, QString op);
    // Ends the transaction (if it is still open) and sends it; not kept in the outbox: a
    // trace is not worth a report's place there. Never throws.
    QCoro::Task<void> sendTransaction(std::shared_ptr<Transaction> transaction);

    // The session's replay id; error events that took frames with them name it.
    const QString &replayId() const { return _replayId; }

    // Whether this client owns the process's crash handler.
    bool handlesNativeCrashes() const { return _nativeHandler != nullptr; }

private:
    struct Prepared {
        QString eventId;
        QByteArray envelope;
        QString path;
        QByteArray replayEnvelope; // empty when no replay goes with the event
    };

    // Applies scope and hook and keeps the envelope; nothing when the hook dropped it.
    // An error of this session (`fromThisSession`) takes the replay's frames with it.
    std::optional<Prepared> prepare(CrashEvent event, bool fromThisSession = false) noexcept;
    QByteArray takeReplay(CrashEvent &event);
    static QCoro::Task<void> deliver(std::shared_ptr<EnvelopeTransport> transport, QByteArray envelope, QString path);
    QByteArray scopeJson() const;
    void syncScope();

    ClientOptions _options;
    Clock &_clock;
    std::shared_ptr<EnvelopeTransport> _transport;
    EnvelopeOutbox _outbox;
    std::optional<CrashUser> _user;
    std::map<QString, QString> _tags;
    std::unique_ptr<NativeCrashHandler> _nativeHandler;
    bool _tracesSampled = false;
    // Expires with the client: transactions it started stop using its clock then.
    std::shared_ptr<const int> _life = std::make_shared<const int>(0);
    QString _replayId;
    int _replaySegments = 0;
};

} // namespace qv::crash

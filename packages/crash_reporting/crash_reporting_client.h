#pragma once

#include "packages/crash_reporting/crash_event.h"
#include "packages/crash_reporting/dsn.h"
#include "packages/crash_reporting/envelope_outbox.h"
#include "packages/crash_reporting/envelope_transport.h"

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

    // Whether this client owns the process's crash handler.
    bool handlesNativeCrashes() const { return _nativeHandler != nullptr; }

private:
    struct Prepared {
        QString eventId;
        QByteArray envelope;
        QString path;
    };

    // Applies scope and hook and keeps the envelope; nothing when the hook dropped it.
    std::optional<Prepared> prepare(CrashEvent event) noexcept;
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
};

} // namespace qv::crash

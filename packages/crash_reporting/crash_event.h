#pragma once

#include "packages/crash_reporting/stack_trace.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <vector>

namespace qv::crash {

enum class CrashLevel { Debug, Info, Warning, Error, Fatal };

// How a failure reached the client: "generic" for a reported one, "onerror" for an
// uncaught one, "signalhandler" or "terminate" for a crash found at the next start.
struct ExceptionMechanism {
    QString type = QStringLiteral("generic");
    bool handled = true;
};

struct CrashException {
    QString type;
    QString value;
    ExceptionMechanism mechanism;
    StackTrace stackTrace;
};

struct CrashUser {
    QString id;
    std::optional<QString> email;

    friend bool operator==(const CrashUser &, const CrashUser &) = default;
};

// One event for the crash-reporting service. `error` is the thrown object itself,
// kept for the filters in front of sending and never serialised.
struct CrashEvent {
    QString eventId; // 32 lower-case hexadecimal digits
    std::chrono::system_clock::time_point timestamp;
    CrashLevel level = CrashLevel::Error;
    std::optional<QString> message;
    std::vector<CrashException> exceptions;
    std::exception_ptr error;
    std::map<QString, QString> tags;
    std::optional<CrashUser> user;
    QString environment;
    QString release;
    // The session replay that goes with this event (its contexts and a "replay_id" tag).
    std::optional<QString> replayId;

    bool hasError() const { return error != nullptr; }
};

// A new random event id.
QString newEventId();

// The event as the service's JSON payload. Texts pass through redactSecrets() on the
// way out, so a token that slipped into an error text does not leave the machine.
QByteArray eventPayload(const CrashEvent &event);

// The envelope of one event: envelope header, item header, payload, one per line.
QByteArray buildEnvelope(const CrashEvent &event, std::chrono::system_clock::time_point sentAt);

// Replaces token-shaped text (bearer values, JSON web tokens, access key ids, and the
// values of token/secret/password/signature/credential assignments) with "<redacted>".
QString redactSecrets(const QString &text);

inline constexpr const char *kClientName = "quorvane.crash-reporting";
inline constexpr const char *kClientVersion = "1.0.0";

} // namespace qv::crash

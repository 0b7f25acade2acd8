#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace qv::crash {

// A crash-reporting address that cannot be used.
class DsnError : public Error {
public:
    using Error::Error;
};

// The crash-reporting endpoint address of a deployment:
// {scheme}://{public key}@{host}[:port][/path]/{project id}.
class Dsn {
public:
    // DsnError for anything but http(s), a public key of 32 lower-case hexadecimal
    // digits, a host and a numeric project id. An address that carries a secret key is
    // refused: only the public key belongs in a client.
    static Dsn parse(const QString &text);

    const QString &publicKey() const { return _publicKey; }
    const QString &projectId() const { return _projectId; }

    // {scheme}://{host}[:port][/path]/api/{project id}/envelope/
    QUrl envelopeUrl() const;

    // Value of the authentication header that goes with every envelope.
    QByteArray authHeader(const QString &clientName) const;

private:
    QUrl _base; // scheme, host, port and path prefix
    QString _publicKey;
    QString _projectId;
};

inline constexpr const char *kAuthHeaderName = "X-Sentry-Auth";

} // namespace qv::crash

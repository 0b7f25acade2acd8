#include "packages/crash_reporting/dsn.h"

#include <QRegularExpression>

namespace qv::crash {

Dsn Dsn::parse(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") || url.host().isEmpty()) {
        throw DsnError("The crash-reporting address is not an http(s) address with a host.");
    }
    if (!url.password().isEmpty()) {
        throw DsnError("The crash-reporting address carries a secret key; only the public key belongs in the app.");
    }
    static const QRegularExpression publicKeyPattern(QStringLiteral("^[0-9a-f]{32}$"));
    if (!publicKeyPattern.match(url.userName()).hasMatch()) {
        throw DsnError("The crash-reporting address has no public key of 32 lower-case hexadecimal digits.");
    }
    QString path = url.path();
    while (path.endsWith(u'/')) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString projectId = path.mid(slash + 1);
    static const QRegularExpression projectPattern(QStringLiteral("^[0-9]+$"));
    if (slash < 0 || !projectPattern.match(projectId).hasMatch() || url.hasQuery() || url.hasFragment()) {
        throw DsnError("The crash-reporting address does not end in a numeric project id.");
    }
    Dsn dsn;
    dsn._publicKey = url.userName();
    dsn._projectId = projectId;
    dsn._base.setScheme(url.scheme());
    dsn._base.setHost(url.host());
    dsn._base.setPort(url.port());
    dsn._base.setPath(path.left(slash));
    return dsn;
}

QUrl Dsn::envelopeUrl() const
{
    QUrl url = _base;
    url.setPath(_base.path() + QStringLiteral("/api/%1/envelope/").arg(_projectId));
    return url;
}

QByteArray Dsn::authHeader(const QString &clientName) const
{
    return QStringLiteral("Sentry sentry_version=7, sentry_client=%1, sentry_key=%2").arg(clientName, _publicKey).toUtf8();
}

} // namespace qv::crash

#include "packages/auth0_client/pkce.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace qv::auth0 {

QByteArray randomUrlSafe(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    // The system generator reads the kernel's secure source.
    QRandomGenerator::system()->generate(reinterpret_cast<quint8 *>(raw.data()),
                                         reinterpret_cast<quint8 *>(raw.data()) + raw.size());
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

Pkce Pkce::generate()
{
    Pkce pkce;
    pkce.verifier = randomUrlSafe(32);
    pkce.challenge = challengeOf(pkce.verifier);
    return pkce;
}

QByteArray Pkce::challengeOf(const QByteArray &verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace qv::auth0

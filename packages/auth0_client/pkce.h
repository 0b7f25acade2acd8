#pragma once

#include <QByteArray>

namespace qv::auth0 {

// `bytes` bytes from the system's secure random source, base64url without padding.
QByteArray randomUrlSafe(int bytes = 32);

// A proof key for one code exchange: the secret verifier stays in the client, the
// challenge (base64url of its SHA-256) goes to the authorize page.
struct Pkce {
    QByteArray verifier;
    QByteArray challenge;
    static constexpr const char *kMethod = "S256";

    static Pkce generate();
    static QByteArray challengeOf(const QByteArray &verifier);
};

} // namespace qv::auth0

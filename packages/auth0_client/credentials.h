#pragma once

#include "runtime/core/json_fwd.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::auth0 {

// What the app reads of the signed-in user's profile (the id token's claims).
struct UserProfile {
    QString sub;
    std::optional<QString> email;
    std::optional<QString> name;
    std::optional<QString> nickname;
    std::optional<QString> phoneNumber;

    friend bool operator==(const UserProfile &, const UserProfile &) = default;
};

// One sign-in's tokens. Never logged, never shown; kept only in the credential store.
struct Credentials {
    QString idToken;
    QString accessToken;
    std::optional<QString> refreshToken;
    QDateTime expiresAt; // UTC
    QStringList scopes;
    UserProfile profile;
    QString tokenType = QStringLiteral("Bearer");

    friend bool operator==(const Credentials &, const Credentials &) = default;

    QByteArray toJson() const;
    // Nothing for a document that is not a stored record.
    static std::optional<Credentials> fromJson(const QByteArray &document);
};

// The claims of an id token we check and read. The token comes straight from the
// token endpoint, so its issuer and audience are checked rather than its signature.
struct IdTokenClaims {
    QString issuer;
    QStringList audience;
    QString subject;
    std::optional<QString> nonce;
    std::optional<qint64> expiresAt; // epoch seconds
    UserProfile profile;
};
// Nothing when the text is no JWT with a JSON payload and a subject.
std::optional<IdTokenClaims> decodeIdToken(const QString &idToken);

} // namespace qv::auth0

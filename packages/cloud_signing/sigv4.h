#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace qv::signing {

using SigningHeaders = QList<QPair<QByteArray, QByteArray>>;

// Temporary (or long-lived) AWS credentials. The session token goes out as
// X-Amz-Security-Token and is part of the signature.
struct AwsCredentials {
    QString accessKeyId;
    QString secretAccessKey;
    std::optional<QString> sessionToken;
};

// One request as it goes on the wire: the path and query still percent-encoded, the
// headers that are signed (Host among them).
struct SigningRequest {
    QByteArray method;
    QByteArray rawPath;
    QByteArray rawQuery;
    SigningHeaders headers;
    QByteArray body;
};

struct SigningScope {
    QString region;
    QString service;
};

// What the signature is made of, for the verifying side and for tests.
struct SignatureParts {
    QByteArray canonicalRequest;
    QByteArray stringToSign;
    QByteArray signature; // lower-case hex
    QByteArray signedHeaders;
    QByteArray authorization;
};

class SigningError : public Error {
public:
    using Error::Error;
};

inline constexpr const char *kAlgorithm = "AWS4-HMAC-SHA256";

// "20150830T123600Z".
QByteArray amzDate(const QDateTime &time);

// How the path enters the canonical request: S3 signs it as sent, every other
// service signs it normalised (dot segments resolved, repeated slashes merged, a
// trailing slash kept).
enum class PathForm { Normalised, AsSent };

// Each segment of `rawPath` decoded and encoded again with RFC 3986's unreserved set;
// "/" for an empty path.
QByteArray canonicalUri(const QByteArray &rawPath, PathForm form = PathForm::Normalised);
// Parameters decoded, encoded again, sorted by name then value; a name without "=" gets
// an empty value.
QByteArray canonicalQuery(const QByteArray &rawQuery);

// The signature over `request` as it stands: every header it carries is signed (the
// caller adds X-Amz-Date and X-Amz-Security-Token first, see sign()).
SignatureParts computeSignature(const SigningRequest &request, const AwsCredentials &credentials,
                                const SigningScope &scope, const QDateTime &time);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization to
// `request.headers` and returns the parts. SigningError for credentials without keys.
SignatureParts sign(SigningRequest &request, const AwsCredentials &credentials, const SigningScope &scope,
                    const QDateTime &time);

// The fields of an Authorization header of this algorithm; nothing when it is not one.
struct AuthorizationFields {
    QString accessKeyId;
    QString date;    // "20150830"
    QString region;
    QString service;
    QList<QByteArray> signedHeaders;
    QByteArray signature;
};
std::optional<AuthorizationFields> parseAuthorization(const QByteArray &header);

} // namespace qv::signing

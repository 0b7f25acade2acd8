/*
 * Signs requests with AWS Signature Version 4 and takes Authorization headers apart again.
 * computeSignature brings method, path, query, headers and body hash into one canonical text,
 * hashes that into the string to sign, and signs it with a key derived from the secret, date,
 * region and service. sign() puts the date and token headers in place first, so that they are
 * covered, and adds the result as Authorization. The two sides of a signature must build the same
 * canonical text byte for byte, so the helpers decode and encode again whatever spelling they are
 * given. No state is kept between calls.
 */
#include "packages/cloud_signing/sigv4.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTimeZone>

#include <algorithm>
#include <map>

namespace qv::signing {

namespace {

// Takes the key first, whereas Qt takes the message first. The result is the raw digest, which the
// key derivation needs; only the final signature is turned into hex.
QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The input must already be decoded: "%20" passed in here would come out as "%2520".
QByteArray uriEncode(const QByteArray &decoded)
{
    // Qt leaves exactly RFC 3986's unreserved characters and writes upper-case hex.
    return decoded.toPercentEncoding();
}

// Trims the value and folds every run of whitespace inside it into one space.
QByteArray canonicalHeaderValue(const QByteArray &value)
{
    // Text in quotes is folded too: "a   b   c" between quotes becomes "a b c".
    return value.simplified();
}

QByteArray dateStamp(const QDateTime &time)
{
    // Converted to UTC first, so the day agrees with amzDate: 01:00 on 31 August at UTC+2 gives
    // 20150830.
    return time.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1();
}

} // namespace

QByteArray amzDate(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray canonicalUri(const QByteArray &rawPath, PathForm form)
{
    if (rawPath.isEmpty()) {
        return "/";
    }
    // Split before decoding, so an encoded slash stays inside its segment. "/a/b" gives "", "a"
    // and "b"; the leading empty segment stands for the first slash.
    const QList<QByteArray> segments = rawPath.split('/');
    if (form == PathForm::AsSent) {
        QList<QByteArray> encoded;
        encoded.reserve(segments.size());
        for (const QByteArray &segment : segments) {
            encoded.append(uriEncode(QByteArray::fromPercentEncoding(segment)));
        }
        QByteArray uri = encoded.join('/');
        if (!uri.startsWith('/')) {
            uri.prepend('/');
        }
        return uri;
    }
    // Dot segments resolved and empty segments dropped, as a URI's path is
    // normalised; a path that ends in a separator (or a dot segment) keeps one.
    QList<QByteArray> kept;
    bool trailingSlash = false;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        // Dot segments as written: "%2E" is an ordinary name here.
        const QByteArray &segment = segments[i];
        const bool last = i + 1 == segments.size();
        if (segment.isEmpty() || segment == ".") {
            // A path that ends in a slash has an empty last segment: "/a/" splits into "", "a" and
            // "".
            trailingSlash = last && i > 0;
            continue;
        }
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
            if (!kept.isEmpty()) {
                kept.removeLast();
            }
            trailingSlash = last;
            continue;
        }
        kept.append(uriEncode(QByteArray::fromPercentEncoding(segment)));
        trailingSlash = false;
    }
    QByteArray uri = '/' + kept.join('/');
    // With nothing kept the result is already "/", and another slash would make it "//".
    if (trailingSlash && !kept.isEmpty()) {
        uri += '/';
    }
    return uri;
}

QByteArray canonicalQuery(const QByteArray &rawQuery)
{
    QList<QPair<QByteArray, QByteArray>> parameters;
    for (const QByteArray &part : rawQuery.split('&')) {
        if (part.isEmpty()) {
            continue;
        }
        // Only the first "=" separates, so "a=b=c" has the value "b=c", encoded as "b%3Dc". A "+"
        // is an ordinary character here, not a space, and becomes "%2B".
        const qsizetype equals = part.indexOf('=');
        const QByteArray name = equals < 0 ? part : part.left(equals);
        const QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        parameters.append({uriEncode(QByteArray::fromPercentEncoding(name)),
                           uriEncode(QByteArray::fromPercentEncoding(value))});
    }
    // Sorted after encoding, since the order is defined on the encoded bytes; upper case therefore
    // comes before lower case.
    std::sort(parameters.begin(), parameters.end());
    QList<QByteArray> joined;
    for (const auto &[name, value] : parameters) {
        joined.append(name + '=' + value);
    }
    return joined.join('&');
}

// `time` supplies the date in the string to sign and in the scope. It is not compared with an
// X-Amz-Date header in the request, so the caller must use the same instant for both.
SignatureParts computeSignature(const SigningRequest &request, const AwsCredentials &credentials,
                                const SigningScope &scope, const QDateTime &time)
{
    if (credentials.accessKeyId.isEmpty() || credentials.secretAccessKey.isEmpty()) {
        throw SigningError("Request signing needs an access key id and a secret access key.");
    }
    // Repeated headers keep their order, joined by commas; names sort as lower-case bytes.
    std::map<QByteArray, QList<QByteArray>> headers;
    for (const auto &[name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        // The header carries the result and cannot be part of its own input. A request that is
        // already signed can therefore be computed again.
        if (lower == "authorization") {
            continue;
        }
        headers[lower].append(canonicalHeaderValue(value));
    }
    QByteArray canonicalHeaders;
    QList<QByteArray> names;
    for (const auto &[name, values] : headers) {
        // Each header line ends in a line break; the additional one in the canonical request makes
        // the blank line before the list of signed names.
        canonicalHeaders += name + ':' + values.join(',') + '\n';
        names.append(name);
    }
    SignatureParts parts;
    parts.signedHeaders = names.join(';');
    const PathForm pathForm = scope.service == u"s3" ? PathForm::AsSent : PathForm::Normalised;
    parts.canonicalRequest = request.method.toUpper() + '\n' + canonicalUri(request.rawPath, pathForm) + '\n'
                             + canonicalQuery(request.rawQuery) + '\n' + canonicalHeaders + '\n' + parts.signedHeaders
                             + '\n' + sha256Hex(request.body);

    const QByteArray date = dateStamp(time);
    const QByteArray credentialScope =
        date + '/' + scope.region.toUtf8() + '/' + scope.service.toUtf8() + "/aws4_request";
    parts.stringToSign = QByteArray(kAlgorithm) + '\n' + amzDate(time) + '\n' + credentialScope + '\n'
                         + sha256Hex(parts.canonicalRequest);

    // Each step's raw digest is the key of the next, so the final key is good for one day, region
    // and service. The values must be the ones in credentialScope.
    const QByteArray dateKey = hmac("AWS4" + credentials.secretAccessKey.toUtf8(), date);
    const QByteArray regionKey = hmac(dateKey, scope.region.toUtf8());
    const QByteArray serviceKey = hmac(regionKey, scope.service.toUtf8());
    const QByteArray signingKey = hmac(serviceKey, "aws4_request");
    parts.signature = hmac(signingKey, parts.stringToSign).toHex();
    parts.authorization = QByteArray(kAlgorithm) + " Credential=" + credentials.accessKeyId.toUtf8() + '/'
                          + credentialScope + ", SignedHeaders=" + parts.signedHeaders
                          + ", Signature=" + parts.signature;
    return parts;
}

SignatureParts sign(SigningRequest &request, const AwsCredentials &credentials, const SigningScope &scope,
                    const QDateTime &time)
{
    // Removes what an earlier signing left, in any letter case. Otherwise signing a request again
    // would join two dates with a comma.
    request.headers.removeIf([](const QPair<QByteArray, QByteArray> &header) {
        const QByteArray lower = header.first.toLower();
        return lower == "authorization" || lower == "x-amz-date" || lower == "x-amz-security-token";
    });
    request.headers.append(qMakePair(QByteArray("X-Amz-Date"), amzDate(time)));
    if (credentials.sessionToken && !credentials.sessionToken->isEmpty()) {
        request.headers.append(qMakePair(QByteArray("X-Amz-Security-Token"), credentials.sessionToken->toUtf8()));
    }
    // Must come after the date and token are added and before Authorization is. If it throws, the
    // request keeps its new date but has no Authorization.
    SignatureParts parts = computeSignature(request, credentials, scope, time);
    request.headers.append(qMakePair(QByteArray("Authorization"), parts.authorization));
    return parts;
}

std::optional<AuthorizationFields> parseAuthorization(const QByteArray &header)
{
    const QByteArray prefix = QByteArray(kAlgorithm) + ' ';
    if (!header.startsWith(prefix)) {
        return std::nullopt;
    }
    std::map<QByteArray, QByteArray> fields;
    for (const QByteArray &part : header.mid(prefix.size()).split(',')) {
        const QByteArray trimmed = part.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        // Refuses a part without "=" as well as one with an empty name, so a trailing comma makes
        // the whole header unreadable.
        if (equals <= 0) {
            return std::nullopt;
        }
        fields[trimmed.left(equals)] = trimmed.mid(equals + 1);
    }
    if (!fields.count("Credential") || !fields.count("SignedHeaders") || !fields.count("Signature")) {
        return std::nullopt;
    }
    const QList<QByteArray> scope = fields["Credential"].split('/');
    // Expects exactly key id, date, region, service and the fixed ending, so a key id that
    // contains a slash is refused.
    if (scope.size() != 5 || scope[4] != "aws4_request") {
        return std::nullopt;
    }
    AuthorizationFields result;
    result.accessKeyId = QString::fromUtf8(scope[0]);
    result.date = QString::fromUtf8(scope[1]);
    result.region = QString::fromUtf8(scope[2]);
    result.service = QString::fromUtf8(scope[3]);
    result.signedHeaders = fields["SignedHeaders"].split(';');
    result.signature = fields["Signature"];
    if (result.accessKeyId.isEmpty() || result.signature.isEmpty()) {
        return std::nullopt;
    }
    return result;
}

} // namespace qv::signing

#pragma once

#include <QRegularExpression>
#include <QString>

namespace qv::updrover::shared {

// How the end anchor of the authorization pattern behaves: the app's log matches it at
// every line end, the native kit's only at the end of the text (its look-ahead still
// stops a header value at a line break).
enum class AuthorizationAnchor { endOfText, endOfEachLine };

// Masks secrets in diagnostic text in two passes: the value of an "Authorization:"
// header, then the value of every assignment whose name holds token, signature,
// password, secret, authorization, credential(s) or key (any case, anywhere in the
// name). Names, separators and everything else are kept; redacting twice changes nothing.
class SecretRedactor {
public:
    explicit SecretRedactor(AuthorizationAnchor anchor);

    QString redact(const QString &text) const;

    // The two patterns as compiled (for tests and for anyone who needs to explain a mask).
    const QRegularExpression &authorizationPattern() const { return _authorization; }
    const QRegularExpression &secretAssignmentPattern() const { return _secretAssignment; }

private:
    QRegularExpression _authorization;
    QRegularExpression _secretAssignment;
};

} // namespace qv::updrover::shared

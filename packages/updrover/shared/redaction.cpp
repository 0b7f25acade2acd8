#include "redaction.h"

namespace qv::updrover::shared {

namespace {

// White space as ECMAScript's \s knows it. PCRE's \s is ASCII-only, so a no-break
// space around "=" would let a secret through; turning on Unicode properties instead
// would also make \b treat accented letters as word characters and miss "étoken=...".
const QString kSpace = QStringLiteral(
    "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}");

QString withEcmaSpaces(QString pattern)
{
    pattern.replace(QStringLiteral("[^&\\s,;]"), QStringLiteral("[^&,;%1]").arg(kSpace));
    pattern.replace(QStringLiteral("\\s"), QStringLiteral("[%1]").arg(kSpace));
    return pattern;
}

const QString kAuthorizationPattern = QStringLiteral(
    "\\b(authorization)\\s*:\\s*([^\\r\\n,;]+?)"
    "(?=\\s+[A-Za-z0-9_-]*(?:token|signature|password|secret|credentials?|key)[A-Za-z0-9_-]*\\s*[=:]|[\\r\\n,;]|$)");

const QString kSecretAssignmentPattern = QStringLiteral(
    "\\b([A-Za-z0-9_-]*(?:token|signature|password|secret|authorization|credentials?|key)[A-Za-z0-9_-]*)"
    "\\s*([=:])\\s*([^&\\s,;]+)");

const QString kRedacted = QStringLiteral("<redacted>");

} // namespace

SecretRedactor::SecretRedactor(AuthorizationAnchor anchor)
    : _authorization(withEcmaSpaces(kAuthorizationPattern),
                     anchor == AuthorizationAnchor::endOfEachLine
                         ? QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption
                         : QRegularExpression::CaseInsensitiveOption),
      _secretAssignment(withEcmaSpaces(kSecretAssignmentPattern), QRegularExpression::CaseInsensitiveOption)
{
    _authorization.optimize();
    _secretAssignment.optimize();
}

QString SecretRedactor::redact(const QString &text) const
{
    const auto rewrite = [](const QString &input, const QRegularExpression &pattern, auto replacement) {
        QString out;
        qsizetype copied = 0;
        auto matches = pattern.globalMatch(input);
        while (matches.hasNext()) {
            const auto match = matches.next();
            out += QStringView(input).mid(copied, match.capturedStart() - copied);
            out += replacement(match);
            copied = match.capturedEnd();
        }
        out += QStringView(input).mid(copied);
        return out;
    };
    const QString headerMasked = rewrite(text, _authorization, [](const QRegularExpressionMatch &match) {
        return match.captured(1) + QStringLiteral(": ") + kRedacted;
    });
    return rewrite(headerMasked, _secretAssignment, [](const QRegularExpressionMatch &match) {
        const bool colon = match.capturedView(2) == u":";
        return match.captured(1) + (colon ? QStringLiteral(": ") : QStringLiteral("=")) + kRedacted;
    });
}

} // namespace qv::updrover::shared

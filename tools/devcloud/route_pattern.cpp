#include "tools/devcloud/route_pattern.h"

#include "runtime/core/error.h"

#include <QUrl>

namespace qv::devcloud {

namespace {
bool isValidName(const QString &name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() || c == u'_')) {
            return false;
        }
    }
    return true;
}
} // namespace

RoutePattern::RoutePattern(const QString &pattern) : _text(pattern)
{
    if (!pattern.startsWith(u'/')) {
        throw qv::Error("A route pattern must start with a slash.");
    }
    const QStringList parts = pattern.mid(1).split(u'/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        Segment segment;
        if (part.startsWith(u'{') && part.endsWith(u'}')) {
            segment.parameter = true;
            segment.text = part.mid(1, part.size() - 2);
            if (segment.text.endsWith(u'*')) {
                segment.rest = true;
                segment.text.chop(1);
                if (i != parts.size() - 1) {
                    throw qv::Error("A rest parameter must be the last segment of a route pattern.");
                }
            }
            if (!isValidName(segment.text)) {
                throw qv::Error("A route parameter needs a name of letters, digits or underscores.");
            }
        } else if (part.contains(u'{') || part.contains(u'}')) {
            throw qv::Error("A route parameter must fill a whole path segment.");
        } else {
            segment.text = part;
        }
        _segments.append(segment);
    }
}

std::optional<QHash<QString, QString>> RoutePattern::match(QByteArrayView rawPath) const
{
    if (!rawPath.startsWith('/')) {
        return std::nullopt;
    }
    const QList<QByteArray> rawParts = rawPath.sliced(1).toByteArray().split('/');
    if (rawParts.size() < _segments.size()) {
        return std::nullopt;
    }
    QHash<QString, QString> parameters;
    for (qsizetype i = 0; i < _segments.size(); ++i) {
        const Segment &segment = _segments[i];
        if (segment.rest) {
            QStringList rest;
            for (qsizetype j = i; j < rawParts.size(); ++j) {
                rest.append(QUrl::fromPercentEncoding(rawParts[j]));
            }
            const QString value = rest.join(u'/');
            if (value.isEmpty()) {
                return std::nullopt;
            }
            parameters.insert(segment.text, value);
            return parameters;
        }
        const QString part = QUrl::fromPercentEncoding(rawParts[i]);
        if (segment.parameter) {
            if (part.isEmpty()) {
                return std::nullopt;
            }
            parameters.insert(segment.text, part);
        } else if (part != segment.text) {
            return std::nullopt;
        }
    }
    if (rawParts.size() != _segments.size()) {
        return std::nullopt;
    }
    return parameters;
}

} // namespace qv::devcloud

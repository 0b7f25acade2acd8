#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::devcloud {

// A path pattern such as "/releases/{channel}/{file*}": literal segments match
// exactly, "{name}" matches one non-empty segment, and "{name*}" (last segment
// only) matches the non-empty rest of the path, slashes included. Paths are
// split on their raw slashes before each segment is percent-decoded, so an
// encoded slash ("%2F") stays inside its segment.
class RoutePattern {
public:
    // Throws qv::Error for a pattern that is not of that form.
    explicit RoutePattern(const QString &pattern);

    const QString &text() const { return _text; }
    // The parameter values (percent-decoded) when `rawPath` (as sent, still
    // percent-encoded) matches. A rest parameter joins its decoded segments with
    // "/", so there an encoded slash can no longer be told from a separator.
    std::optional<QHash<QString, QString>> match(QByteArrayView rawPath) const;

private:
    struct Segment {
        QString text; // literal text or parameter name
        bool parameter = false;
        bool rest = false;
    };

    QString _text;
    QList<Segment> _segments;
};

} // namespace qv::devcloud

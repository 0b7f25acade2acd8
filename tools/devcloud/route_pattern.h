#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::devcloud {

// A path pattern such as "/releases/{channel}/{file*}": literal segments match
// exactly, "{name}" matches one non-empty segment, and "{name*}" (last segment
// only) matches the non-empty rest of the path, slashes included.
class RoutePattern {
public:
    // Throws qv::Error for a pattern that is not of that form.
    explicit RoutePattern(const QString &pattern);

    const QString &text() const { return _text; }
    // The parameter values when `path` (percent-decoded) matches.
    std::optional<QHash<QString, QString>> match(const QString &path) const;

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

#include "release_url.h"

#include "packages/updrover/src/core/update_errors.h"

#include <QStringList>

namespace qv::updrover {

namespace {

// Removes "." and ".." segments the way reference resolution does (the remove_dot_segments
// steps of RFC 3986): "/a/./b/../c" is "/a/c" and "/a/b/.." is "/a/". QUrl's own
// normalisation gets both wrong in the Qt this builds against.
QString removeDotSegments(const QString &path)
{
    QStringView input(path);
    QStringList output;
    // Each output piece keeps its leading "/" so that an empty last segment survives.
    while (!input.isEmpty()) {
        if (input.startsWith(u"../")) {
            input = input.mid(3);
        } else if (input.startsWith(u"./")) {
            input = input.mid(2);
        } else if (input.startsWith(u"/./")) {
            input = input.mid(2);
        } else if (input == u"/.") {
            input = u"/";
        } else if (input.startsWith(u"/../")) {
            input = input.mid(3);
            if (!output.isEmpty()) {
                output.removeLast();
            }
        } else if (input == u"/..") {
            input = u"/";
            if (!output.isEmpty()) {
                output.removeLast();
            }
        } else if (input == u"." || input == u"..") {
            input = {};
        } else {
            const qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            const QStringView segment = next < 0 ? input : input.left(next);
            output.append(segment.toString());
            input = next < 0 ? QStringView() : input.mid(next);
        }
    }
    return output.join(QString());
}

} // namespace

QUrl parseReleaseUrl(const QString &text)
{
    if (text.isEmpty()) {
        return {};
    }
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        throw UpdateFormatError(QStringLiteral("Invalid URL: %1").arg(text));
    }
    if ((url.scheme() == u"http" && url.port() == 80) || (url.scheme() == u"https" && url.port() == 443)) {
        url.setPort(-1);
    }
    if (!url.scheme().isEmpty()) {
        url.setPath(removeDotSegments(url.path(QUrl::FullyEncoded)), QUrl::TolerantMode);
    }
    return url;
}

QString releaseUrlText(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

} // namespace qv::updrover

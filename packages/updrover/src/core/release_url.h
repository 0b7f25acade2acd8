#pragma once

#include <QString>
#include <QUrl>

namespace qv::updrover {

// Reads a URL of the release documents from its text. The result is normalised: scheme
// and host in lower case, the default port of http and https left out, dot segments
// removed from the path of an absolute URL, percent-escapes in upper case and unreserved
// characters unescaped. The empty text is the empty reference; text that is not a URL
// fails with UpdateFormatError "Invalid URL: {text}".
QUrl parseReleaseUrl(const QString &text);

// The text a normalised URL is signed and written as.
QString releaseUrlText(const QUrl &url);

} // namespace qv::updrover

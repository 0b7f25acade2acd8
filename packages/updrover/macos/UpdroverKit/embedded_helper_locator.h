#pragma once

#include "runtime/core/error.h"

#include <QString>
#include <QStringView>
#include <QUrl>

namespace qv::updroverkit {

// A service identifier that cannot name the helper's files.
class EmbeddedHelperLocatorError : public Error {
public:
    enum class Code { invalidServiceIdentifier };

    explicit EmbeddedHelperLocatorError(Code code);
    Code code() const { return _code; }
    friend bool operator==(const EmbeddedHelperLocatorError &a, const EmbeddedHelperLocatorError &b)
    {
        return a._code == b._code;
    }

private:
    Code _code;
};

// Where the install helper and its launchd definition lie inside an application bundle.
class EmbeddedHelperLocator {
public:
    static constexpr QStringView oneShotRelativePath = u"Contents/Helpers/UpdroverInstallHelper";
    static constexpr QStringView privilegedRelativeDirectory = u"Contents/Helpers";
    static constexpr QStringView launchDaemonRelativeDirectory = u"Contents/Library/LaunchDaemons";

    // The bundle URL is kept standardized.
    explicit EmbeddedHelperLocator(const QUrl &applicationBundleURL);

    const QUrl &applicationBundleURL() const { return _applicationBundleURL; }

    QUrl oneShotHelperURL() const;
    // The privileged helper is the same executable; the identifier only has to be valid.
    // EmbeddedHelperLocatorError for an invalid one.
    QUrl privilegedHelperURL(const QString &serviceIdentifier) const;
    // "Contents/Library/LaunchDaemons/<identifier>.plist" in the bundle.
    QUrl launchDaemonPlistURL(const QString &serviceIdentifier) const;

    // Not empty, at most 128 characters, no "." at either end, no "..", and only Unicode
    // letters, marks and numbers, ".", "-" and "_". (Wider than a dotted identifier: this
    // rule only keeps the identifier safe in a file name.)
    static bool isValidServiceIdentifier(QStringView identifier);

private:
    QUrl _applicationBundleURL;
};

} // namespace qv::updroverkit

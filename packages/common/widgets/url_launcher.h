#pragma once

#include "runtime/core/error.h"

#include <QUrl>

#include <exception>
#include <functional>

namespace qv {

// The system's URL opener reported that no application opened the address.
class UrlLaunchError : public Error {
public:
    explicit UrlLaunchError(const QUrl &url);
};

// Opens pages in the system's browser. The views below the app's root read it from the
// root's scope; tests put a recording one in its place.
class UrlLauncher {
public:
    using Opener = std::function<bool(const QUrl &)>;
    // Where failures go that nobody catches (the app's uncaught-error handling).
    using UncaughtFailure = std::function<void(std::exception_ptr)>;

    // `website` is the deployment's web site, against which page paths resolve.
    UrlLauncher(QUrl website, Opener open, UncaughtFailure uncaught);

    const QUrl &website() const { return _website; }
    // The web site's page at `path` (which starts with "/").
    QUrl page(const QString &path) const;

    // Opens `url`; when no application opened it, an UrlLaunchError goes to the uncaught
    // handling (a click has nobody above it to catch it).
    void launch(const QUrl &url) const;

    // Opens `url` for a caller that handles the failure: UrlLaunchError when no
    // application opened it.
    void open(const QUrl &url) const;

    // The operating system's opener (QDesktopServices).
    static bool openWithSystem(const QUrl &url);

private:
    QUrl _website;
    Opener _open;
    UncaughtFailure _uncaught;
};

} // namespace qv

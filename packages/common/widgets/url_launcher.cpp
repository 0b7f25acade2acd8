#include "packages/common/widgets/url_launcher.h"

#include <QDesktopServices>

namespace qv {

UrlLaunchError::UrlLaunchError(const QUrl &url) : Error("No app opened " + url.toString().toStdString()) {}

UrlLauncher::UrlLauncher(QUrl website, Opener open, UncaughtFailure uncaught)
    : _website(std::move(website)), _open(std::move(open)), _uncaught(std::move(uncaught))
{
}

QUrl UrlLauncher::page(const QString &path) const
{
    QUrl url = _website;
    QString base = url.path();
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    url.setPath(base + path);
    return url;
}

void UrlLauncher::launch(const QUrl &url) const
{
    if (_open && _open(url)) {
        return;
    }
    if (_uncaught) {
        _uncaught(std::make_exception_ptr(UrlLaunchError(url)));
    }
}

void UrlLauncher::open(const QUrl &url) const
{
    if (!_open || !_open(url)) {
        throw UrlLaunchError(url);
    }
}

bool UrlLauncher::openWithSystem(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace qv

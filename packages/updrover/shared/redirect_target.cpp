#include "redirect_target.h"

namespace qv::updrover::shared {

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::variant<QUrl, RedirectRefusal> redirectTarget(const QUrl &from, const std::optional<QByteArray> &location)
{
    if (!location || location->trimmed().isEmpty()) {
        return RedirectRefusal::missingLocation;
    }
    const QUrl relative = QUrl::fromEncoded(location->trimmed(), QUrl::StrictMode);
    if (!relative.isValid()) {
        return RedirectRefusal::missingLocation;
    }
    const QUrl target = from.resolved(relative);
    const QString scheme = target.scheme().toLower();
    if (scheme != u"https" && scheme != u"http") {
        return RedirectRefusal::unsupportedScheme;
    }
    if (target.host().isEmpty()) {
        return RedirectRefusal::missingHost;
    }
    if (from.scheme().toLower() == u"https" && scheme != u"https") {
        return RedirectRefusal::httpsDowngrade;
    }
    return target;
}

} // namespace qv::updrover::shared

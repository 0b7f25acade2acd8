#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>
#include <variant>

namespace qv::updrover::shared {

// The statuses the update transports follow themselves: 301, 302, 303, 307, 308.
bool isRedirectStatus(int status);

// Why a redirect is not followed.
enum class RedirectRefusal {
    missingLocation,   // no Location, or one that does not form a URL
    unsupportedScheme, // the target is not http or https (a feed never sends the updater to a local file)
    missingHost,       // an http(s) target without a host
    httpsDowngrade,    // from https to anything else
};

// The URL a redirect answer of `from` leads to: Location resolved against `from`.
std::variant<QUrl, RedirectRefusal> redirectTarget(const QUrl &from, const std::optional<QByteArray> &location);

} // namespace qv::updrover::shared

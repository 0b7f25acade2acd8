#include "apps/desktop/native/session_permission_checks.h"

#include "platform/pasteboard/paste_route.h"
#include "platform/push_to_talk/push_to_talk_source.h"
#include "runtime/async/spawn.h"

#include <QStringList>

#include <utility>

namespace qv {

SessionPermissionChecks::SessionPermissionChecks(std::vector<platform::PushToTalkSource *> sources,
                                                 std::vector<platform::PasteRoute *> routes,
                                                 std::function<bool()> accessibilityBus)
    : _sources(std::move(sources)), _routes(std::move(routes)), _accessibilityBus(std::move(accessibilityBus))
{
}

bool SessionPermissionChecks::isAccessibilityTrusted()
{
    for (platform::PasteRoute *route : _routes) {
        if (route->isReady()) {
            return true;
        }
    }
    return _accessibilityBus && _accessibilityBus();
}

bool SessionPermissionChecks::requestAccessibilityTrust()
{
    for (platform::PasteRoute *route : _routes) {
        if (!route->isReady()) {
            spawn(route->prepare(), {}, QStringLiteral("Permissions"));
        }
    }
    return isAccessibilityTrusted();
}

bool SessionPermissionChecks::preflightListenEventAccess()
{
    for (platform::PushToTalkSource *source : _sources) {
        if (source->sight(platform::FocusOwner::waylandWindow).sees) {
            return true;
        }
    }
    return false;
}

platform::ListenEventAccess SessionPermissionChecks::listenEventAccess()
{
    return preflightListenEventAccess() ? platform::ListenEventAccess::Granted : platform::ListenEventAccess::Denied;
}

QString SessionPermissionChecks::whyNoSourceSees() const
{
    QStringList reasons;
    for (platform::PushToTalkSource *source : _sources) {
        const platform::PushToTalkSight sight = source->sight(platform::FocusOwner::waylandWindow);
        if (sight.sees) {
            return {};
        }
        reasons << source->name() + QStringLiteral(": ") + sight.reason;
    }
    if (reasons.isEmpty()) {
        return QStringLiteral("no push-to-talk source besides X's keys");
    }
    return reasons.join(QLatin1Char(' '));
}

} // namespace qv

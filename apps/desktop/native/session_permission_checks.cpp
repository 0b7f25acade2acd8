/*
 * Derives permission answers for a Wayland session from what its push-to-talk sources and paste
 * routes report at the moment of asking. One ready route or a present accessibility bus counts as
 * accessibility, and one source that sees a Wayland window's keys counts as listening access. The
 * same reports also yield a log text on why nothing sees the keys and a list for the app's
 * screens. Sources and routes are borrowed, so they must outlive this object.
 */
#include "apps/desktop/native/session_permission_checks.h"

#include "platform/pasteboard/paste_route.h"
#include "platform/push_to_talk/push_to_talk_source.h"
#include "runtime/async/spawn.h"

#include <QCborMap>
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
    // Reached when no route is ready. The check for an empty function matters, because calling one
    // would throw.
    return _accessibilityBus && _accessibilityBus();
}

bool SessionPermissionChecks::requestAccessibilityTrust()
{
    for (platform::PasteRoute *route : _routes) {
        if (!route->isReady()) {
            // The preparation is started without being awaited, so a route that becomes ready
            // later shows up in a later status call, not necessarily in the answer below.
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
            // One seeing source settles it, and reasons already gathered from earlier ones are
            // dropped.
            return {};
        }
        reasons << source->name() + QStringLiteral(": ") + sight.reason;
    }
    // An empty result means that a source sees the keys, so having no sources at all needs a text
    // of its own.
    if (reasons.isEmpty()) {
        return QStringLiteral("no push-to-talk source besides X's keys");
    }
    return reasons.join(QLatin1Char(' '));
}

QCborArray SessionPermissionChecks::describeSources() const
{
    QCborArray described;
    for (platform::PushToTalkSource *source : _sources) {
        QString reach;
        switch (source->reach()) {
        case platform::PushToTalkReach::none:
            // Continues the loop over the sources, leaving this one out of the list altogether.
            continue;
        case platform::PushToTalkReach::combinationWithKey:
            reach = QStringLiteral("withKey");
            break;
        case platform::PushToTalkReach::anyCombination:
            reach = QStringLiteral("any");
            break;
        case platform::PushToTalkReach::desktopShortcut:
            reach = QStringLiteral("desktopShortcut");
            break;
        }
        QCborMap entry;
        entry[QStringLiteral("name")] = source->name();
        entry[QStringLiteral("reach")] = reach;
        // Asked once per source, so both flags below come from the same report.
        const platform::PushToTalkSight sight = source->sight(platform::FocusOwner::waylandWindow);
        entry[QStringLiteral("sees")] = sight.sees;
        entry[QStringLiteral("fits")] = sight.fits;
        described.append(entry);
    }
    return described;
}

} // namespace qv

#include "packages/common/features/dictation/push_to_talk_sources.h"

#include <QCborArray>
#include <QCborMap>

namespace qv {

std::optional<PushToTalkSources> PushToTalkSources::fromCbor(const QCborValue &value)
{
    if (!value.isArray()) {
        return std::nullopt;
    }
    PushToTalkSources described;
    for (const QCborValue &element : value.toArray()) {
        if (!element.isMap()) {
            return std::nullopt;
        }
        const QCborMap entry = element.toMap();
        const QCborValue name = entry.value(QStringLiteral("name"));
        const QCborValue reach = entry.value(QStringLiteral("reach"));
        const QCborValue sees = entry.value(QStringLiteral("sees"));
        const QCborValue fits = entry.value(QStringLiteral("fits"));
        if (!name.isString() || !reach.isString() || !sees.isBool() || !(fits.isBool() || fits.isUndefined())) {
            return std::nullopt;
        }
        PushToTalkSourceInfo source{name.toString(), PushToTalkSourceInfo::Reach::withKey, sees.toBool(), fits.toBool(true)};
        const QString kind = reach.toString();
        if (kind == u"withKey") {
            source.reach = PushToTalkSourceInfo::Reach::withKey;
        } else if (kind == u"any") {
            source.reach = PushToTalkSourceInfo::Reach::any;
        } else if (kind == u"desktopShortcut") {
            source.reach = PushToTalkSourceInfo::Reach::desktopShortcut;
        } else {
            continue;
        }
        described.sources.push_back(std::move(source));
    }
    return described;
}

const PushToTalkSourceInfo *PushToTalkSources::find(PushToTalkSourceInfo::Reach reach) const
{
    for (const PushToTalkSourceInfo &source : sources) {
        if (source.reach == reach) {
            return &source;
        }
    }
    return nullptr;
}

bool PushToTalkSources::anySees() const
{
    for (const PushToTalkSourceInfo &source : sources) {
        if (source.sees) {
            return true;
        }
    }
    return false;
}

bool PushToTalkSources::desktopCannotBind() const
{
    const PushToTalkSourceInfo *desktop = find(PushToTalkSourceInfo::Reach::withKey);
    if (!desktop || desktop->fits) {
        return false;
    }
    const PushToTalkSourceInfo *devices = find(PushToTalkSourceInfo::Reach::any);
    return !(devices && devices->sees);
}

} // namespace qv

#pragma once

#include <QStringView>

namespace qv::updrover::shared {

// The updater's fixed identity, the same on both sides.
inline constexpr QStringView updaterChannel = u"stable";
inline constexpr QStringView updaterPlatform = u"macos";
inline constexpr QStringView updaterVersion = u"3.2.12";

} // namespace qv::updrover::shared

#pragma once

#include "packages/common/features/appversion/package_info.h"
#include "runtime/core/error_reporter.h"

#include <memory>

namespace qv {

class CubitObserver;
class PushToTalkShortcutService;

// What the settings views need of the app besides the holders: the push-to-talk
// combination in force, where their own holders report, and how the version is read.
// Whoever shows the views provides it in a scope above them.
struct SettingsViewContext {
    PushToTalkShortcutService *shortcuts = nullptr;
    CubitObserver *observer = nullptr;
    std::weak_ptr<ErrorReporter> errors{};
    PackageInfoReader packageInfo{};
};

} // namespace qv

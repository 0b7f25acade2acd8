#pragma once

#include "apps/desktop/native/native_platform.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace qv {

class Plugin;
class UiInstance;

// One plugin of the system: its registrar key and how to make it for an instance.
// Without a factory the app reaches the facility directly and nothing is registered.
struct PluginRegistration {
    QString registrarKey;
    std::function<std::unique_ptr<Plugin>()> make;
};
using PluginRegistrations = std::vector<PluginRegistration>;

// The system's plugins in their fixed order of registration.
PluginRegistrations generatedPlugins(const NativePlatform &platform);

// Registers the plugins on one UI instance, in order: every instance, the main one
// and each further window, gets its own set.
void registerGeneratedPlugins(UiInstance &instance, const PluginRegistrations &plugins);

} // namespace qv

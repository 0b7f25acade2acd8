#include "plugin_registry.h"

namespace qv {

PluginRegistry::PluginRegistry(UiInstance &instance)
    : _instance(instance)
{
}

PluginRegistry::~PluginRegistry()
{
    // Later plugins may build on earlier ones: take them down in reverse order.
    while (!_plugins.empty()) {
        _plugins.pop_back();
    }
}

bool PluginRegistry::add(std::unique_ptr<Plugin> plugin)
{
    if (!plugin || find(plugin->name())) {
        return false;
    }
    Plugin &added = *plugin;
    _plugins.push_back(std::move(plugin));
    added.attach(_instance);
    return true;
}

QStringList PluginRegistry::names() const
{
    QStringList result;
    for (const auto &plugin : _plugins) {
        result << plugin->name();
    }
    return result;
}

Plugin *PluginRegistry::find(const QString &name) const
{
    for (const auto &plugin : _plugins) {
        if (plugin->name() == name) {
            return plugin.get();
        }
    }
    return nullptr;
}

} // namespace qv

#include "packages/cloud_client/cloud_client.h"

#include "runtime/core/json.h"

namespace qv::cloud {

QCoro::Task<void> CloudClient::addPlugins(std::vector<std::shared_ptr<CloudPlugin>> plugins)
{
    for (auto &plugin : plugins) {
        add(std::move(plugin));
    }
    co_return;
}

void CloudClient::add(std::shared_ptr<CloudPlugin> plugin)
{
    if (_configured) {
        throw AlreadyConfiguredError();
    }
    if (!plugin) {
        throw PluginError("A plugin to add is missing.");
    }
    const QString category = plugin->category();
    for (const auto &existing : _plugins) {
        if (existing->category() == category) {
            throw PluginError("A plugin of the category " + category.toStdString() + " was added already.");
        }
    }
    _plugins.push_back(std::move(plugin));
}

QCoro::Task<void> CloudClient::configure(QString document)
{
    if (_configured) {
        throw AlreadyConfiguredError();
    }
    const std::string text = document.toStdString();
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw ConfigurationError("The cloud client configuration is not a JSON object.");
    }
    for (const auto &plugin : _plugins) {
        const std::string category = toStd(plugin->category());
        const std::string key = toStd(plugin->configurationKey());
        const Json::json_pointer pointer("/" + category + "/plugins/" + key);
        if (!parsed.contains(pointer) || !parsed.at(pointer).is_object()) {
            throw ConfigurationError("The cloud client configuration has no section " + category + "/plugins/" + key + ".");
        }
        plugin->configure(parsed.at(pointer));
    }
    _configured = true;
    co_return;
}

} // namespace qv::cloud

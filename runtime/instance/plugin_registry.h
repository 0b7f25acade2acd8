#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace qv {

class UiInstance;

// A native plugin: attaches its channels to one UI instance.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual QString name() const = 0;
    virtual void attach(UiInstance &instance) = 0;
};

// The plugins of one UI instance, in registration order; each is attached as it is added.
class PluginRegistry {
public:
    explicit PluginRegistry(UiInstance &instance);
    ~PluginRegistry();

    // Refuses a second plugin of the same name (returns false and keeps the first).
    bool add(std::unique_ptr<Plugin> plugin);
    QStringList names() const;
    Plugin *find(const QString &name) const;

private:
    UiInstance &_instance;
    std::vector<std::unique_ptr<Plugin>> _plugins;
};

} // namespace qv

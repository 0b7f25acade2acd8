#pragma once

#include "runtime/core/error.h"

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <QLatin1StringView>
#include <QString>

#include <memory>
#include <vector>

namespace qv::cloud {

// The source file of the GraphQL subscription socket's state machine. Crash reporting
// drops the "after calling close" state errors raised there, when events reach the
// state machine after it was closed; the state machine must live in this file.
inline constexpr QLatin1StringView kSubscriptionStateMachineSource(
    "packages/cloud_client/api/subscription_state_machine.cpp");

class CloudClientError : public Error {
public:
    using Error::Error;
};

// The client was configured already: a second configuration, or a plugin added afterwards.
class AlreadyConfiguredError : public CloudClientError {
public:
    AlreadyConfiguredError() : CloudClientError("The cloud client has already been configured.") {}
};

// The configuration document cannot be used: not a JSON object, or a plugin's section
// is missing or malformed.
class ConfigurationError : public CloudClientError {
public:
    using CloudClientError::CloudClientError;
};

// A plugin that cannot join: another plugin of its category is there already.
class PluginError : public CloudClientError {
public:
    using CloudClientError::CloudClientError;
};

// One part of the client (identity, storage, API). The client hands each plugin its
// section of the configuration document: document[category]["plugins"][configurationKey].
class CloudPlugin {
public:
    virtual ~CloudPlugin() = default;
    virtual QString category() const = 0;
    virtual QString configurationKey() const = 0;
    // Takes its section; ConfigurationError when it cannot use it.
    virtual void configure(const nlohmann::ordered_json &section) = 0;
};

// Our cloud client: the plugins and the one configuration they share. Everything that
// talks to the back end goes through its plugins once it is configured.
class CloudClient {
public:
    CloudClient() = default;
    CloudClient(const CloudClient &) = delete;
    CloudClient &operator=(const CloudClient &) = delete;

    // Adds the plugins; the first failure fails the call. AlreadyConfiguredError once configured.
    QCoro::Task<void> addPlugins(std::vector<std::shared_ptr<CloudPlugin>> plugins);

    // Parses the document and configures every plugin by its category. Configures
    // at most once: AlreadyConfiguredError afterwards.
    QCoro::Task<void> configure(QString document);

    bool isConfigured() const { return _configured; }
    const std::vector<std::shared_ptr<CloudPlugin>> &plugins() const { return _plugins; }

    // Expires with the client. The API clients made from it are shared with the requests
    // they run, which may still be waiting when the client's owner (its window) is gone.
    std::weak_ptr<const bool> alive() const { return _alive; }

    // The added plugin of type P, or nullptr.
    template <typename P>
    std::shared_ptr<P> plugin() const
    {
        for (const auto &candidate : _plugins) {
            if (auto typed = std::dynamic_pointer_cast<P>(candidate)) {
                return typed;
            }
        }
        return nullptr;
    }

private:
    void add(std::shared_ptr<CloudPlugin> plugin);

    std::vector<std::shared_ptr<CloudPlugin>> _plugins;
    bool _configured = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv::cloud

#pragma once

#include "packages/cloud_client/cloud_client.h"

#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

// Configures the cloud client once per instance from the embedded configuration
// document: the identity, storage and API plugins, then the document. The main
// instance's start-up awaits it; the indicator instance never configures the client.
class CloudClientService {
public:
    // The one configuration run: every initialize() hands out a handle on the same run,
    // whether it is pending, done or failed. `co_await` completes with it or rethrows
    // its failure; waiters resume on a later turn of the event loop.
    class Configuration {
    public:
        bool isDone() const { return _state && _state->done; }
        friend bool operator==(const Configuration &, const Configuration &) = default;

        auto operator co_await() const
        {
            struct Awaiter {
                std::shared_ptr<State> state;
                bool await_ready() const noexcept { return state->done; }
                void await_suspend(std::coroutine_handle<> waiter) const { state->waiters.push_back(waiter); }
                void await_resume() const
                {
                    if (state->error) {
                        std::rethrow_exception(state->error);
                    }
                }
            };
            return Awaiter{_state};
        }

    private:
        friend class CloudClientService;
        struct State {
            bool done = false;
            std::exception_ptr error;
            std::vector<std::coroutine_handle<>> waiters;
        };
        std::shared_ptr<State> _state;
    };

    // Creates the three plugins in the order identity, storage, API.
    using PluginFactory = std::function<std::vector<std::shared_ptr<cloud::CloudPlugin>>()>;

    // Gives the configuration document; read when the run starts, so a document that
    // cannot be read fails the run like any other configuration failure.
    using DocumentSource = std::function<QString()>;

    CloudClientService(cloud::CloudClient &client, DocumentSource document, PluginFactory plugins);

    // The first call starts the run; every call answers the same run. There is no second
    // attempt: a failed run stays failed. A client that reports it is configured
    // already counts as configured.
    Configuration initialize();

private:
    static QCoro::Task<void> run(cloud::CloudClient &client, DocumentSource document, PluginFactory plugins,
                                 std::shared_ptr<Configuration::State> state);

    cloud::CloudClient &_client;
    DocumentSource _document;
    PluginFactory _plugins;
    Configuration _configuration;
};

} // namespace qv

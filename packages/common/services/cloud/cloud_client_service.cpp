#include "packages/common/services/cloud/cloud_client_service.h"

#include "runtime/async/spawn.h"
#include "runtime/async/stream.h"

namespace qv {

CloudClientService::CloudClientService(cloud::CloudClient &client, DocumentSource document, PluginFactory plugins)
    : _client(client), _document(std::move(document)), _plugins(std::move(plugins))
{
}

CloudClientService::Configuration CloudClientService::initialize()
{
    if (!_configuration._state) {
        _configuration._state = std::make_shared<Configuration::State>();
        // run() catches everything into the state, so nothing reaches the reporter.
        spawn(run(_client, _document, _plugins, _configuration._state), std::weak_ptr<ErrorReporter>(),
              QStringLiteral("CloudClientService"));
    }
    return _configuration;
}

QCoro::Task<void> CloudClientService::run(cloud::CloudClient &client, DocumentSource document, PluginFactory plugins,
                                          std::shared_ptr<Configuration::State> state)
{
    try {
        co_await client.addPlugins(plugins());
        co_await client.configure(document());
    } catch (const cloud::AlreadyConfiguredError &) {
        // Configured before, while adding the plugins or configuring: accepted silently,
        // the client is configured, which is all start-up needs.
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    std::vector<std::coroutine_handle<>> waiters = std::move(state->waiters);
    for (std::coroutine_handle<> waiter : waiters) {
        detail::postLater([waiter] { waiter.resume(); });
    }
}

} // namespace qv

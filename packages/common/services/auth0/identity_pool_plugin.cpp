#include "packages/common/services/auth0/identity_pool_plugin.h"

#include "packages/cloud_client/plugins.h"

namespace qv {

namespace {

class CognitoPlugin final : public IdentityPoolPlugin {
public:
    explicit CognitoPlugin(std::shared_ptr<cloud::CognitoAuthPlugin> plugin) : _plugin(std::move(plugin)) {}

    QCoro::Task<cloud::IdentityPoolSession> fetchAuthSession() override
    {
        const std::shared_ptr<cloud::CognitoAuthPlugin> plugin = _plugin;
        cloud::IdentityPoolSession session = co_await plugin->fetchAuthSession();
        co_return session;
    }
    QCoro::Task<cloud::FederationResult> federateToIdentityPool(QString token, QString providerName) override
    {
        const std::shared_ptr<cloud::CognitoAuthPlugin> plugin = _plugin;
        cloud::FederationResult result = co_await plugin->federateToIdentityPool(token, providerName);
        co_return result;
    }
    QCoro::Task<void> clearFederationToIdentityPool() override
    {
        const std::shared_ptr<cloud::CognitoAuthPlugin> plugin = _plugin;
        co_await plugin->clearFederationToIdentityPool();
    }
    QCoro::Task<void> signOut() override
    {
        const std::shared_ptr<cloud::CognitoAuthPlugin> plugin = _plugin;
        co_await plugin->signOut();
    }

private:
    std::shared_ptr<cloud::CognitoAuthPlugin> _plugin;
};

} // namespace

std::shared_ptr<IdentityPoolPlugin> cognitoIdentityPoolPlugin(std::shared_ptr<cloud::CognitoAuthPlugin> plugin)
{
    if (!plugin) {
        throw cloud::InvalidStateError("The cloud client has no identity plugin.");
    }
    return std::make_shared<CognitoPlugin>(std::move(plugin));
}

} // namespace qv

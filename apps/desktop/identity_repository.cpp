#include "apps/desktop/identity_repository.h"

#include "apps/desktop/app_context.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services/auth0/auth0_service.h"
#include "packages/common/services/auth0/identity_pool_plugin.h"
#include "packages/common/utils/environment_file.h"
#include "packages/common/widgets/url_launcher.h"
#include "runtime/core/error.h"

namespace qv {

std::shared_ptr<AuthenticationRepository> createIdentityRepository(AppContext &context,
                                                                  std::function<bool(const QUrl &)> openUrl)
{
    FrameServices &frame = context.frame();
    cloud::CloudClient *client = &frame.cloudClient();
    Auth0Service::IdentityPlugin identityPlugin = [client] {
        return cognitoIdentityPoolPlugin(client->plugin<cloud::CognitoAuthPlugin>());
    };
    auth0::WebAuth::UrlOpener opener = openUrl ? std::move(openUrl) : auth0::WebAuth::UrlOpener(&UrlLauncher::openWithSystem);
    std::unique_ptr<Auth0Service> service =
        createAuth0Service(frame.environment(), frame.credentialStore(), context.clock(), std::move(opener), identityPlugin,
                           frame.analytics(), context.errorsRef());
    auto repository = std::make_shared<Auth0Repository>(std::move(service), identityPlugin, context.clock(),
                                                        frame.analytics(), context.errorsRef());
    frame.setIdentityRepository(repository);
    return repository;
}

QCoro::Task<void> SentryCrashReportUser::setUser(QString userId, std::optional<QString> email)
{
    if (const std::shared_ptr<SentryService> sentry = _sentry.lock()) {
        co_await sentry->setUser(std::move(userId), std::move(email));
    }
}

QCoro::Task<void> SentryCrashReportUser::clearUser()
{
    if (const std::shared_ptr<SentryService> sentry = _sentry.lock()) {
        co_await sentry->clearUser();
    }
}

} // namespace qv

#include "apps/desktop/features/update/update_feature.h"

#include "apps/desktop/features/update/cubit/update_cubit.h"
#include "apps/desktop/features/update/services/update_service.h"
#include "apps/desktop/features/update/ui/update_dialogs.h"
#include "apps/desktop/services/sentry_service.h"
#include "deployments/deployment.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/updrover/src/core/system_tool_process_runner.h"
#include "packages/updrover/src/io/simulated_ditto.h"
#include "packages/updrover/src/io/update_transport.h"
#include "packages/updrover/updrover_controller.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"

#include <QNetworkAccessManager>
#include <QStandardPaths>

namespace qv {

namespace {

// What the updater engine downloads and runs its tools with, alive as long as the service
// and whatever engine work still runs: the transport and the stages use the clock.
struct EngineResources {
    std::shared_ptr<Clock> clock;
    QNetworkAccessManager network;
    platform::SimulatedSystemTools tools;
    std::shared_ptr<updrover::RetainedVerifiedStageRegistry> registry =
        std::make_shared<updrover::RetainedVerifiedStageRegistry>();
    std::unique_ptr<updrover::CompositeUpdateTransport> transport;
    std::unique_ptr<updrover::SystemToolProcessRunner> runner;
};

// The running version from the native side. Once the instance's messenger is gone the
// native side answers no more, as its channel would say.
QCoro::Task<std::optional<updrover::DesktopVersionInfo>> updateVersionInfoOf(QPointer<BinaryMessenger> messenger)
{
    if (!messenger) {
        throw MissingHandler(updrover::updroverChannelName);
    }
    QCoro::Task<std::optional<updrover::DesktopVersionInfo>> asking = updrover::currentVersionInfo(*messenger);
    co_return co_await std::move(asking);
}

QString applicationSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

void installUpdateEngineTools(platform::SimulatedSystemTools &tools)
{
    // On this system macOS's tools exist only as the deployment's simulation.
    platform::installSimulatedTrust(
        tools, platform::SimulatedTrust::fromJson(deployment::readDeploymentFile(QStringLiteral("simulated_tools.json"))));
    platform::installSimulatedInstallerTools(tools);
    updrover::installSimulatedDitto(tools);
}

std::shared_ptr<UpdateCubit> createUpdateCubit(const UpdateFeatureContext &context)
{
    const QPointer<BinaryMessenger> messenger = context.messenger;
    auto resources = std::make_shared<EngineResources>();
    resources->clock = context.clock;
    installUpdateEngineTools(resources->tools);
    resources->transport = std::make_unique<updrover::CompositeUpdateTransport>(resources->network, *resources->clock);
    resources->runner = std::make_unique<updrover::SystemToolProcessRunner>(resources->tools);

    UpdateServiceEnvironment service;
    service.profile = deployment::updateProfileDocument();
    service.applicationSupportDirectory = &applicationSupportDirectory;
    service.currentVersionInfo = [messenger] { return updateVersionInfoOf(messenger); };
    service.openUrl = &UrlLauncher::openWithSystem;
    service.makeController = [resources, messenger](QUrl feed, std::shared_ptr<updrover::UpdateRecoveryStore> store,
                                                    updrover::ReleasePublicKeyEntries keys) {
        if (!messenger) {
            throw MissingHandler(updrover::updroverChannelName);
        }
        updrover::UpdroverControllerEnvironment environment;
        environment.platform = updrover::MethodChannelUpdrover::create(*messenger);
        environment.currentVersionInfo = [messenger] { return updateVersionInfoOf(messenger); };
        // Both refer to the network and the tools: they keep the resources alive with them.
        environment.clientServices.transport =
            std::shared_ptr<updrover::UpdateTransport>(resources, resources->transport.get());
        environment.clientServices.tools =
            std::shared_ptr<updrover::ToolProcessRunner>(resources, resources->runner.get());
        // The client's clock lives as long as its transport, which holds the resources.
        environment.clientServices.clock = resources->clock.get();
        environment.clientServices.registry = resources->registry;
        environment.clientServices.allowUngatedDevelopmentRun = deployment::updateTrustGatesWaivedOutsideBundle();
        environment.clock = resources->clock;
        environment.expectedPackageId = QString::fromLatin1(kApplicationBundleIdentifier);
        return updrover::UpdroverController::create(std::move(feed), std::move(store), keys, std::move(environment));
    };

    UpdateRepositoryEnvironment repository;
    repository.applicationSupportDirectory = &applicationSupportDirectory;
    repository.clock = context.clock;
    const std::weak_ptr<SentryService> sentry = context.sentry;
    const std::weak_ptr<ErrorReporter> errors = context.errors;
    repository.tracer = sentry;
    repository.captureHandledError = [sentry, errors](std::exception_ptr error, crash::StackTrace stackTrace) {
        if (const auto service = sentry.lock()) {
            spawn(service->captureHandledError(std::move(error), std::move(stackTrace)), errors,
                  QStringLiteral("UpdateRepository"));
        } else {
            reportHandledError(errors, std::move(error), QStringLiteral("UpdateRepository"));
        }
    };

    auto cubit = std::make_shared<UpdateCubit>(
        std::make_shared<UpdateRepository>(std::make_shared<UpdateService>(std::move(service)), std::move(repository)),
        context.observer);
    spawn(cubit->initializeAndCheckForUpdates(), context.errors, QStringLiteral("UpdateCubit"));
    return cubit;
}

ProviderScope::Entry updateCubitEntry(UpdateFeatureContext context)
{
    const std::weak_ptr<ErrorReporter> errors = context.errors;
    return provide<UpdateCubit>([context](ProviderScope &) { return createUpdateCubit(context); },
                                closeOnRelease<UpdateCubit>(errors));
}

void listenForUpdatePrompts(QWidget *scaffold)
{
    new UpdatePromptListener(scaffold);
}

} // namespace qv

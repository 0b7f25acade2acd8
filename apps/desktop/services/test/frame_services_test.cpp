#include "apps/desktop/services/firebase_service.h"
#include "apps/desktop/services/frame_services.h"
#include "apps/desktop/services/sentry_service.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/graphql_api.h"
#include "packages/cloud_client/cloud_client.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/services/analytics/analytics_client.h"
#include "packages/common/services/cloud/cloud_client_service.h"
#include "packages/common/utils/environment_file.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

using qv::test::runTask;

QCoro::Task<void> configure(CloudClientService &service)
{
    co_await service.initialize();
}

// The local deployment's values load, configure and start the frame services of a main instance.
TEST(FrameServices, TheLocalDeploymentStartsEveryService)
{
    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    QTemporaryDir data;
    FrameServices frame(clock, hooks, {}, data.path());

    EXPECT_THROW(frame.environment().value(QStringLiteral("AUTH0_DOMAIN")), EnvironmentFileError);
    frame.loadEnvironment();
    for (const char *key : {"AUTH0_DOMAIN", "AUTH0_NATIVE_CLIENT_ID", "AUTH0_QUORVANE_API_AUDIENCE",
                            "AUTH0_CONNECTION_NAME", "AUTH0_USE_HTTPS_CALLBACKS"}) {
        EXPECT_TRUE(frame.environment().value(QString::fromLatin1(key))) << key;
    }

    ASSERT_TRUE(frame.graphQL());
    EXPECT_THROW(frame.graphQL()->modelProvider(), cloud::ApiOperationException) << "GraphQL waits for the configuration";
    runTask(configure(frame.cloudClientService()));
    EXPECT_TRUE(frame.cloudClient().isConfigured());
    const auto api = frame.cloudClient().plugin<cloud::ApiPlugin>();
    ASSERT_TRUE(api);
    EXPECT_TRUE(api->options().modelProvider);
    EXPECT_EQ(&frame.graphQL()->modelProvider(), api->options().modelProvider.get());

    runTask(frame.firebase().initialize());
    EXPECT_TRUE(frame.analyticsClient().isInitialized());
    EXPECT_TRUE(hooks.errorHandler()) << "crash collection is in place";

    const AppEnvironment environment = runTask(frame.appEnvironment().resolve());
    EXPECT_TRUE(environment.isVersionKnown()) << environment.clientVersion.toStdString();
}

// Everything the frame writes into a data folder that did not exist is the user's
// alone from the start, whatever the umask.
TEST(FrameServices, EveryFileWrittenInAFreshDataFolderIsPrivate)
{
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("share/quorvane"));
    const mode_t previousMask = ::umask(0);
    {
        FakeClock clock;
        crash::UncaughtErrorHooks hooks;
        FrameServices frame(clock, hooks, {}, data);
        frame.loadEnvironment();
        runTask(frame.firebase().initialize());
        // A crash report kept for later: the collector address does not answer.
        auto sentry = std::make_shared<SentryService>(clock, hooks, QDir(data).filePath(QStringLiteral("crash-reports")),
                                                      QStringLiteral("quorvane@1.0.0+1"));
        runTask(sentry->initialize([]() -> QCoro::Task<void> { co_return; },
                                   SentryRuntimeConfig{QStringLiteral("http://5f2b8c1e9a4d47e3b6c0d8f1a2e3b4c5@127.0.0.1:9/1")}));
        runTask(sentry->captureHandledError(std::make_exception_ptr(Error("Kept for later.")), crash::StackTrace::current()));
    }
    ::umask(previousMask);

    QStringList files;
    QDirIterator walk(home.filePath(QStringLiteral("share")), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 0777, 0700u) << path.toStdString();
        } else {
            EXPECT_EQ(info.st_mode & 0777, 0600u) << path.toStdString();
            files << QDir(data).relativeFilePath(path);
        }
    }
    EXPECT_TRUE(files.contains(QStringLiteral("analytics/instance_id"))) << files.join(u' ').toStdString();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const QString &f) { return f.startsWith(u"crash-reports/"); }))
        << files.join(u' ').toStdString();
}

} // namespace
} // namespace qv

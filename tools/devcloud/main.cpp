// devcloud: the local stand-in back end on a loopback port, for scripts/run
// and for tests that need a separate process.

#include "runtime/core/unix_signals.h"
#include "tools/devcloud/data_folder.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/graphql_stand_in.h"
#include "tools/devcloud/sign_in_stand_in.h"
#include "tools/devcloud/speech_stand_in.h"
#include "tools/devcloud/release_feed.h"
#include "tools/devcloud/release_signer.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

constexpr quint16 kDefaultPort = 47800;
constexpr int kUsageError = 2;

void printUsage(std::FILE *stream)
{
    std::fputs("usage: devcloud [--port N] [--dev-password TEXT]\n"
               "  --port N              loopback port to listen on, 0 to 65535 (0 picks a free one; default 47800)\n"
               "  --dev-password TEXT   password of the dev account dev@quorvane.local (default: devcloud,\n"
               "                        or $DEVCLOUD_DEV_PASSWORD)\n"
               "  $QUORVANE_DEVCLOUD_DATA   the folder that keeps the users' sessions and records across\n"
               "                        restarts (default: quorvane-devcloud/data in the user's data folder)\n"
               "  $DEVCLOUD_RELEASE_BYTES_PER_SECOND   serves the release feed's files at about this rate, as a\n"
               "                        slow link would (default: as fast as the connection takes them)\n",
               stream);
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "devcloud: %s\n", qPrintable(message));
    printUsage(stderr);
    return kUsageError;
}

std::optional<quint16> parsePort(const QString &text)
{
    // Digits only, so "+80", " 80" and "0x50" are refused rather than guessed at.
    const bool digitsOnly = std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (text.isEmpty() || text.size() > 5 || !digitsOnly) {
        return std::nullopt;
    }
    const uint value = text.toUInt();
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<quint16>(value);
}

} // namespace

int main(int argc, char **argv)
{
    if (!qv::catchTerminationSignals()) {
        std::perror("devcloud: cannot catch stop signals");
        return 1;
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devcloud"));

    quint16 port = kDefaultPort;
    QString devPassword = qEnvironmentVariable("DEVCLOUD_DEV_PASSWORD", QStringLiteral("devcloud"));
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--help" || argument == u"-h") {
            printUsage(stdout);
            return 0;
        }
        if (argument == u"--dev-password") {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                return usageError(QStringLiteral("--dev-password needs a value"));
            }
            devPassword = arguments[++i];
            continue;
        }
        QString value;
        if (argument == u"--port") {
            if (i + 1 >= arguments.size()) {
                return usageError(QStringLiteral("--port needs a value"));
            }
            value = arguments[++i];
        } else if (argument.startsWith(u"--port=")) {
            value = argument.mid(7);
        } else {
            return usageError(QStringLiteral("unknown argument \"%1\"").arg(argument));
        }
        const auto parsed = parsePort(value);
        if (!parsed) {
            return usageError(QStringLiteral("invalid port \"%1\": expected a number from 0 to 65535").arg(value));
        }
        port = *parsed;
    }

    qv::devcloud::DevCloudServer server;
    qv::devcloud::TelemetryCollectors telemetry(server);
    qv::devcloud::IdentityStandIn identity(server, devPassword);
    const qv::devcloud::DeploymentIdentityPool deployedPool = qv::devcloud::deploymentIdentityPool();
    qv::devcloud::IdentityPoolStandIn identityPool(server, identity, deployedPool.poolId, deployedPool.region);
    qv::devcloud::GraphQLStandIn graphql(server);
    // GraphQL calls act for the user whose sign-in issued their access token.
    graphql.setOwnerLookup([&identity](const QString &token) { return identity.ownerOfAccessToken(token); });
    qv::devcloud::DictationStandIns dictation(server);
    dictation.setRequestCheck([&identityPool](const qv::devcloud::HttpRequest &request) {
        identityPool.verifySignature(request);
    });
    qv::devcloud::ReleaseFeed releases(server, qv::devcloud::ReleaseFeed::localFolder());
    if (const QString rate = qEnvironmentVariable("DEVCLOUD_RELEASE_BYTES_PER_SECOND"); !rate.isEmpty()) {
        bool number = false;
        const qint64 bytesPerSecond = rate.toLongLong(&number);
        if (!number || bytesPerSecond <= 0) {
            return usageError(QStringLiteral("invalid DEVCLOUD_RELEASE_BYTES_PER_SECOND \"%1\": expected a positive number")
                                  .arg(rate));
        }
        releases.setBytesPerSecond(bytesPerSecond);
    }
    releases.setRequestLog([](const QString &path, const QByteArray &range) {
        std::printf("devcloud: release feed GET %s%s%s\n", qPrintable(path), range.isEmpty() ? "" : " ",
                    range.constData());
        std::fflush(stdout);
    });
    // Without releases of its own the feed offers none, signed like any other index, so
    // the app finds itself up to date instead of failing to check.
    if (!QFileInfo(QDir(releases.folder()).filePath(QStringLiteral("app-archive.json"))).isFile()) {
        try {
            const auto key = qv::devcloud::ReleaseSigningKey::loadOrCreate(qv::devcloud::ReleaseSigningKey::defaultPath());
            releases.setFile(QStringLiteral("app-archive.json"), qv::devcloud::noReleaseIndex(key));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "devcloud: the release feed stays empty: %s\n", error.what());
        }
    }
    if (!server.listen(port)) {
        std::fprintf(stderr, "devcloud: cannot listen on 127.0.0.1:%u: %s\n", unsigned(port),
                     qPrintable(server.errorString()));
        return 1;
    }

    // What a back end keeps across restarts: its users' sessions, the key their tokens are
    // signed with, and their records. Taken once the port is ours, so that a second devcloud
    // that cannot listen leaves them alone.
    const auto data = std::make_shared<qv::devcloud::DataFolder>(qv::devcloud::DataFolder::localFolder());
    try {
        identity.keepIn(data);
        identityPool.keepIn(data);
        graphql.keepIn(data);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "devcloud: cannot keep its data in %s: %s\n", qPrintable(data->path()), error.what());
        return 1;
    }

    if (!qv::quitOnTerminationSignals(app)) {
        std::perror("devcloud: cannot watch for stop signals");
        return 1;
    }

    std::printf("devcloud listening on %s\n", qPrintable(server.baseUrl().toString()));
    std::printf("devcloud keeps its data in %s\n", qPrintable(data->path()));
    std::fflush(stdout);

    const int status = app.exec();
    return status;
}

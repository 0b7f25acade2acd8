#pragma once

#include "packages/updrover/macos/UpdroverKit/foundation_update_transport.h"
#include "packages/updrover/macos/UpdroverKit/mac_artifact_stager.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/macos/UpdroverKit/test/client/fake_install_helper.h"
#include "packages/updrover/macos/UpdroverKit/test/scripted_mac_tool_runner.h"
#include "packages/updrover/macos/UpdroverKit/update_client.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/test/client/signed_release_feed.h"
#include "runtime/async/fake_clock.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/release_feed.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace qv::updroverkit::test {

using namespace std::chrono_literals;
namespace sf = updrover::stagefixture;
using updrover::test::PublishedRelease;
using updrover::test::feedPackageId;
using updrover::test::feedTeam;

inline const QString transactionA = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
inline const QString transactionB = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// The native update client against devcloud's release feed on loopback, through the
// kit's own transport and artifact stager, with the install half's stage loader and a
// scripted install helper. The stager's tools are scripted: ditto unpacks or copies a
// bundle, hdiutil attaches the test's volume, pkgutil expands a package, codesign reports
// the team `signingTeam` names; `duringTool` runs inside every tool call.
class NativeClientFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        ASSERT_TRUE(dir.isValid());
        sf::makeBundle(volume + "/Quorvane.app", feedPackageId);
        tools->script = [this](const ScriptedMacToolRunner::Call &call) { return answer(call); };
        fields = {
            .appArchiveUrl = feed.indexUrl(),
            .expectedPackageId = feedPackageId,
            .currentVersion = "1.4.0",
            .currentBuildNumber = 140,
            .currentUpdaterVersion = "3.2.12",
            .platform = "macos",
            .channel = "stable",
            .installationIdentity = "installation-1",
            .pinnedPublicKeysById = {{feed.keyId, feed.key.publicKey}},
            .minimumOSResolver = [](const QString &, const QString &) { return true; },
            .requestHeadersProvider = [](const QUrl &) { return QMap<QString, QString>(); },
            .downloadTimeout = 30,
            .maximumMetadataBytes = 1 << 20,
            .maximumArchiveEntries = 1000,
            .maximumUncompressedBytes = 1 << 24,
            .maximumSingleEntryBytes = 1 << 24,
        };
    }

    MacToolResult answer(const ScriptedMacToolRunner::Call &call)
    {
        if (duringTool) {
            duringTool(call);
        }
        const QString tool = call.tool.section(u'/', -1);
        const QString first = call.arguments.value(0);
        if (tool == u"ditto" && first == u"-x") {
            unpack(call.arguments.last());
        } else if (tool == u"ditto") {
            sf::makeBundle(call.arguments.at(1), feedPackageId);
        } else if (tool == u"codesign" && first == u"-dv") {
            return {0, ("Identifier=" + feedPackageId + "\nTeamIdentifier=" + signingTeam + "\n").toUtf8()};
        } else if (tool == u"hdiutil" && first == u"attach") {
            return {0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk4s1</string>"
                       "<key>mount-point</key><string>"
                           + volume.toUtf8() + "</string></dict></array></dict></plist>\n"};
        } else if (tool == u"pkgutil" && first == u"--expand-full") {
            sf::writeFile(call.arguments.at(2) + "/Quorvane.pkg/PackageInfo",
                          "<pkg-info identifier=\"com.quorvane.pkg\" version=\"1.5.0\"/>");
        }
        return {};
    }

    std::unique_ptr<UpdateClient> makeClient(std::shared_ptr<RuntimeUpdateTransport> transport = nullptr)
    {
        if (!transport) {
            transport = std::make_shared<FoundationUpdateTransport>(network, clock);
        }
        auto stager = std::make_shared<MacArtifactStager>(tools, &MacVerifiedStage::loadAndVerify);
        return std::make_unique<UpdateClient>(RuntimeConfiguration(fields), std::move(transport), std::move(stager),
                                              UpdateClientInstallHalf::of(helper), clockHandle);
    }

    RuntimeUpdateCheck check(UpdateClient &client) { return qv::test::runTask(client.checkForUpdate(), 30s); }

    QCoro::Task<RuntimeStagedUpdate> startStage(UpdateClient &client, const RuntimeUpdateCheck &result,
                                                RuntimeDownloadProgress progress = {})
    {
        return client.downloadVerifyAndStage(result, QUrl::fromLocalFile(downloads), QUrl::fromLocalFile(stages), feedTeam,
                                             std::move(progress));
    }

    RuntimeStagedUpdate stage(UpdateClient &client, const RuntimeUpdateCheck &result)
    {
        return qv::test::runTask(startStage(client, result), 30s);
    }

    // "ok", or the RuntimeError's description.
    template <typename Call>
    static QString failureOf(Call &&call)
    {
        try {
            call();
            return QStringLiteral("ok");
        } catch (const RuntimeError &error) {
            return error.errorDescription();
        }
    }

    QString stageFailure(UpdateClient &client, const RuntimeUpdateCheck &result)
    {
        return failureOf([&] { stage(client, result); });
    }

    // Each entry as "{stage} {level}: {message}" and " | {error}" when it has one.
    static QStringList logOf(const UpdateClient &client)
    {
        QStringList lines;
        for (const RuntimeDiagnosticEntry &entry : client.diagnostics().entries()) {
            QString line = updrover::shared::enumName(entry.stage()) + u' ' + updrover::shared::enumName(entry.level())
                           + QStringLiteral(": ") + entry.message();
            if (entry.errorDescription()) {
                line += QStringLiteral(" | ") + *entry.errorDescription();
            }
            lines << line;
        }
        return lines;
    }

    QStringList stagesLeft() const
    {
        return QDir(stages).entryList({"updrover_stage_*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }
    QStringList downloadsLeft() const
    {
        return QDir(downloads).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    FakeClock clock;
    std::shared_ptr<const Clock> clockHandle{std::shared_ptr<const Clock>(), &clock};
    devcloud::DevCloudServer server{clock};
    devcloud::ReleaseFeed releaseFeed{server};
    updrover::test::SignedReleaseFeed feed{releaseFeed};
    QNetworkAccessManager network;
    QTemporaryDir dir;
    QString downloads = dir.filePath("downloads");
    QString stages = dir.filePath("stages");
    QString volume = dir.filePath("Volumes/Quorvane");
    RuntimeConfigurationFields fields;
    std::shared_ptr<ScriptedMacToolRunner> tools = std::make_shared<ScriptedMacToolRunner>();
    std::shared_ptr<FakeInstallHelper> helper = std::make_shared<FakeInstallHelper>();

    // The team codesign reports for a staged bundle.
    QString signingTeam = feedTeam;
    std::function<void(const QString &)> unpack = [](const QString &root) {
        sf::makeBundle(root + "/Quorvane.app", feedPackageId);
    };
    std::function<void(const ScriptedMacToolRunner::Call &)> duringTool;
};

} // namespace qv::updroverkit::test

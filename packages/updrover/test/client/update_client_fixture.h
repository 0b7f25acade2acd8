#pragma once

#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/src/core/system_tool_process_runner.h"
#include "packages/updrover/src/core/update_client.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/update_transport.h"
#include "packages/updrover/test/client/signed_release_feed.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"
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

namespace qv::updrover::test {

using namespace std::chrono_literals;
namespace sf = stagefixture;

// The app's update client against devcloud's release feed on loopback, with macOS's
// tools simulated: ditto unpacks or copies a bundle, hdiutil attaches one volume,
// pkgutil expands a package naming "com.quorvane.pkg", and the trust tools vouch for
// whatever `trusted` says, signed by the team `teamOf` names.
class UpdateClientFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        ASSERT_TRUE(dir.isValid());
        // The client's temporary folders go to a folder of this test alone.
        _previousTemporary = qgetenv("TMPDIR");
        qputenv("TMPDIR", sf::makeDirectory(dir.filePath("tmp")).toUtf8());
        sf::makeDirectory(stagingParent);
        sf::makeBundle(runningApp, feedPackageId);
        installTools();
    }

    void TearDown() override { qputenv("TMPDIR", _previousTemporary); }

    void installTools()
    {
        using platform::ToolInvocation;
        using platform::ToolResult;
        platform::installSimulatedTrust(tools, {true, feedTeam});
        tools.setBehaviour(QStringLiteral("/usr/bin/codesign"), [this](const ToolInvocation &run) -> ToolResult {
            const QString subject = run.arguments.value(run.arguments.size() - 1);
            if (!trusted) {
                return {1, {}, (subject + ": a sealed resource is missing or invalid\n").toUtf8()};
            }
            if (run.arguments.value(0) == u"-dv") {
                return {0, {}, ("Executable=" + subject + "\nTeamIdentifier=" + teamOf(subject) + "\n").toUtf8()};
            }
            return {};
        });
        tools.setBehaviour(QStringLiteral("/usr/bin/ditto"), [this](const ToolInvocation &run) -> ToolResult {
            if (run.arguments.value(0) == u"-x") {
                unpack(run.arguments.last());
            } else {
                sf::makeBundle(run.arguments.last(), copiedBundleIdentifier);
            }
            return {};
        });
        tools.setBehaviour(QStringLiteral("/usr/bin/hdiutil"), [](const ToolInvocation &run) -> ToolResult {
            if (run.arguments.value(0) == u"attach") {
                return {0, "/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t/Volumes/Quorvane\n", {}};
            }
            return {};
        });
        tools.setBehaviour(QStringLiteral("/usr/sbin/pkgutil"), [this](const ToolInvocation &run) -> ToolResult {
            if (run.arguments.value(0) == u"--expand-full") {
                sf::writeFile(run.arguments.last() + "/Quorvane.pkg/PackageInfo",
                              "<pkg-info identifier=\"" + expandedPackageId.toUtf8() + "\" version=\"1.5.0\"/>");
                return {};
            }
            return {trusted ? 0 : 1, "Status: signed by a developer certificate\n", {}};
        });
    }

    UpdateClientServices services()
    {
        return {std::make_shared<CompositeUpdateTransport>(network, clock),
                std::make_shared<SystemToolProcessRunner>(tools),
                &clock,
                registry,
                stagingParent,
                runningApp,
                false};
    }

    std::unique_ptr<UpdateClient> makeClient(UpdateClientServices with, const QString &current = QStringLiteral("1.4.0"),
                                             const QString &build = QStringLiteral("140"))
    {
        return std::make_unique<UpdateClient>(feed.indexUrl(), DesktopVersionInfo::fromParts(current, build),
                                              feedPackageId, ReleasePublicKeyEntries{{feed.keyId, feed.key.publicKeyBase64()}},
                                              std::move(with));
    }

    std::unique_ptr<UpdateClient> makeClient() { return makeClient(services()); }

    template <typename T>
    T run(QCoro::Task<T> task)
    {
        return qv::test::runTask(std::move(task), 30s);
    }

    // "ok", or the failure as "{kind}: {message}".
    template <typename Start>
    static QString failureOf(Start &&start)
    {
        try {
            qv::test::runTask(start(), 30s);
            return QStringLiteral("ok");
        } catch (const UpdateFormatError &error) {
            return "format: " + error.message();
        } catch (const UpdateStateError &error) {
            return "state: " + error.message();
        } catch (const UpdateUnsupportedError &error) {
            return "unsupported: " + error.message();
        } catch (const UpdateArgumentError &error) {
            return "argument: " + error.description();
        } catch (const UpdateFileSystemError &error) {
            return "file: " + error.message();
        } catch (const UpdateProcessError &error) {
            return "process: " + error.message();
        } catch (const UpdateError &error) {
            return "update: " + error.message();
        }
    }

    QStringList stagesLeft() const
    {
        return QDir(stagingParent).entryList({"updrover_stage_*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    QStringList temporariesLeft() const
    {
        return QDir(dir.filePath("tmp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    static QStringList namesIn(const QString &folder)
    {
        QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }

    FakeClock clock;
    devcloud::DevCloudServer server{clock};
    devcloud::ReleaseFeed releaseFeed{server};
    SignedReleaseFeed feed{releaseFeed};
    QNetworkAccessManager network;
    QTemporaryDir dir;
    QString stagingParent = dir.filePath("stages");
    QString runningApp = dir.filePath("Applications/Quorvane.app");

    platform::SimulatedSystemTools tools;
    std::shared_ptr<RetainedVerifiedStageRegistry> registry = std::make_shared<RetainedVerifiedStageRegistry>();

public:
    // What the simulated tools do; a case changes them before it runs.
    bool trusted = true;
    std::function<QString(const QString &)> teamOf = [](const QString &) { return feedTeam; };
    std::function<void(const QString &)> unpack = [](const QString &destination) {
        sf::makeBundle(destination + "/Quorvane.app", feedPackageId);
    };
    QString copiedBundleIdentifier = feedPackageId;
    QString expandedPackageId = QStringLiteral("com.quorvane.pkg");

private:
    QByteArray _previousTemporary;
};

} // namespace qv::updrover::test

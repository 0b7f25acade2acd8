// An update on real processes: a stand-in application running from a bundle hands a
// verified stage to the real install helper through "installUpdate" and quits; the helper
// replaces the bundle once the application has gone; the waiting copy starts the new
// executable, which asks for the transaction after the relaunch.

#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"
#include "tools/bundle/application_bundle_assembler.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>

namespace qv::updrover_macos::test {
namespace {

using namespace std::chrono_literals;
namespace sf = updrover::stagefixture;

QList<QJsonObject> reportLines(const QString &path)
{
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            lines << QJsonDocument::fromJson(line).object();
        }
    }
    return lines;
}

std::optional<QJsonObject> step(const QList<QJsonObject> &lines, const QString &name)
{
    for (const QJsonObject &line : lines) {
        if (line.value("step").toString() == name) {
            return line;
        }
    }
    return std::nullopt;
}

TEST(UpdateEndToEnd, StagedUpdateIsInstalledAfterExitAndTheRelaunchedVersionSeesItCompleted)
{
    QTemporaryDir dir;
    const QString applications = dir.path() + "/Applications";
    const QString bundle = applications + "/Quorvane.app";
    const QString report = dir.path() + "/report.jsonl";

    // The stage: a whole new bundle, another copy of the host program, at version 2.1.0,
    // whose signed artifact is that bundle as a ZIP.
    updroverkit::test::InstallStage stage;
    bundle::ApplicationBundleSpec next;
    next.bundlePath = dir.path() + "/next/Quorvane.app";
    next.executable = QStringLiteral(UPDATE_E2E_HOST);
    next.installHelper = QStringLiteral(INSTALL_HELPER_BINARY);
    next.version = QStringLiteral("2.1.0");
    next.buildNumber = QStringLiteral("210");
    next.releaseKeys = stage.trustedKeys();
    bundle::assembleApplicationBundle(next);
    bundle::zipApplicationBundle(next.bundlePath, dir.path() + "/next/Quorvane.zip");
    stage.artifact = sf::readFile(dir.path() + "/next/Quorvane.zip");
    stage.build();
    const QString staged = stage.appPath();
    ASSERT_TRUE(QDir(staged).removeRecursively());
    std::filesystem::copy(next.bundlePath.toStdString(), staged.toStdString(), std::filesystem::copy_options::recursive);
    // The marker is sealed again over the new contents.
    QFile::remove(stage.root + "/.updrover_stage_provenance.json");
    stage.seal();

    // The running version, whose helper trusts the stage's release key.
    bundle::ApplicationBundleSpec current = next;
    current.bundlePath = bundle;
    current.version = QStringLiteral("2.0.0");
    current.buildNumber = QStringLiteral("200");
    bundle::assembleApplicationBundle(current);
    const QByteArray newExecutable = sf::readFile(staged + "/Contents/MacOS/quorvane");

    const QString transaction = updrover::shared::newUuidV4Text();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("UPDROVER_E2E_REPORT", report);
    environment.insert("UPDROVER_E2E_STAGING_PATH", staged);
    environment.insert("UPDROVER_E2E_PACKAGE_ID", "com.quorvane.app");
    environment.insert("UPDROVER_E2E_ARTIFACT_SHA256", stage.artifactSHA256());
    environment.insert("UPDROVER_E2E_PROVENANCE_SHA256", stage.state.markerSHA256);
    environment.insert("UPDROVER_E2E_TRANSACTION", transaction);
    // The helper's journal, which answers the query after the relaunch, stays in this test.
    environment.insert("UPDROVER_INSTALL_HELPER_STATE_DIR", dir.path() + "/helper-state");
    QProcess application;
    application.setProcessEnvironment(environment);
    // Into a file, not this test's output: the helper and the relaunched copy inherit it.
    const QString output = dir.path() + "/output.txt";
    application.setStandardOutputFile(output);
    application.setStandardErrorFile(output);
    application.start(bundle + "/Contents/MacOS/quorvane", {});
    ASSERT_TRUE(application.waitForStarted(10000));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return application.state() == QProcess::NotRunning; }, 60s));
    const QList<QJsonObject> handOff = reportLines(report);
    ASSERT_TRUE(step(handOff, "installUpdate").has_value())
        << sf::readFile(report).toStdString() << sf::readFile(output).toStdString();
    EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(application.exitCode(), 0);

    // The relaunched copy reports once the helper has replaced the bundle.
    ASSERT_TRUE(qv::test::pumpUntil(
        [&] { return step(reportLines(report), "queryInstallTransaction").has_value()
                     || step(reportLines(report), "queryInstallTransaction failed").has_value(); },
        90s))
        << sf::readFile(report).toStdString();
    const QList<QJsonObject> lines = reportLines(report);
    const std::optional<QJsonObject> version = step(lines, "getCurrentVersionInfo");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->value("value").toObject().value("version").toString(), "2.1.0");
    EXPECT_NE(version->value("pid"), handOff.first().value("pid"));
    const std::optional<QJsonObject> executable = step(lines, "getExecutablePath");
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(executable->value("value").toString(), bundle + "/Contents/MacOS/quorvane");
    EXPECT_EQ(sf::readFile(bundle + "/Contents/MacOS/quorvane"), newExecutable);
    const std::optional<QJsonObject> status = step(lines, "queryInstallTransaction");
    ASSERT_TRUE(status.has_value()) << sf::readFile(report).toStdString();
    const QJsonObject value = status->value("value").toObject();
    EXPECT_EQ(value.value("transactionId").toString(), transaction);
    EXPECT_EQ(value.value("state").toString(), "completed");
    EXPECT_EQ(value.value("resultCode").toString(), "succeeded");
}

} // namespace
} // namespace qv::updrover_macos::test

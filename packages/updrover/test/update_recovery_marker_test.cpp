#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/core/update_recovery_marker.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace qv::updrover {
namespace {

using test::runTask;

const QString kTransaction = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kDigest = QString(64, u'a');

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// "ok", or the failure as "{kind}: {text}".
QString outcome(const std::function<void()> &action)
{
    try {
        action();
    } catch (const UpdateFormatError &error) {
        return "format: " + error.message();
    } catch (const UpdateArgumentError &error) {
        return "argument: " + error.description();
    } catch (const UpdateStateError &error) {
        return "state: " + error.message();
    } catch (const UpdateFileSystemError &error) {
        return "fs: " + error.message();
    }
    return QStringLiteral("ok");
}

UpdateInstallRecoveryMarker marker(DateTime createdAt = DateTime::parse(u"2026-03-04T05:06:07.123456Z"))
{
    return UpdateInstallRecoveryMarker::pendingV3(QStringLiteral("1.4.0+57"), createdAt,
                                                  QStringLiteral("Install handoff pending.\nline \"two\""),
                                                  QStringLiteral(" com.quorvane.app "), kDigest,
                                                  QStringLiteral("/tmp/updrover_stage_x/Quorvane.app"), kTransaction, 150,
                                                  QStringLiteral("1.5.0"));
}

class RecoveryMarkerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("updates/pending-install-stable.json");
};

TEST_F(RecoveryMarkerTest, WritesTheTwelveKeysInOrderCompactWithOneLineFeed)
{
    const QByteArray expected =
        R"({"createdAt":"2026-03-04T05:06:07.123456Z","packageVersion":"3.2.12","platform":"macos","channel":"stable",)"
        R"("appVersion":"1.4.0+57","updateVersion":"1.5.0","updateBuildNumber":150,"expectedPackageId":"com.quorvane.app",)"
        R"("stagingPath":"/tmp/updrover_stage_x/Quorvane.app","stageProvenanceSha256":")"
        + kDigest.toUtf8()
        + R"(","diagnosticsText":"Install handoff pending.\nline \"two\"","transactionId":")" + kTransaction.toUtf8()
        + "\"}\n";
    EXPECT_EQ(marker().toFileText(), expected);

    // Microseconds only when they are not zero; absent values as null.
    UpdateInstallRecoveryMarker plain = marker(DateTime::parse(u"2026-03-04T06:06:07.120+01:00"));
    plain.appVersion.reset();
    plain.updateBuildNumber.reset();
    const QByteArray text = plain.toFileText();
    EXPECT_TRUE(text.startsWith(R"({"createdAt":"2026-03-04T05:06:07.120Z",)")) << text.toStdString();
    EXPECT_TRUE(text.contains(R"("appVersion":null,)"));
    EXPECT_TRUE(text.contains(R"("updateBuildNumber":null,)"));
    EXPECT_TRUE(text.endsWith("\"}\n") && !text.endsWith("\n\n"));
}

TEST_F(RecoveryMarkerTest, ReadsBackExactlyWhatWasWritten)
{
    JsonFileUpdateRecoveryStore store(path);
    const UpdateInstallRecoveryMarker written = marker();
    runTask(store.writePendingInstall(written));
    const auto read = runTask(store.readPendingInstall("stable"));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->sameAs(written));
    EXPECT_EQ(read->appVersion, "1.4.0+57");
    EXPECT_EQ(read->createdAt.nanosecond(), 123456000);
    EXPECT_EQ(outcome([&] { persistedInstallTransactionFromExactReadback(read, written); }), "ok");
    EXPECT_EQ(QDir(dir.filePath("updates")).entryList(QDir::Files), QStringList({"pending-install-stable.json"}));

    UpdateInstallRecoveryMarker other = written;
    other.diagnosticsText = QStringLiteral("changed");
    EXPECT_EQ(outcome([&] { persistedInstallTransactionFromExactReadback(read, other); }),
              "state: Recovery marker readback did not match the write.");
    EXPECT_EQ(outcome([&] { persistedInstallTransactionFromExactReadback(std::nullopt, written); }),
              "state: Recovery marker readback did not match the write.");
}

// The clock gives nanoseconds, the file keeps microseconds: a marker made at any instant
// still reads back as the one written.
TEST_F(RecoveryMarkerTest, AMarkerMadeAtAClockInstantReadsBackAsWritten)
{
    JsonFileUpdateRecoveryStore store(path);
    for (const char16_t *instant : {u"2026-03-04T05:06:07.123456789Z", u"2026-03-04T05:06:07.999999999Z"}) {
        const UpdateInstallRecoveryMarker written = marker(DateTime::parse(instant));
        runTask(store.writePendingInstall(written));
        const auto read = runTask(store.readPendingInstall("stable"));
        EXPECT_EQ(outcome([&] { persistedInstallTransactionFromExactReadback(read, written); }), "ok")
            << QString::fromUtf16(instant).toStdString();
    }
}

TEST_F(RecoveryMarkerTest, PendingMarkerArgumentsAreChecked)
{
    const auto build = [](QString transaction, QString package, QString digest, QString staging, QString version) {
        return [=] {
            UpdateInstallRecoveryMarker::pendingV3(std::nullopt, DateTime::parse(u"2026-01-01T00:00:00Z"), std::nullopt,
                                                   package, digest, staging, transaction, std::nullopt, version);
        };
    };
    const QString pkg = QStringLiteral("com.quorvane.app");
    const QString stage = QStringLiteral("/s/updrover_stage_a");
    EXPECT_EQ(outcome(build("0F8FAD5B-D9CB-469F-A165-70867728950E", pkg, kDigest, stage, "1.5.0")),
              "argument: Invalid argument (transactionId): must be a lowercase UUID");
    EXPECT_EQ(outcome(build(kTransaction, " ", kDigest, stage, "1.5.0")), "argument: Invalid argument (expectedPackageId): must not be blank");
    EXPECT_EQ(outcome(build(kTransaction, pkg, kDigest, stage, "")), "argument: Invalid argument (updateVersion): must not be blank");
    EXPECT_EQ(outcome(build(kTransaction, pkg, kDigest, "\t", "1.5.0")), "argument: Invalid argument (stagingPath): must not be blank");
    EXPECT_EQ(outcome(build(kTransaction, pkg, kDigest.toUpper(), stage, "1.5.0")),
              "argument: Invalid argument (stageProvenanceSha256): must be lowercase 64-hex SHA-256");
    EXPECT_EQ(outcome(build(kTransaction, pkg, kDigest, stage, "1.5.0")), "ok");
}

struct ReadCase {
    const char *name;
    QByteArray text;
    // "none", "marker", or the failure.
    QString outcome;
};

TEST_F(RecoveryMarkerTest, ReadRules)
{
    const QByteArray base = R"("createdAt":"2026-01-01T10:00:00+02:00","packageVersion":"3.2.12","platform":"macos")";
    const ReadCase cases[] = {
        {"the least a marker holds", "{" + base + R"(,"channel":"stable"})", "marker"},
        {"unknown keys are ignored", "{" + base + R"(,"channel":"stable","extra":[1]})", "marker"},
        {"another channel", "{" + base + R"(,"channel":"beta"})", "none"},
        {"not an object", "[1]", "format: The update recovery marker must be a JSON object."},
        {"not JSON", "{", "format: The update recovery marker must be a JSON object."},
        {"empty channel", "{" + base + R"(,"channel":""})", "format: The update recovery marker is missing channel."},
        {"missing platform", R"({"createdAt":"2026-01-01T10:00:00Z","packageVersion":"3.2.12","channel":"stable"})",
         "format: The update recovery marker is missing platform."},
        {"createdAt no date", R"({"createdAt":"soon","packageVersion":"3.2.12","platform":"macos","channel":"stable"})",
         "format: The update recovery marker createdAt is not a date-time."},
        {"optional text of another type", "{" + base + R"(,"channel":"stable","stagingPath":7})",
         "format: The update recovery marker stagingPath must be a string or null."},
        {"build number as text", "{" + base + R"(,"channel":"stable","updateBuildNumber":"150"})",
         "format: The update recovery marker updateBuildNumber must be an integer or null."},
        {"build number as fraction", "{" + base + R"(,"channel":"stable","updateBuildNumber":1.5})",
         "format: The update recovery marker updateBuildNumber must be an integer or null."},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, c.text);
        JsonFileUpdateRecoveryStore store(path);
        std::optional<UpdateInstallRecoveryMarker> read;
        const QString result = outcome([&] { read = runTask(store.readPendingInstall("stable")); });
        EXPECT_EQ(result == u"ok" ? (read ? QStringLiteral("marker") : QStringLiteral("none")) : result, c.outcome);
        if (read) {
            EXPECT_EQ(read->createdAt.toString(), "2026-01-01T08:00:00.000000000Z");
        }
        // Clearing reads first: it fails the same way, and removes only a marker of the channel.
        const QString cleared = outcome([&] { runTask(store.clearPendingInstall("stable")); });
        EXPECT_EQ(cleared, result);
        EXPECT_EQ(QFile::exists(path), c.outcome != u"marker");
    }
}

TEST_F(RecoveryMarkerTest, AFailedRenameKeepsThePreviousMarker)
{
    // The new marker's rename into place fails: the previous one is put back.
    int renames = 0;
    JsonFileUpdateRecoveryStore failing(path, [&](const QString &from, const QString &to) {
        ++renames;
        if (from.contains(".pending-")) {
            return false;
        }
        return QFile::rename(from, to);
    });
    JsonFileUpdateRecoveryStore plain(path);
    runTask(plain.writePendingInstall(marker()));
    const QByteArray before = readAll(path);

    UpdateInstallRecoveryMarker next = marker();
    next.transactionId = QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    EXPECT_EQ(outcome([&] { runTask(failing.writePendingInstall(next)); }),
              "fs: Cannot put the update recovery marker in place.");
    EXPECT_EQ(renames, 3); // away to the backup, the failed one, back from the backup
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(QDir(dir.filePath("updates")).entryList(QDir::Files), QStringList({"pending-install-stable.json"}));

    // The previous one cannot even be moved aside: nothing changes either.
    JsonFileUpdateRecoveryStore stuck(path, [](const QString &, const QString &) { return false; });
    EXPECT_EQ(outcome([&] { runTask(stuck.writePendingInstall(next)); }),
              "fs: Cannot keep the previous update recovery marker.");
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(QDir(dir.filePath("updates")).entryList(QDir::Files), QStringList({"pending-install-stable.json"}));

    // A write that works replaces it and leaves no backup or pending file.
    runTask(plain.writePendingInstall(next));
    EXPECT_EQ(runTask(plain.readPendingInstall("stable"))->transactionId, next.transactionId);
    EXPECT_EQ(QDir(dir.filePath("updates")).entryList(QDir::Files), QStringList({"pending-install-stable.json"}));
}

} // namespace
} // namespace qv::updrover

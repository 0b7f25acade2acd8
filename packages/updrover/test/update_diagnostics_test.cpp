#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/update_diagnostics.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/fake_clock.h"

#include <gtest/gtest.h>

namespace qv::updrover {
namespace {

using namespace std::chrono_literals;

template <typename E>
std::exception_ptr failure(E error)
{
    return std::make_exception_ptr(std::move(error));
}

class UpdateDiagnosticsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    UpdateDiagnosticsRecorder recorder{clock};
};

TEST_F(UpdateDiagnosticsTest, RendersTheProblemReportByteForByte)
{
    clock->advance(1500us);
    recorder.record(UpdateDiagnosticLevel::info, "Checking https://feed.test/app-archive.json?token=abc&page=1",
                    UpdateDiagnosticStage::check);
    clock->advance(2s);
    recorder.record(UpdateDiagnosticLevel::warning, "Retrying with Authorization: Bearer xyz, attempt 2",
                    UpdateDiagnosticStage::install);
    clock->advance(250ms);
    recorder.record(UpdateDiagnosticLevel::error, "Artifact verification failed.", UpdateDiagnosticStage::verify,
                    failure(UpdateFileSystemError("Artifact SHA-256 mismatch: expected a, got b", "/tmp/x.zip")));
    clock->advance(1s);

    const UpdateProblemReport report = recorder.buildReport(
        failure(UpdateStateError("release.json signature verification failed.")),
        {.appVersion = "1.4.0", .stagingPath = "", .updateVersion = "1.5.0 password=swordfish"});

    EXPECT_EQ(report.toPlainText(),
              "Update Problem Report\n"
              "Generated: 2024-01-01T00:00:03.251500Z\n"
              "Package version: 3.2.12\n"
              "Platform: macos\n"
              "Channel: stable\n"
              "App version: 1.4.0\n"
              "Update version: 1.5.0 password=<redacted>\n"
              "Failure: release.json signature verification failed.\n"
              "\n"
              "Diagnostics:\n"
              "[2024-01-01T00:00:00.001500Z] INFO check: Checking https://feed.test/app-archive.json?token=<redacted>&page=1\n"
              "[2024-01-01T00:00:02.001500Z] WARNING install: Retrying with Authorization: <redacted>, attempt 2\n"
              "[2024-01-01T00:00:02.251500Z] ERROR verify: Artifact verification failed.\n"
              "  Error: Artifact SHA-256 mismatch: expected a, got b (path: /tmp/x.zip)");
}

TEST_F(UpdateDiagnosticsTest, KeepsTheLastEightyAndReportsTheOmittedCount)
{
    for (int i = 1; i <= 85; ++i) {
        recorder.record(UpdateDiagnosticLevel::info, QStringLiteral("step %1").arg(i), UpdateDiagnosticStage::download);
    }
    EXPECT_EQ(recorder.entries().size(), 80);
    EXPECT_EQ(recorder.entries().front().message, "step 6");
    EXPECT_EQ(recorder.droppedCount(), 5);

    const UpdateProblemReport report = recorder.buildReport(nullptr);
    EXPECT_EQ(report.droppedEntries, 5);
    const QString text = report.toPlainText();
    EXPECT_TRUE(text.contains("\nFailure: Unknown error\n\nDiagnostics:\nEntries omitted: 5 older entries\n[")) << text.toStdString();
    EXPECT_FALSE(text.contains("App version")) << text.toStdString();
    EXPECT_FALSE(text.contains("Staging path")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("INFO download: step 85")) << text.toStdString();

    // A report is a snapshot.
    recorder.record(UpdateDiagnosticLevel::info, "later", UpdateDiagnosticStage::cleanup);
    EXPECT_EQ(report.entries.back().message, "step 85");

    recorder.clear();
    EXPECT_TRUE(recorder.entries().isEmpty());
    EXPECT_EQ(recorder.droppedCount(), 0);
    EXPECT_FALSE(recorder.buildReport(nullptr).toPlainText().contains("Entries omitted"));
}

TEST_F(UpdateDiagnosticsTest, ReportTextLosesTrailingWhiteSpace)
{
    recorder.record(UpdateDiagnosticLevel::info, "message with trailing blanks  \n", UpdateDiagnosticStage::stage);
    EXPECT_TRUE(recorder.buildReport(nullptr).toPlainText().endsWith("INFO stage: message with trailing blanks"));
}

TEST(UpdateDiagnosticNames, TextFormsNameTheTypeAndTheMember)
{
    EXPECT_EQ(shared::enumTextForm(UpdateDiagnosticLevel::warning), "UpdateDiagnosticLevel.warning");
    EXPECT_EQ(shared::enumTextForm(UpdateDiagnosticStage::cleanup), "UpdateDiagnosticStage.cleanup");
    EXPECT_EQ(shared::allEnumCases<UpdateDiagnosticStage>().size(), 8u);
}

TEST(UpdateErrorText, DescriptionsNameWhatTheErrorCarries)
{
    const struct {
        std::exception_ptr error;
        QString text;
    } cases[] = {
        {failure(UpdateFormatError("Release index must include schemaVersion 3.")),
         "Release index must include schemaVersion 3."},
        {failure(UpdateArgumentError("expectedPackageId", "must not be blank")),
         "Invalid argument (expectedPackageId): must not be blank"},
        {failure(UpdateFileSystemError("Update file not found", "/srv/%1 feed")), "Update file not found (path: /srv/%1 feed)"},
        {failure(UpdateHttpError("Failed to download x: HTTP 404", QUrl("https://feed.test/a%20b"))),
         "Failed to download x: HTTP 404 (url: https://feed.test/a%20b)"},
        {failure(UpdateProcessError("Tool failed", "/usr/bin/hdiutil", {"attach", "-plist"})),
         "Tool failed (command: /usr/bin/hdiutil attach -plist)"},
        {failure(UpdateDownloadSizeLimitException(QUrl("https://feed.test/a%20b%251.zip"), 10, 11)),
         "Update download from https://feed.test/a%20b%251.zip exceeds the 10-byte limit (11 bytes)."},
        {failure(std::runtime_error("plain")), "plain"},
        {failure(42), "Unknown error"},
        {nullptr, "Unknown error"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(describeUpdateError(c.error), c.text);
    }
}

} // namespace
} // namespace qv::updrover

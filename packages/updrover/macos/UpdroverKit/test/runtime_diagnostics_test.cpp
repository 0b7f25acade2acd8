#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/runtime_diagnostics.h"
#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

using updrover::shared::allEnumCases;
using updrover::shared::enumFromName;
using updrover::shared::enumName;

RuntimeDiagnosticEntry entry(int n)
{
    return {QStringLiteral("t%1").arg(n), RuntimeDiagnosticStage::download, RuntimeDiagnosticLevel::info,
            QStringLiteral("step %1").arg(n), std::nullopt};
}

TEST(RuntimeDiagnosticsRecorder, KeepsTheNewestWithinItsLimitAndCountsTheOmitted)
{
    RuntimeDiagnosticsRecorder recorder;
    for (int n = 1; n <= 85; ++n) {
        recorder.record(entry(n));
    }
    ASSERT_EQ(recorder.entries().size(), 80);
    EXPECT_EQ(recorder.entries().front(), entry(6));
    EXPECT_EQ(recorder.entries().back(), entry(85));
    EXPECT_EQ(recorder.omittedEntryCount(), 5);

    // A copy is a value of its own.
    const RuntimeDiagnosticsRecorder copy = recorder;
    recorder.clear();
    EXPECT_TRUE(recorder.entries().isEmpty());
    EXPECT_EQ(recorder.omittedEntryCount(), 0);
    EXPECT_TRUE(recorder.redactedLogLines().isEmpty());
    EXPECT_EQ(copy.entries().size(), 80);

    RuntimeDiagnosticsRecorder single(0);
    single.record(entry(1));
    single.record(entry(2));
    single.record(entry(3));
    EXPECT_EQ(single.limit(), 1);
    EXPECT_EQ(single.entries(), QList<RuntimeDiagnosticEntry>{entry(3)});
    EXPECT_EQ(single.omittedEntryCount(), 2);
}

TEST(RuntimeDiagnosticEntry, RedactedLogLines)
{
    const QString time = QStringLiteral("2024-05-01T10:00:00.000Z");
    const struct {
        const char *name;
        RuntimeDiagnosticEntry entry;
        QString line;
    } cases[] = {
        {"plain warning", {time, RuntimeDiagnosticStage::install, RuntimeDiagnosticLevel::warning, "Preparing install.", {}},
         time + " warning install: Preparing install."},
        {"error description on the same line",
         {time, RuntimeDiagnosticStage::verify, RuntimeDiagnosticLevel::error, "Verification failed.",
          "downloadFailure: key=abc"},
         time + " error verify: Verification failed. Error: downloadFailure: key=<redacted>"},
        // An outcome name holding a listed word reads as an assignment: its first word goes.
        {"outcome name holding a listed word",
         {time, RuntimeDiagnosticStage::verify, RuntimeDiagnosticLevel::error, "Refused.",
          "signatureFailure: Release signature is invalid."},
         time + " error verify: Refused. Error: signatureFailure: <redacted> signature is invalid."},
        {"header then comma",
         {time, RuntimeDiagnosticStage::download, RuntimeDiagnosticLevel::info,
          "Request Authorization: Bearer abc, Accept: */*", {}},
         time + " info download: Request Authorization: <redacted>, Accept: */*"},
        {"header then assignment",
         {time, RuntimeDiagnosticStage::download, RuntimeDiagnosticLevel::info,
          "Authorization: Bearer abc session_token=xyz", {}},
         time + " info download: Authorization: <redacted> session_token=<redacted>"},
        {"query token",
         {time, RuntimeDiagnosticStage::check, RuntimeDiagnosticLevel::info,
          "GET https://feed.test/app-archive.json?access_token=abc&channel=stable", {}},
         time + " info check: GET https://feed.test/app-archive.json?access_token=<redacted>&channel=stable"},
        {"upper-case name",
         {time, RuntimeDiagnosticStage::policy, RuntimeDiagnosticLevel::info, "PASSWORD=x", {}},
         time + " info policy: PASSWORD=<redacted>"},
        {"line breaks kept",
         {time, RuntimeDiagnosticStage::stage, RuntimeDiagnosticLevel::info, "one\ntwo", "a\nb"},
         time + " info stage: one\ntwo Error: a\nb"},
        {"timestamp never redacted",
         {"token=abc", RuntimeDiagnosticStage::cleanup, RuntimeDiagnosticLevel::info, "done", {}},
         "token=abc info cleanup: done"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.entry.redactedLogLine(), c.line) << c.name;
    }
}

TEST(RuntimeDiagnosticEnumerations, RawValuesInDeclarationOrder)
{
    QStringList stages;
    for (const auto stage : allEnumCases<RuntimeDiagnosticStage>()) {
        stages.append(enumName(stage));
    }
    EXPECT_EQ(stages.join(u','), "check,descriptor,policy,download,verify,stage,install,cleanup");
    EXPECT_EQ(enumFromName<RuntimeDiagnosticLevel>(u"warning"), RuntimeDiagnosticLevel::warning);
    EXPECT_EQ(enumFromName<RuntimeDiagnosticLevel>(u"Warning"), std::nullopt);
}

TEST(HandoffTextRules, DigestsAndReadyTokensAreAsciiOnly)
{
    const QString digest(64, u'a');
    const QString token(43, u'A');
    const struct {
        const char *name;
        QString text;
        bool digestValid;
        bool tokenValid;
    } cases[] = {
        {"64 lower-case hex", digest, true, true},
        {"digest with a capital", QString(digest).replace(0, 1, u'A'), false, true},
        {"digest with an Arabic-Indic digit", QString(digest).replace(0, 1, QChar(0x0663)), false, false},
        {"digest with a superscript two", QString(digest).replace(0, 1, QChar(0x00B2)), false, false},
        {"43 token characters", token, false, true},
        {"42 token characters", token.left(42), false, false},
        {"128 token characters", QString(128, u'_'), false, true},
        {"129 token characters", QString(129, u'-'), false, false},
        {"token with a slash", token.left(42) + u'/', false, false},
        {"token with an accented letter", token.left(42) + QChar(0x00E9), false, false},
        {"token with a Devanagari digit", token.left(42) + QChar(0x0967), false, false},
        {"token with a space", token + u' ', false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isValidDigest(c.text), c.digestValid) << c.name;
        EXPECT_EQ(isValidReadyToken(c.text), c.tokenValid) << c.name;
    }
}

} // namespace
} // namespace qv::updroverkit

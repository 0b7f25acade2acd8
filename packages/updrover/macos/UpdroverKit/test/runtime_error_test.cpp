#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

using updrover::shared::allEnumCases;
using updrover::shared::enumFromName;
using updrover::shared::enumName;

TEST(RuntimeOutcome, TextFormsAreTheCaseNamesInDeclarationOrder)
{
    QStringList names;
    for (const auto outcome : allEnumCases<RuntimeOutcome>()) {
        names.append(enumName(outcome));
        EXPECT_EQ(enumFromName<RuntimeOutcome>(enumName(outcome)), outcome);
    }
    EXPECT_EQ(names.join(u','),
              "noUpdate,updateAvailable,freshInstallRequired,unsupportedMinimumUpdater,unsupportedMinimumOS,"
              "rolloutIneligible,unsupportedArtifactKind,invalidDescriptor,signatureFailure,packageIdentityMismatch,"
              "downloadFailure,artifactIntegrityFailure,unsafeArchive,stagingFailure,installHandoffFailure");
}

TEST(RuntimeEnumerations, ConstructionFromTextIsExact)
{
    EXPECT_EQ(enumFromName<RuntimeOutcome>(u"downloadFailure"), RuntimeOutcome::downloadFailure);
    EXPECT_EQ(enumFromName<RuntimeOutcome>(u"DownloadFailure"), std::nullopt);
    EXPECT_EQ(enumFromName<RuntimeOutcome>(u" downloadFailure"), std::nullopt);
    EXPECT_EQ(enumFromName<RuntimeDiagnosticCode>(u"PrivilegedHelperApprovalRequired"),
              RuntimeDiagnosticCode::privilegedHelperApprovalRequired);
    EXPECT_EQ(enumFromName<RuntimeDiagnosticCode>(u"privilegedHelperApprovalRequired"), std::nullopt);
    EXPECT_EQ(enumName(RuntimeRemediationAction::openMacOSBackgroundItemsSettings), "openMacOSBackgroundItemsSettings");
    EXPECT_EQ(enumFromName<RuntimeRemediationAction>(u"openMacOSBackgroundItemsSettings"),
              RuntimeRemediationAction::openMacOSBackgroundItemsSettings);
    EXPECT_EQ(allEnumCases<RuntimeDiagnosticCode>().size(), 1u);
}

TEST(RuntimeError, DescriptionOutcomeAndDiagnosticPerCase)
{
    const RuntimeDiagnostic approval(RuntimeDiagnosticCode::privilegedHelperApprovalRequired,
                                     "Administrator approval is required before the privileged macOS updater helper can run.",
                                     {RuntimeRemediationAction::openMacOSBackgroundItemsSettings});
    const struct {
        const char *name;
        RuntimeError error;
        RuntimeError::Kind kind;
        QString description;
        std::optional<RuntimeOutcome> outcome;
        std::optional<RuntimeDiagnostic> diagnostic;
    } cases[] = {
        {"configuration", RuntimeError::invalidConfiguration("Runtime safety limits must be greater than zero."),
         RuntimeError::Kind::invalidConfiguration, "Runtime safety limits must be greater than zero.", std::nullopt,
         std::nullopt},
        {"outcome", RuntimeError::outcome(RuntimeOutcome::downloadFailure, "Update redirect limit exceeded."),
         RuntimeError::Kind::outcome, "downloadFailure: Update redirect limit exceeded.", RuntimeOutcome::downloadFailure,
         std::nullopt},
        {"diagnostic", RuntimeError::diagnostic(RuntimeOutcome::installHandoffFailure, approval),
         RuntimeError::Kind::diagnostic,
         "installHandoffFailure: Administrator approval is required before the privileged macOS updater helper can run.",
         RuntimeOutcome::installHandoffFailure, approval},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.name;
        EXPECT_EQ(c.error.errorDescription(), c.description) << c.name;
        EXPECT_EQ(std::string(c.error.what()), c.description.toStdString()) << c.name;
        EXPECT_EQ(c.error.runtimeOutcome(), c.outcome) << c.name;
        EXPECT_EQ(c.error.failureDiagnostic(), c.diagnostic) << c.name;
    }
}

TEST(RuntimeError, EqualWhenTheCaseAndPayloadAreEqual)
{
    const auto outcome = RuntimeError::outcome(RuntimeOutcome::downloadFailure, "m");
    EXPECT_EQ(outcome, RuntimeError::outcome(RuntimeOutcome::downloadFailure, "m"));
    EXPECT_NE(outcome, RuntimeError::outcome(RuntimeOutcome::stagingFailure, "m"));
    EXPECT_NE(outcome, RuntimeError::outcome(RuntimeOutcome::downloadFailure, "n"));
    // Same text, different case.
    EXPECT_NE(RuntimeError::invalidConfiguration("downloadFailure: m"), outcome);

    const RuntimeDiagnostic withAction(RuntimeDiagnosticCode::privilegedHelperApprovalRequired, "m",
                                       {RuntimeRemediationAction::openMacOSBackgroundItemsSettings});
    const RuntimeDiagnostic withoutAction(RuntimeDiagnosticCode::privilegedHelperApprovalRequired, "m", {});
    EXPECT_NE(withAction, withoutAction);
    EXPECT_NE(RuntimeError::diagnostic(RuntimeOutcome::installHandoffFailure, withAction),
              RuntimeError::diagnostic(RuntimeOutcome::installHandoffFailure, withoutAction));
    EXPECT_NE(RuntimeError::diagnostic(RuntimeOutcome::installHandoffFailure, withoutAction),
              RuntimeError::outcome(RuntimeOutcome::installHandoffFailure, "m"));
}

} // namespace
} // namespace qv::updroverkit

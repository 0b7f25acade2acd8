#include "packages/updrover/macos/UpdroverKit/runtime_configuration.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qv::updroverkit {
namespace {

RuntimeConfigurationFields validFields()
{
    return {
        .appArchiveUrl = QUrl("https://feed.test/app-archive.json"),
        .expectedPackageId = "ch.quorvane.desktop",
        .currentVersion = "1.4.0",
        .currentBuildNumber = 140,
        .currentUpdaterVersion = "3.2.12",
        .platform = "macos",
        .channel = "stable",
        .installationIdentity = "installation-1",
        .pinnedPublicKeysById = {{"release-2024", QByteArray(32, '\x01')}},
        .minimumOSResolver = [](const QString &, const QString &) { return true; },
        .requestHeadersProvider = [](const QUrl &) { return QMap<QString, QString>(); },
        .downloadTimeout = 30,
        .maximumMetadataBytes = 1 << 20,
        .maximumArchiveEntries = 10000,
        .maximumUncompressedBytes = qint64(1) << 32,
        .maximumSingleEntryBytes = qint64(1) << 31,
    };
}

// The message of the configuration error, or "valid".
QString validation(const std::function<void(RuntimeConfigurationFields &)> &change)
{
    RuntimeConfigurationFields fields = validFields();
    change(fields);
    try {
        RuntimeConfiguration configuration(std::move(fields));
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.kind(), RuntimeError::Kind::invalidConfiguration);
        return error.errorDescription();
    }
    return QStringLiteral("valid");
}

TEST(RuntimeConfiguration, ValidatesInFieldOrderWithOneMessagePerRule)
{
    using F = RuntimeConfigurationFields;
    const struct {
        const char *name;
        std::function<void(F &)> change;
        QString outcome;
    } cases[] = {
        {"all valid", [](F &) {}, "valid"},
        {"bare path before anything else",
         [](F &f) {
             f = F{};
             f.appArchiveUrl = QUrl("/srv/feed/app-archive.json");
         },
         "appArchiveUrl must be absolute."},
        {"empty package id", [](F &f) { f.expectedPackageId = ""; }, "expectedPackageId must not be empty."},
        {"blank current version", [](F &f) { f.currentVersion = " \t"; }, "currentVersion must not be empty."},
        {"blank updater version", [](F &f) { f.currentUpdaterVersion = "\n"; }, "currentUpdaterVersion must not be empty."},
        {"empty platform", [](F &f) { f.platform = ""; }, "platform must not be empty."},
        {"channel of blanks and a line break", [](F &f) { f.channel = "  \n"; }, "channel must not be empty."},
        {"first empty text wins over a negative build",
         [](F &f) {
             f.expectedPackageId = "";
             f.currentBuildNumber = -1;
         },
         "expectedPackageId must not be empty."},
        {"build number 0", [](F &f) { f.currentBuildNumber = 0; }, "valid"},
        {"no build number", [](F &f) { f.currentBuildNumber.reset(); }, "valid"},
        {"build number -1", [](F &f) { f.currentBuildNumber = -1; }, "currentBuildNumber must not be negative."},
        {"no pinned key", [](F &f) { f.pinnedPublicKeysById.clear(); }, "At least one pinned public key is required."},
        {"31-byte key", [](F &f) { f.pinnedPublicKeysById = {{"k", QByteArray(31, 'a')}}; },
         "Pinned Ed25519 keys require a non-empty ID and 32 bytes."},
        {"33-byte key", [](F &f) { f.pinnedPublicKeysById = {{"k", QByteArray(33, 'a')}}; },
         "Pinned Ed25519 keys require a non-empty ID and 32 bytes."},
        {"blank key id", [](F &f) { f.pinnedPublicKeysById.insert(" ", QByteArray(32, 'a')); },
         "Pinned Ed25519 keys require a non-empty ID and 32 bytes."},
        {"timeout 0", [](F &f) { f.downloadTimeout = 0; }, "downloadTimeout must be greater than zero."},
        {"negative timeout", [](F &f) { f.downloadTimeout = -5; }, "downloadTimeout must be greater than zero."},
        {"timeout not a number", [](F &f) { f.downloadTimeout = std::nan(""); },
         "downloadTimeout must be greater than zero."},
        {"timeout 0.001", [](F &f) { f.downloadTimeout = 0.001; }, "valid"},
        {"metadata limit 0", [](F &f) { f.maximumMetadataBytes = 0; }, "Runtime safety limits must be greater than zero."},
        {"entry limit 0", [](F &f) { f.maximumArchiveEntries = 0; }, "Runtime safety limits must be greater than zero."},
        {"uncompressed limit 0", [](F &f) { f.maximumUncompressedBytes = 0; },
         "Runtime safety limits must be greater than zero."},
        {"single entry limit -1", [](F &f) { f.maximumSingleEntryBytes = -1; },
         "Runtime safety limits must be greater than zero."},
        {"all limits 1",
         [](F &f) {
             f.maximumMetadataBytes = f.maximumArchiveEntries = f.maximumUncompressedBytes = f.maximumSingleEntryBytes = 1;
         },
         "valid"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(validation(c.change), c.outcome) << c.name;
    }
}

TEST(RuntimeConfiguration, StoresTheTextsAsGiven)
{
    RuntimeConfigurationFields fields = validFields();
    fields.channel = " stable ";
    fields.installationIdentity = "";
    const RuntimeConfiguration configuration(fields);
    EXPECT_EQ(configuration.channel(), " stable ");
    EXPECT_EQ(configuration.installationIdentity(), QString(""));
    EXPECT_EQ(configuration.currentBuildNumber(), 140);
    EXPECT_TRUE(configuration.minimumOSResolver()("macos", "13.0"));
}

} // namespace
} // namespace qv::updroverkit

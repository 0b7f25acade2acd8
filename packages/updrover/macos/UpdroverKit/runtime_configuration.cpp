#include "runtime_configuration.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/shared/ed25519.h"

namespace qv::updroverkit {

namespace {

void validate(const RuntimeConfigurationFields &f)
{
    const auto refuse = [](const QString &message) { throw RuntimeError::invalidConfiguration(message); };
    if (f.appArchiveUrl.scheme().isEmpty()) {
        refuse(QStringLiteral("appArchiveUrl must be absolute."));
    }
    const std::pair<const char *, const QString &> texts[] = {
        {"expectedPackageId", f.expectedPackageId}, {"currentVersion", f.currentVersion},
        {"currentUpdaterVersion", f.currentUpdaterVersion}, {"platform", f.platform}, {"channel", f.channel}};
    for (const auto &[name, value] : texts) {
        if (value.trimmed().isEmpty()) {
            refuse(QLatin1StringView(name) + QStringLiteral(" must not be empty."));
        }
    }
    if (f.currentBuildNumber && *f.currentBuildNumber < 0) {
        refuse(QStringLiteral("currentBuildNumber must not be negative."));
    }
    if (f.pinnedPublicKeysById.isEmpty()) {
        refuse(QStringLiteral("At least one pinned public key is required."));
    }
    for (auto key = f.pinnedPublicKeysById.cbegin(); key != f.pinnedPublicKeysById.cend(); ++key) {
        if (key.key().trimmed().isEmpty() || key.value().size() != updrover::shared::ed25519PublicKeyBytes) {
            refuse(QStringLiteral("Pinned Ed25519 keys require a non-empty ID and 32 bytes."));
        }
    }
    // Written as "not greater than" so that NaN fails too.
    if (!(f.downloadTimeout > 0)) {
        refuse(QStringLiteral("downloadTimeout must be greater than zero."));
    }
    if (f.maximumMetadataBytes <= 0 || f.maximumArchiveEntries <= 0 || f.maximumUncompressedBytes <= 0
        || f.maximumSingleEntryBytes <= 0) {
        refuse(QStringLiteral("Runtime safety limits must be greater than zero."));
    }
}

} // namespace

RuntimeConfiguration::RuntimeConfiguration(RuntimeConfigurationFields fields) : _f(std::move(fields))
{
    validate(_f);
}

} // namespace qv::updroverkit

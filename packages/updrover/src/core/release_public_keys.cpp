#include "release_public_keys.h"

#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/shared/strict_base64.h"
#include "packages/updrover/src/core/update_errors.h"

namespace qv::updrover {

std::optional<QString> ReleasePublicKeys::keyText(QStringView id) const
{
    for (const auto &[keyId, text] : _entries) {
        if (keyId == id) {
            return text;
        }
    }
    return std::nullopt;
}

ReleasePublicKeys normalizeReleasePublicKeys(const ReleasePublicKeyEntries &keys)
{
    if (keys.isEmpty()) {
        throw UpdateFormatError(QStringLiteral("Release public keys must contain at least one key."));
    }
    ReleasePublicKeys normalized;
    for (const auto &[rawId, keyText] : keys) {
        const QString id = rawId.trimmed();
        if (id.isEmpty()) {
            throw UpdateFormatError(QStringLiteral("Release public key ids must not be blank."));
        }
        if (normalized.keyText(id)) {
            throw UpdateFormatError(QStringLiteral("Duplicate release public key id: %1.").arg(id));
        }
        const auto decoded = keyText == keyText.trimmed() ? shared::decodeStrictBase64(QStringView(keyText)) : std::nullopt;
        if (!decoded) {
            throw UpdateFormatError(QStringLiteral("Release public key %1 must be strict base64.").arg(id));
        }
        if (decoded->size() != shared::ed25519PublicKeyBytes) {
            throw UpdateFormatError(QStringLiteral("Release public key %1 must decode to 32 bytes.").arg(id));
        }
        normalized._entries.append({id, keyText});
    }
    return normalized;
}

} // namespace qv::updrover

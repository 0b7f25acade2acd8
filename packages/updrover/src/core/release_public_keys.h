#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

namespace qv::updrover {

// Release public keys as configured: key id to standard base64 of a 32-byte Ed25519
// key, in the configuration's order. Verification values, never built in.
using ReleasePublicKeyEntries = QList<std::pair<QString, QString>>;

// A key set that passed normalisation: trimmed, unique, non-blank ids, each with a
// strict base64 key of 32 bytes. Unmodifiable; keeps insertion order.
class ReleasePublicKeys {
public:
    const ReleasePublicKeyEntries &entries() const { return _entries; }

    // The key text stored under exactly `id`.
    std::optional<QString> keyText(QStringView id) const;

private:
    friend ReleasePublicKeys normalizeReleasePublicKeys(const ReleasePublicKeyEntries &keys);
    ReleasePublicKeys() = default;

    ReleasePublicKeyEntries _entries;
};

// Checks and normalises a configured key set; UpdateFormatError on the first entry
// that fails (empty set, blank id, duplicate trimmed id, key text that is not strict
// base64 or does not decode to 32 bytes). Nothing of a refused set is kept.
ReleasePublicKeys normalizeReleasePublicKeys(const ReleasePublicKeyEntries &keys);

} // namespace qv::updrover

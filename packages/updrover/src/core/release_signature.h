#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updrover {

// The signature block of the release index and the release descriptor.
struct ReleaseSignature {
    QString algorithm;
    QString publicKeyId;
    // Standard base64 of a 64-byte Ed25519 signature.
    QString value;

    // Reads the block's object: an absent or null member is the empty string; any other
    // non-string member makes the document malformed (UpdateFormatError).
    static ReleaseSignature fromJson(const Json &json);

    // {"algorithm", "publicKeyId", "value"}.
    Json toJson() const;

    // The signing form: the same algorithm and key id with an empty value.
    ReleaseSignature copyWith() const;

    friend bool operator==(const ReleaseSignature &, const ReleaseSignature &) = default;
};

} // namespace qv::updrover

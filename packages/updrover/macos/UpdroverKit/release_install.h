#pragma once

#include "packages/updrover/macos/UpdroverKit/release_reading.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"

#include <QString>

namespace qv::updroverkit {

// The "install" block of a release descriptor as the native kit reads it: the strategy,
// the install blocks with every default written out, and the check that they fit the
// descriptor's platform and artifact kind.
class ReleaseInstall {
public:
    // RuntimeError: outcome unsupportedArtifactKind for a kind other than "zip", "dmg",
    // "pkgInstaller" and "innoInstaller"; invalidDescriptor for every other refusal (the
    // field readers' messages, "Expected JSON object.", the two strategy messages and one
    // message per block).
    ReleaseInstall(const Json &json, const QString &platform, const QString &artifactKind);

    // Trimmed.
    const QString &strategy() const { return _strategy; }
    // What the kit acts on: the PKG launch mode "installerApp" is "privilegedInstallerTool".
    const Json &normalizedJSON() const { return *_normalizedJSON; }
    // What is signed and written to the manifest: the PKG launch mode as received.
    const Json &rawJSON() const { return *_rawJSON; }

    friend bool operator==(const ReleaseInstall &a, const ReleaseInstall &b)
    {
        return a._strategy == b._strategy && detail::sameJson(a._normalizedJSON, b._normalizedJSON)
               && detail::sameJson(a._rawJSON, b._rawJSON);
    }

private:
    QString _strategy;
    detail::SharedJson _normalizedJSON;
    detail::SharedJson _rawJSON;
};

} // namespace qv::updroverkit

#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QString>

namespace qv::deployment {

// A deployment value that the build did not embed or that cannot be read.
class DeploymentError : public Error {
public:
    using Error::Error;
};

// The environment asset: its name (as messages give it) and its text.
inline constexpr const char *kEnvironmentAssetName = "assets/env_prd.txt";
QString environmentAssetText();

// Only the local deployment has it: the host and port at which its values name the
// stand-in back end, and the environment variable that moves that port for a run
// ({"host", "port", "portVariable"}). Every value read through readDeploymentFile then
// names the port the variable gives; a variable that is not a port number is a
// DeploymentError.
inline constexpr const char *kLocalBackEndName = "local_back_end.json";

// Checks what the run's environment says of the deployment: the local back end's port
// variable. DeploymentError when it names no usable port; nothing for other deployments.
void checkRunEnvironment();

// The cloud client's configuration document, as embedded.
QString cloudConfigurationDocument();

// The crash-reporting endpoint address (DSN) of the deployment.
QString crashReportingDsn();

// The analytics platform options and collection endpoint, as a JSON document.
QByteArray analyticsSettingsDocument();

// The maker's web site, against which the legal pages' paths resolve.
QString websiteAddress();

// The identity pool's API address: the deployment's "identity_pool.json" names it (the
// local stand-in); empty when it names none, and the region's AWS address applies.
QString identityPoolEndpoint();

// The embedded update profile: the release index address and the release public keys.
QByteArray updateProfileDocument();

// Whether a run from outside an ".app" bundle (a development build) may stage updates
// without the trust gates that need the running bundle's identity. Only an explicit
// true in the deployment's update_trust.json allows it.
bool updateTrustGatesWaivedOutsideBundle();

// The code-signing trust root: the anchors whose signatures count as trusted, as a
// trust-root document. The local deployment names none, so only ad-hoc signed bundles
// (whose requirements ask for no anchor) pass there.
QByteArray codeSigningTrustRootDocument();

// Reads one embedded file by its name inside the deployment folder, with the local
// back end's address moved to the port of the run (see kLocalBackEndName).
QByteArray readDeploymentFile(const QString &name);

} // namespace qv::deployment

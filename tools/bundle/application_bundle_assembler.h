#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace qv::bundle {

// A bundle could not be assembled.
class BundleAssemblyError : public Error {
public:
    using Error::Error;
};

// What goes into an application bundle assembled on a development machine.
struct ApplicationBundleSpec {
    // "<folder>/<Name>.app"; replaced when it exists.
    QString bundlePath;
    // Becomes "Contents/MacOS/quorvane".
    QString executable;
    // Copied beside the executable (the app library).
    QStringList besideExecutable;
    // Becomes "Contents/Helpers/UpdroverInstallHelper"; none when empty.
    QString installHelper;
    QString bundleIdentifier = QStringLiteral("com.quorvane.app");
    QString version;
    QString buildNumber;
    // Release key id to raw Ed25519 public key, sealed into the helper's policy.
    QMap<QString, QByteArray> releaseKeys;
};

inline constexpr const char *kInstallHelperServiceID = "com.quorvane.install-helper";
inline constexpr const char *kInstallPolicyID = "com.quorvane.install-policy";

// Lays out the bundle (Info.plist, executable, helper), seals the release keys into the
// helper's signed information property list and signs helper and bundle ad hoc: a
// development bundle carries no anchor's signature, and its helper requirement asks for
// the helper's identifier only. Throws BundleAssemblyError.
void assembleApplicationBundle(const ApplicationBundleSpec &spec);

// A ZIP archive of the bundle as a release artifact: "<Name>.app/..." entries with their
// permissions, directories first. Throws BundleAssemblyError.
void zipApplicationBundle(const QString &bundlePath, const QString &zipPath);

// The release keys of an update profile document ({"publicKeys": {id: base64}}).
QMap<QString, QByteArray> releaseKeysOfUpdateProfile(const QByteArray &profile);

} // namespace qv::bundle

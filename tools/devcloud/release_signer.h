#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace qv {
using Json = nlohmann::ordered_json;
}

namespace qv::devcloud {

// An Ed25519 key pair made for one local deployment's release feed. It lives in a file
// outside the product; only its public half goes into the deployment's update profile.
class ReleaseSigningKey {
public:
    // A new key pair from the system's secure random source; the id names its public key.
    static ReleaseSigningKey generate();
    // Reads the key file; qv::Error when it is missing, unreadable or malformed.
    static ReleaseSigningKey load(const QString &path);
    // The key file at `path`, made (readable by its owner only) when it does not exist.
    static ReleaseSigningKey loadOrCreate(const QString &path);
    // $QUORVANE_RELEASE_SIGNING_KEY, else "quorvane-devcloud/release-signing-key.json" in
    // the user's data folder.
    static QString defaultPath();

    // Writes the key file, readable and writable by its owner only.
    void save(const QString &path) const;

    const QString &keyId() const { return _keyId; }
    const QByteArray &publicKey() const { return _publicKey; }
    // The detached 64-byte signature of `message`.
    QByteArray sign(QByteArrayView message) const;

private:
    QString _keyId;
    QByteArray _publicKey;
    QByteArray _secretKey;
};

enum class ReleaseDocument { index, descriptor };

// A document signed with `key`: a signature block {"algorithm": "ed25519", "publicKeyId",
// "value"} over the bytes the updater checks.
Json signReleaseDocumentWith(ReleaseDocument kind, const Json &document, const ReleaseSigningKey &key);

// The signed release index of a feed that offers no release at all: whatever version
// runs, the updater finds it up to date.
QByteArray noReleaseIndex(const ReleaseSigningKey &key);

// Signs a release feed folder in place: every "release.json" below it, then its
// "app-archive.json". Relative "release" and artifact "url" values are resolved against
// the document's own address under `feedBase` (the feed address of the folder); a
// descriptor whose artifact file lies in the folder gets that file's "length" and
// "sha256". Gives one line per signed document; qv::Error for a folder without an index
// or a document the updater would refuse.
QStringList signReleaseFolder(const QString &folder, const QUrl &feedBase, const ReleaseSigningKey &key);

} // namespace qv::devcloud

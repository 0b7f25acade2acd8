#pragma once

#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "packages/updrover/shared/test/zip_fixture_builder.h"
#include "packages/updrover/src/core/release_signing.h"
#include "runtime/core/json.h"
#include "tools/devcloud/release_feed.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updrover::test {

inline const QString feedPackageId = QStringLiteral("com.quorvane.app");
inline const QString feedTeam = QStringLiteral("TEAM123456");

// An application bundle's Info.plist naming `identifier`.
inline QByteArray infoPlist(const QString &identifier)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>"
           + identifier.toUtf8() + "</string>\n\t<key>CFBundleVersion</key>\n\t<string>150</string>\n</dict>\n</plist>\n";
}

// One release as the feed publishes it.
struct PublishedRelease {
    QString version = QStringLiteral("1.5.0");
    std::optional<std::int64_t> buildNumber = 150;
    // "zip", "dmg" or "pkgInstaller".
    QString kind = QStringLiteral("zip");
    // The artifact's bytes; empty: a small ZIP holding Quorvane.app for "zip", a few
    // bytes standing for the image or package otherwise.
    QByteArray artifact;
    // Edits the descriptor before it is signed.
    std::function<void(Json &)> descriptor;
    // Edits the descriptor after it was signed (what a tampered feed serves).
    std::function<void(Json &)> afterSigning;
    // Edits the release's index item.
    std::function<void(Json &)> item;

    PublishedRelease at(QString v, std::optional<std::int64_t> build) const
    {
        PublishedRelease r = *this;
        r.version = std::move(v);
        r.buildNumber = build;
        return r;
    }
    PublishedRelease ofKind(QString k) const
    {
        PublishedRelease r = *this;
        r.kind = std::move(k);
        return r;
    }
    PublishedRelease withDescriptor(std::function<void(Json &)> change) const
    {
        PublishedRelease r = *this;
        r.descriptor = std::move(change);
        return r;
    }
    PublishedRelease tamperedAfterSigning(std::function<void(Json &)> change) const
    {
        PublishedRelease r = *this;
        r.afterSigning = std::move(change);
        return r;
    }
    PublishedRelease withItem(std::function<void(Json &)> change) const
    {
        PublishedRelease r = *this;
        r.item = std::move(change);
        return r;
    }
};

// devcloud's release feed with documents signed at test time by a key made for the test:
// the index "app-archive.json", each release's "{version}/release.json" and its artifact.
class SignedReleaseFeed {
public:
    explicit SignedReleaseFeed(devcloud::ReleaseFeed &feed) : _feed(feed) {}

    const QString keyId = QStringLiteral("release-test");
    const TestSigningKey key = TestSigningKey::generate();
    // Another key, for documents the client must refuse.
    const TestSigningKey strangerKey = TestSigningKey::generate();

    static QByteArray zipArtifact()
    {
        namespace zf = zipfixture;
        return zf::Builder()
            .add(zf::directory("Quorvane.app/"))
            .add(zf::directory("Quorvane.app/Contents/"))
            .add(zf::file("Quorvane.app/Contents/Info.plist", infoPlist(feedPackageId)))
            .build()
            .bytes;
    }

    static QString artifactName(const QString &kind)
    {
        if (kind == u"zip") {
            return QStringLiteral("Quorvane.zip");
        }
        if (kind == u"dmg") {
            return QStringLiteral("Quorvane.dmg");
        }
        return QStringLiteral("Quorvane.pkg");
    }

    static QByteArray artifactOf(const PublishedRelease &release)
    {
        if (!release.artifact.isEmpty()) {
            return release.artifact;
        }
        return release.kind == u"zip" ? zipArtifact() : ("artifact of kind " + release.kind.toUtf8()).repeated(8);
    }

    QString artifactPath(const PublishedRelease &release) const
    {
        return release.version + u'/' + artifactName(release.kind);
    }

    QUrl descriptorUrl(const PublishedRelease &release) const { return _feed.url(release.version + "/release.json"); }
    QUrl indexUrl() const { return _feed.url(QStringLiteral("app-archive.json")); }

    // The descriptor as published, unsigned.
    Json descriptorOf(const PublishedRelease &release) const
    {
        const QByteArray artifact = artifactOf(release);
        Json install{{"strategy", "wholeBundleReplace"}};
        if (release.kind == u"dmg") {
            install["macosDmg"] = {{"appBundleName", "Quorvane.app"}};
        } else if (release.kind == u"pkgInstaller") {
            install = {{"strategy", "pkgInstaller"}, {"macosPkg", {{"expectedPackageIds", {"com.quorvane.pkg"}}}}};
        }
        Json json{{"schemaVersion", 3},
                  {"packageId", feedPackageId.toStdString()},
                  {"appName", "Quorvane.app"},
                  {"version", release.version.toStdString()},
                  {"platform", "macos"},
                  {"channel", "stable"},
                  {"artifact",
                   {{"kind", release.kind.toStdString()},
                    {"url", _feed.url(artifactPath(release)).toString().toStdString()},
                    {"sha256", shared::sha256DigestText(artifact).toStdString()},
                    {"length", artifact.size()}}},
                  {"install", install},
                  {"minimumUpdaterVersion", "3.2.0"},
                  {"generatedAt", "2025-05-01T10:00:00.000Z"}};
        if (release.buildNumber) {
            json["buildNumber"] = *release.buildNumber;
        }
        if (release.descriptor) {
            release.descriptor(json);
        }
        return json;
    }

    Json sign(ReleaseDocumentKind kind, const Json &document, const TestSigningKey &with) const
    {
        return signReleaseDocument(kind, document, keyId, [&](QByteArrayView bytes) { return with.sign(bytes); });
    }

    // Publishes the index of `releases` (signed with `indexKey`, the feed's own when none)
    // and each release's descriptor and artifact.
    void publish(const QList<PublishedRelease> &releases, const std::function<void(Json &)> &index = {},
                 const TestSigningKey *indexKey = nullptr)
    {
        Json items = Json::array();
        for (const PublishedRelease &release : releases) {
            Json descriptor = sign(ReleaseDocumentKind::descriptor, descriptorOf(release), key);
            if (release.afterSigning) {
                release.afterSigning(descriptor);
            }
            _feed.setFile(release.version + "/release.json", QByteArray::fromStdString(descriptor.dump()));
            _feed.setFile(artifactPath(release), artifactOf(release));
            Json item{{"version", release.version.toStdString()},
                      {"platform", "macos"},
                      {"channel", "stable"},
                      {"mandatory", false},
                      {"release", descriptorUrl(release).toString().toStdString()}};
            if (release.buildNumber) {
                item["buildNumber"] = *release.buildNumber;
            }
            if (release.item) {
                release.item(item);
            }
            items.push_back(item);
        }
        Json document{{"schemaVersion", 3}, {"appName", "Quorvane"}, {"items", items}};
        if (index) {
            index(document);
        }
        const Json signedIndex = sign(ReleaseDocumentKind::index, document, indexKey ? *indexKey : key);
        _feed.setFile(QStringLiteral("app-archive.json"), QByteArray::fromStdString(signedIndex.dump()));
    }

private:
    devcloud::ReleaseFeed &_feed;
};

} // namespace qv::updrover::test

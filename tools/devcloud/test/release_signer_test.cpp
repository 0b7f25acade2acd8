#include "tools/devcloud/release_signer.h"

#include "packages/updrover/macos/UpdroverKit/foundation_update_transport.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/release_feed.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <qcoro/qcoronetworkreply.h>

namespace qv::devcloud {
namespace {

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

Json readJson(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    return Json::parse(text.cbegin(), text.cend());
}

// The signature holds over the document's canonical form with the signature's value
// empty, the bytes the updater checks.
bool signatureHolds(Json document, const ReleaseSigningKey &key)
{
    const Json signature = document.at("signature");
    if (signature.at("algorithm") != "ed25519" || signature.at("publicKeyId") != toStd(key.keyId())) {
        return false;
    }
    document["signature"]["value"] = "";
    const QByteArray value = QByteArray::fromBase64(QByteArray::fromStdString(signature.at("value").get<std::string>()));
    return updrover::shared::verifyEd25519(value, updrover::shared::canonicalJsonBytes(document), key.publicKey());
}

TEST(ReleaseSigningKey, IsMadeOnceKeptPrivateAndReadBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("keys/release-signing-key.json");
    const ReleaseSigningKey made = ReleaseSigningKey::loadOrCreate(path);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                                | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    const ReleaseSigningKey again = ReleaseSigningKey::loadOrCreate(path);
    EXPECT_EQ(again.keyId(), made.keyId());
    EXPECT_EQ(again.publicKey(), made.publicKey());
    EXPECT_TRUE(made.keyId().startsWith("devcloud-"));
    EXPECT_TRUE(updrover::shared::verifyEd25519(again.sign("message"), "message", made.publicKey()));
    EXPECT_NE(ReleaseSigningKey::generate().publicKey(), made.publicKey());

    const char *broken[] = {"{}", "[]", "not json",
                            R"({"publicKeyId":"k","publicKey":"AAAA","secretKey":"AAAA"})"};
    for (const char *text : broken) {
        write(dir.filePath("broken.json"), text);
        EXPECT_THROW(ReleaseSigningKey::load(dir.filePath("broken.json")), Error) << text;
    }
}

class ReleaseFolderSignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(server.listen(0));
        folder = root.filePath("feed");
        write(folder + "/1.2.0/Quorvane.zip", artifact);
        write(folder + "/1.2.0/release.json", QByteArray::fromStdString(descriptor().dump(2)));
        write(folder + "/app-archive.json", QByteArray::fromStdString(index().dump(2)));
    }

    // A descriptor in its signing form, with the artifact named relative to it and its
    // length and digest still unknown.
    static Json descriptor()
    {
        return Json{{"schemaVersion", 3},
                    {"packageId", "ch.quorvane.desktop"},
                    {"appName", "Quorvane.app"},
                    {"version", "1.2.0"},
                    {"buildNumber", 120},
                    {"platform", "macos"},
                    {"channel", "stable"},
                    {"artifact", {{"kind", "zip"}, {"url", "Quorvane.zip"}, {"sha256", ""}, {"length", -1}}},
                    {"install", {{"strategy", "wholeBundleReplace"}}},
                    {"minimumUpdaterVersion", ""},
                    {"generatedAt", "2024-05-01T10:00:00.000Z"}};
    }

    static Json index()
    {
        return Json{{"schemaVersion", 3},
                    {"appName", "Quorvane"},
                    {"items",
                     Json::array({{{"version", "1.2.0"},
                                   {"buildNumber", 120},
                                   {"platform", "macos"},
                                   {"channel", "stable"},
                                   {"mandatory", false},
                                   {"release", "1.2.0/release.json"}}})}};
    }

    QTemporaryDir root;
    QString folder;
    const QByteArray artifact = QByteArray(5000, 'q');
    FakeClock clock;
    DevCloudServer server{clock};
    ReleaseFeed feed{server};
    const ReleaseSigningKey key = ReleaseSigningKey::generate();
};

TEST_F(ReleaseFolderSignerTest, SignsEveryDescriptorAndTheIndexWithTheArtifactsMeasured)
{
    const QUrl feedBase = server.url("/releases/");
    EXPECT_EQ(signReleaseFolder(folder, feedBase, key),
              (QStringList{"signed 1.2.0/release.json", "signed app-archive.json"}));

    const Json signedDescriptor = readJson(folder + "/1.2.0/release.json");
    EXPECT_EQ(signedDescriptor["artifact"]["url"], toStd(feed.url("1.2.0/Quorvane.zip").toString()));
    EXPECT_EQ(signedDescriptor["artifact"]["length"], artifact.size());
    EXPECT_EQ(signedDescriptor["artifact"]["sha256"], toStd(updrover::shared::sha256DigestText(artifact)));
    EXPECT_TRUE(signatureHolds(signedDescriptor, key));

    const Json signedIndex = readJson(folder + "/app-archive.json");
    EXPECT_EQ(signedIndex["items"][0]["release"], toStd(feed.url("1.2.0/release.json").toString()));
    EXPECT_TRUE(signatureHolds(signedIndex, key));

    // Another key's signature does not hold.
    EXPECT_FALSE(signatureHolds(signedIndex, ReleaseSigningKey::generate()));

    EXPECT_THROW(signReleaseFolder(root.filePath("nowhere"), feedBase, key), Error);
}

TEST_F(ReleaseFolderSignerTest, TheFeedServesTheSignedFolderAndTheTransportProvesTheArtifact)
{
    ASSERT_FALSE(signReleaseFolder(folder, server.url("/releases/"), key).isEmpty());
    feed.setFolder(folder);

    QNetworkAccessManager network;
    updroverkit::FoundationUpdateTransport transport(network, clock);
    const updroverkit::RuntimeConfiguration configuration({
        .appArchiveUrl = feed.url("app-archive.json"),
        .expectedPackageId = "ch.quorvane.desktop",
        .currentVersion = "1.1.0",
        .currentBuildNumber = 110,
        .currentUpdaterVersion = "3.2.12",
        .platform = "macos",
        .channel = "stable",
        .installationIdentity = std::nullopt,
        .pinnedPublicKeysById = {{key.keyId(), key.publicKey()}},
        .minimumOSResolver = [](const QString &, const QString &) { return true; },
        .requestHeadersProvider = [](const QUrl &) { return QMap<QString, QString>(); },
        .downloadTimeout = 30,
        .maximumMetadataBytes = 1 << 20,
        .maximumArchiveEntries = 1000,
        .maximumUncompressedBytes = 1 << 30,
        .maximumSingleEntryBytes = 1 << 30,
    });

    const QByteArray indexBytes = qv::test::runTask(transport.downloadMetadata(feed.url("app-archive.json"), configuration));
    const Json index = Json::parse(indexBytes.cbegin(), indexBytes.cend());
    EXPECT_TRUE(signatureHolds(index, key));
    const QUrl descriptorUrl(QString::fromStdString(index["items"][0]["release"].get<std::string>()));
    const QByteArray descriptorBytes = qv::test::runTask(transport.downloadMetadata(descriptorUrl, configuration));
    const Json descriptor = Json::parse(descriptorBytes.cbegin(), descriptorBytes.cend());
    EXPECT_TRUE(signatureHolds(descriptor, key));

    const QString destination = root.filePath("download/Quorvane.zip");
    QDir().mkpath(QFileInfo(destination).absolutePath());
    const updroverkit::RuntimeArtifactDownload download(
        QUrl(QString::fromStdString(descriptor["artifact"]["url"].get<std::string>())),
        QUrl::fromLocalFile(destination), descriptor["artifact"]["length"].get<std::int64_t>(),
        QString::fromStdString(descriptor["artifact"]["sha256"].get<std::string>()));
    qv::test::runTask(transport.downloadArtifact(download, configuration));
    QFile downloaded(destination);
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), artifact);
}

QCoro::Task<QByteArray> fetch(QUrl url, int &status)
{
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
    co_await reply.get();
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    co_return reply->readAll();
}

// The program as the local run starts it, with no releases of its own: its feed offers
// none, signed with the local release key, so the updater finds every version up to date.
TEST(DevCloudProgramReleaseFeed, WithoutReleasesTheSignedFeedOffersNone)
{
    QTemporaryDir root;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUORVANE_DEVCLOUD_RELEASES"), root.filePath("releases"));
    environment.insert(QStringLiteral("QUORVANE_RELEASE_SIGNING_KEY"), root.filePath("key.json"));
    environment.insert(QStringLiteral("QUORVANE_DEVCLOUD_DATA"), root.filePath("data"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QV_DEVCLOUD_PROGRAM), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return program.canReadLine(); }));
    const QString line = QString::fromUtf8(program.readLine()).trimmed();
    const auto match = QRegularExpression(QStringLiteral("^devcloud listening on (http://127\\.0\\.0\\.1:\\d+)$")).match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();

    int status = 0;
    const QByteArray bytes = qv::test::runTask(fetch(QUrl(match.captured(1) + "/releases/app-archive.json"), status));
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
    ASSERT_EQ(status, 200) << bytes.toStdString();

    const ReleaseSigningKey key = ReleaseSigningKey::load(root.filePath("key.json"));
    const updrover::ReleaseIndex index = updrover::ReleaseIndex::fromJson(Json::parse(bytes.cbegin(), bytes.cend()));
    const updrover::Ed25519ReleaseIndexSignatureVerifier verifier(
        updrover::normalizeReleasePublicKeys({{key.keyId(), QString::fromLatin1(key.publicKey().toBase64())}}));
    EXPECT_TRUE(verifier.verify(index));
    EXPECT_TRUE(index.items.isEmpty());
    EXPECT_FALSE(updrover::selectReleaseIndexItem(updrover::DesktopVersionInfo::fromParts(QStringLiteral("1.0.0"),
                                                                                          QStringLiteral("100")),
                                                   index));
}

} // namespace
} // namespace qv::devcloud

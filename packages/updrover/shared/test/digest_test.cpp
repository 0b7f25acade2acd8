#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/shared/strict_base64.h"
#include "packages/updrover/shared/uuid_v4.h"

#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>

#include <sodium.h>

namespace qv::updrover::shared {
namespace {

const QString abcDigest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(DigestText, IsLowerCaseHexOfSha256)
{
    EXPECT_EQ(sha256DigestText(QByteArrayView("abc")), abcDigest);
    EXPECT_EQ(sha256DigestText(QByteArrayView()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The incremental hash over pieces and over a device agrees with the known digests,
// across the device reader's chunk boundary too; a device that cannot be read says so.
TEST(Sha256, PiecesAndDevicesGiveTheDigestOfTheWhole)
{
    Sha256 pieces;
    pieces.addData(QByteArrayView("a"));
    pieces.addData(QByteArrayView());
    pieces.addData(QByteArrayView("bc"));
    EXPECT_EQ(pieces.hexResult(), abcDigest);

    // A million 'a's: the standard long test vector, longer than one read of the device.
    QByteArray million(1000000, 'a');
    million += million.left(FileSha256::defaultChunkBytes - 1000000 + 17);
    QBuffer buffer(&million);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    Sha256 device;
    EXPECT_TRUE(device.addData(&buffer));
    EXPECT_EQ(device.hexResult(), sha256DigestText(million));
    EXPECT_EQ(sha256DigestText(QByteArray(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    QBuffer closed;
    Sha256 unreadable;
    EXPECT_FALSE(unreadable.addData(&closed));
}

TEST(DigestText, AcceptsOnlySixtyFourAsciiLowerHexCharacters)
{
    const struct {
        const char *name;
        QString text;
        bool valid;
    } cases[] = {
        {"digest", abcDigest, true},
        {"upper-case letter", QString(abcDigest).replace(0, 1, u'B'), false},
        {"63 characters", abcDigest.left(63), false},
        {"65 characters", abcDigest + u'0', false},
        {"trailing line feed", abcDigest + u'\n', false},
        {"leading space", u' ' + abcDigest.left(63), false},
        {"letter past f", QString(abcDigest).replace(0, 1, u'g'), false},
        {"Arabic-Indic digit", QString(abcDigest).replace(1, 1, QChar(0x0661)), false},
        {"full-width a", QString(abcDigest).replace(2, 1, QChar(0xFF41)), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isDigestText(c.text), c.valid) << c.name;
    }
}

TEST(FileSha256, StreamsChunksToTheSameDigestAndCountsBytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("artifact.bin");
    QByteArray content;
    for (int i = 0; i < 1000; ++i) {
        content.append(char(i * 7));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    for (const qint64 chunk : {qint64(1), qint64(7), qint64(999), qint64(1000), FileSha256::defaultChunkBytes}) {
        FileSha256 hash(path, chunk);
        EXPECT_EQ(hash.run(), sha256DigestText(content)) << chunk;
        EXPECT_EQ(hash.bytesHashed(), content.size());
    }

    const QString empty = dir.filePath("empty.bin");
    QFile(empty).open(QIODevice::WriteOnly);
    EXPECT_EQ(FileSha256(empty).run(), sha256DigestText(QByteArrayView()));

    FileSha256 missing(dir.filePath("missing.bin"));
    EXPECT_THROW(missing.hashNextChunk(), FileDigestError);
}

TEST(StrictBase64, DecodesOnlyPaddedStandardAlphabetText)
{
    const struct {
        const char *text;
        std::optional<QByteArray> decoded;
    } cases[] = {
        {"", QByteArray()},
        {"AAAA", QByteArray(3, '\0')},
        {"AA==", QByteArray(1, '\0')},
        {"AAA=", QByteArray(2, '\0')},
        {"+/8=", QByteArray("\xfb\xff", 2)},
        {"AA", std::nullopt},      // padding missing
        {"AA=", std::nullopt},     // padding short
        {"AA===", std::nullopt},   // padding long
        {"AA== ", std::nullopt},   // trailing space
        {" AA==", std::nullopt},   // leading space
        {"AA==\n", std::nullopt},  // trailing line feed
        {"AA\n==", std::nullopt},  // line break inside
        {"AB==", std::nullopt},    // bits left over in the last character
        {"-_8=", std::nullopt},    // URL-safe alphabet
        {"AAAA=", std::nullopt},   // padding after a full group
        {"A===", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeStrictBase64(QByteArrayView(c.text)), c.decoded) << '"' << c.text << '"';
        EXPECT_EQ(decodeStrictBase64(QStringView(QString::fromLatin1(c.text))), c.decoded) << '"' << c.text << '"';
    }
    EXPECT_EQ(decodeStrictBase64(QStringView(u"AA\u00E9=")), std::nullopt);

    const QByteArray key(32, '\x5a');
    EXPECT_EQ(decodeStrictBase64(QByteArrayView(key.toBase64())), key);
}

TEST(Ed25519, VerifiesOnlyTheSignedBytesUnderTheRightKey)
{
    ASSERT_GE(sodium_init(), 0);
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                        reinterpret_cast<unsigned char *>(secretKey.data()));
    const QByteArray message("{\"a\":1}");
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()), message.size(),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));

    QByteArray tamperedMessage = message;
    tamperedMessage[5] = '2';
    QByteArray tamperedSignature = signature;
    tamperedSignature[10] = char(tamperedSignature[10] ^ 1);
    QByteArray otherKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(otherKey.data()),
                        reinterpret_cast<unsigned char *>(secretKey.data()));

    const struct {
        const char *name;
        QByteArray signature;
        QByteArray message;
        QByteArray key;
        bool valid;
    } cases[] = {
        {"good", signature, message, publicKey, true},
        {"tampered message", signature, tamperedMessage, publicKey, false},
        {"tampered signature", tamperedSignature, message, publicKey, false},
        {"other key", signature, message, otherKey, false},
        {"63-byte signature", signature.left(63), message, publicKey, false},
        {"65-byte signature", signature + '\0', message, publicKey, false},
        {"31-byte key", signature, message, publicKey.left(31), false},
        {"33-byte key", signature, message, publicKey + '\0', false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verifyEd25519(c.signature, c.message, c.key), c.valid) << c.name;
    }
}

TEST(UuidV4Text, SetsVersionAndVariantBitsAndValidatesStrictly)
{
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(uuidV4TextFromBytes(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuidV4TextFromBytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");

    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"0f1e2d3c-4b5a-4697-a887-766554433221", true},
        {"0f1e2d3c-4b5a-4697-b887-766554433221", true},
        {"0F1E2D3C-4B5A-4697-A887-766554433221", false}, // upper case
        {"0f1e2d3c-4b5a-1697-a887-766554433221", false}, // version 1
        {"0f1e2d3c-4b5a-4697-c887-766554433221", false}, // variant outside 8, 9, a, b
        {"0f1e2d3c4b5a-4697-a887-766554433221-", false},  // hyphens misplaced
        {"0f1e2d3c-4b5a-4697-a887-76655443322", false},   // short
        {"0f1e2d3c-4b5a-4697-a887-766554433221\n", false},
        {"{0f1e2d3c-4b5a-4697-a887-766554433221}", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isUuidV4Text(QString::fromLatin1(c.text)), c.valid) << c.text;
    }

    const QString first = newUuidV4Text();
    EXPECT_TRUE(isUuidV4Text(first)) << first.toStdString();
    EXPECT_NE(first, newUuidV4Text());
}

} // namespace
} // namespace qv::updrover::shared

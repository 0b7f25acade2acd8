#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/artifact_verifier.h"
#include "packages/updrover/src/core/update_errors.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace qv::updrover {
namespace {

class ArtifactFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
            content.append(char(i % 251));
        }
        path = write("artifact.zip", content);
        digest = shared::sha256DigestText(content);
    }

    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString filePath = dir.filePath(name);
        QFile file(filePath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return filePath;
    }

    // The failure of a verification as "message | path", or "verified".
    QString outcome(const QString &file, std::int64_t length, const QString &sha256)
    {
        try {
            qv::test::runTask(ArtifactVerifier::verifyArtifactFile(file, length, sha256));
        } catch (const UpdateFileSystemError &error) {
            return error.message() + " | " + error.path();
        }
        return QStringLiteral("verified");
    }

    QTemporaryDir dir;
    QByteArray content;
    QString path;
    QString digest;
};

TEST_F(ArtifactFileTest, ChecksLengthFirstThenTheStreamedDigest)
{
    QByteArray changed = content;
    changed[content.size() / 2] = char(changed[content.size() / 2] ^ 0x20);
    const QString changedPath = write("changed.zip", changed);
    const QString shortPath = write("short.zip", content.chopped(1));
    const QString changedDigest = shared::sha256DigestText(changed);
    const auto size = QString::number(content.size());

    EXPECT_EQ(outcome(path, content.size(), digest), "verified");
    // The digest of the short file would also differ; the length is reported first.
    EXPECT_EQ(outcome(shortPath, content.size(), digest),
              "Artifact length mismatch: expected " + size + ", got " + QString::number(content.size() - 1) + " | "
                  + shortPath);
    EXPECT_EQ(outcome(changedPath, content.size(), digest),
              "Artifact SHA-256 mismatch: expected " + digest + ", got " + changedDigest + " | " + changedPath);
    EXPECT_EQ(outcome(path, content.size(), digest.toUpper()),
              "Artifact SHA-256 mismatch: expected " + digest.toUpper() + ", got " + digest + " | " + path);
    EXPECT_EQ(outcome(dir.filePath("missing.zip"), 1, digest),
              "Artifact file cannot be read | " + dir.filePath("missing.zip"));
    EXPECT_EQ(outcome(dir.path(), 1, digest), "Artifact file cannot be read | " + dir.path());
}

} // namespace
} // namespace qv::updrover

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/zip_central_directory.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/zip_fixture_cases.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <limits>

namespace qv::updroverkit {
namespace {

namespace zf = updrover::zipfixture;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
const RuntimeArchiveLimits clientLimits(100000, std::int64_t(8) << 30, std::int64_t(4) << 30);

// "ok", or the refusal's message; every refusal of the check is an unsafeArchive outcome.
QString outcome(const std::function<void()> &check)
{
    try {
        check();
    } catch (const RuntimeError &error) {
        if (error.kind() == RuntimeError::Kind::invalidConfiguration) {
            return QStringLiteral("config: ") + error.errorDescription();
        }
        EXPECT_EQ(error.runtimeOutcome(), RuntimeOutcome::unsafeArchive);
        const QString prefix = QStringLiteral("unsafeArchive: ");
        EXPECT_TRUE(error.errorDescription().startsWith(prefix));
        return error.errorDescription().mid(prefix.size());
    }
    return QStringLiteral("ok");
}

QString preflightBytes(QByteArray bytes, const RuntimeArchiveLimits &limits = clientLimits)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return outcome([&] { preflightZip(buffer, limits); });
}

class ZipCentralDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QUrl write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(file.fileName());
    }

    QTemporaryDir dir;
};

TEST_F(ZipCentralDirectoryTest, EachCraftedArchiveGetsItsExactNativeOutcome)
{
    int index = 0;
    for (const zf::Case &c : zf::zipFixtureCases()) {
        const QUrl archive = write(QStringLiteral("case-%1.zip").arg(index++), c.archive());
        EXPECT_EQ(outcome([&] { preflightZip(archive, clientLimits); }), c.native) << c.label;
    }
}

TEST_F(ZipCentralDirectoryTest, TheReaderGivesNamesAsStoredWithTypesSizesAndLinkTargets)
{
    zf::Entry zip64 = zf::file("App.app/Contents/MacOS/App", "binary", 0755);
    zip64.zip64 = true;
    zip64.extraBefore = zf::Builder::block(0x5455, "abcde");
    zf::Entry dosDirectory = zf::file("Legacy", "");
    dosDirectory.host = 0;
    dosDirectory.externalAttributes = 0x10;
    const QUrl archive = write("bundle.zip", zf::Builder()
                                                 .add(zf::directory("./App.app/"))
                                                 .add(zip64)
                                                 .add(zf::symbolicLink("App.app/Current", "Versions/A"))
                                                 .add(zf::file("dir/", ""))
                                                 .add(dosDirectory)
                                                 .add(zf::file("App.app\\Resources\\r.txt", "text"))
                                                 .bytes());
    const QList<ZipCentralEntry> expected{
        {"./App.app/", 0, ZipCentralEntryType::directory, std::nullopt},
        {"App.app/Contents/MacOS/App", 6, ZipCentralEntryType::regular, std::nullopt},
        {"App.app/Current", 10, ZipCentralEntryType::symbolicLink, QStringLiteral("Versions/A")},
        // Unix file bits decide over the trailing slash.
        {"dir/", 0, ZipCentralEntryType::regular, std::nullopt},
        {"Legacy", 0, ZipCentralEntryType::directory, std::nullopt},
        {"App.app\\Resources\\r.txt", 4, ZipCentralEntryType::regular, std::nullopt},
    };
    EXPECT_EQ(readZipCentralDirectory(archive, 6), expected);
    EXPECT_EQ(outcome([&] { readZipCentralDirectory(archive, 5); }), "ZIP exceeds maximumArchiveEntries.");
}

TEST_F(ZipCentralDirectoryTest, PathsNormaliseOrAreRefusedWithTheirOwnMessage)
{
    const struct {
        QString path;
        QString result;
    } cases[] = {
        {"a/b", "a/b"},
        {"./a//b/", "a/b"},
        {"a\\b\\c", "a/b/c"},
        {"Versions/Current", "Versions/Current"},
        {"", "ZIP entry path is empty or contains NUL."},
        {QString::fromLatin1("a\0b", 3), "ZIP entry path is empty or contains NUL."},
        {"/etc/x", "ZIP entry path is absolute."},
        {"\\etc", "ZIP entry path is absolute."},
        {"C:x", "ZIP entry path is absolute."},
        {"a/../b", "ZIP entry path traverses staging."},
        {"a/b:c", "ZIP entry path contains a drive prefix."},
        {"./", "ZIP entry path is empty."},
        {"//", "ZIP entry path is absolute."},
    };
    for (const auto &c : cases) {
        QString result;
        try {
            result = normalizeSafeArchivePath(c.path);
        } catch (const RuntimeError &error) {
            result = QString(error.errorDescription()).remove(QStringLiteral("unsafeArchive: "));
        }
        EXPECT_EQ(result, c.result) << c.path.toStdString();
    }
}

TEST_F(ZipCentralDirectoryTest, ConflictsAreFoundInEitherOrder)
{
    const struct {
        const char *label;
        QList<std::pair<QString, bool>> entries;
        QString result;
    } cases[] = {
        {"file then file below", {{"a", false}, {"a/b", false}}, "ZIP contains a file/directory conflict."},
        {"file below then file", {{"a/b", false}, {"a", false}}, "ZIP contains a file/directory conflict."},
        {"deep file below a file", {{"a", false}, {"a/b/c/d", false}}, "ZIP contains a file/directory conflict."},
        {"directory then file below", {{"a", true}, {"a/b", false}}, "ok"},
        {"directory after its children", {{"a/b", false}, {"a", true}}, "ok"},
        {"sibling sharing a prefix", {{"ab/c", false}, {"a", false}}, "ok"},
        {"duplicate file", {{"a", false}, {"a", false}}, "ZIP contains a duplicate archive entry."},
        {"duplicate directory", {{"a", true}, {"a", true}}, "ZIP contains a duplicate archive entry."},
    };
    for (const auto &c : cases) {
        QMap<QString, bool> seen;
        EXPECT_EQ(outcome([&] {
                      for (const auto &[path, isDirectory] : c.entries) {
                          checkArchiveConflict(path, isDirectory, seen);
                      }
                  }),
                  c.result)
            << c.label;
    }
}

TEST_F(ZipCentralDirectoryTest, Zip64ValuesAreResolvedOnlyForSentinels)
{
    using zf::Builder;
    const QByteArray block = Builder::block(1, Builder::le64(100) + Builder::le64(50) + Builder::le64(7) + Builder::le32(0));
    const Zip64CentralValues unchanged{1, 2, 3, 0};
    EXPECT_EQ(resolveZip64CentralValues({}, 1, 2, 3, 0), unchanged);
    const Zip64CentralValues all{100, 50, 7, 0};
    EXPECT_EQ(resolveZip64CentralValues(block, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF), all);
    // Only the compressed size is wanted: it is the block's first value.
    const Zip64CentralValues compressedOnly{9, 100, 3, 0};
    EXPECT_EQ(resolveZip64CentralValues(block, 9, 0xFFFFFFFF, 3, 0), compressedOnly);
    EXPECT_EQ(outcome([&] { resolveZip64CentralValues(Builder::block(0x5455, "x"), 0xFFFFFFFF, 0, 0, 0); }),
              "ZIP64 size field is missing.");
    EXPECT_EQ(outcome([&] { resolveZip64CentralValues(Builder::block(1, Builder::le64(1)) + "\x01", 0xFFFFFFFF, 0, 0, 0); }),
              "ok");
    EXPECT_EQ(outcome([&] { resolveZip64CentralValues(Builder::le16(1) + Builder::le16(9), 0xFFFFFFFF, 0, 0, 0); }),
              "ZIP extra field is truncated.");
    EXPECT_EQ(outcome([&] { resolveZip64CentralValues(Builder::block(1, Builder::le64(1)), 0xFFFFFFFF, 0xFFFFFFFF, 0, 0); }),
              "ZIP64 field is truncated.");
}

TEST_F(ZipCentralDirectoryTest, LimitsAreCheckedBeforeTheArchiveIsOpenedAndPerEntry)
{
    for (const RuntimeArchiveLimits &limits : {RuntimeArchiveLimits(0, 1, 1), RuntimeArchiveLimits(1, -1, 1),
                                               RuntimeArchiveLimits(1, 1, 0)}) {
        EXPECT_EQ(outcome([&] { preflightZip(QUrl::fromLocalFile(dir.filePath("missing.zip")), limits); }),
                  "config: Archive limits must be positive.");
    }

    const QByteArray twoFiles = zf::Builder().add(zf::file("a", "12345")).add(zf::file("b", "12345")).bytes();
    EXPECT_EQ(preflightBytes(twoFiles, {2, 10, 5}), "ok");
    EXPECT_EQ(preflightBytes(twoFiles, {1, 10, 5}), "ZIP exceeds maximumArchiveEntries.");
    EXPECT_EQ(preflightBytes(twoFiles, {2, 10, 4}), "ZIP exceeds maximumSingleEntryBytes.");
    EXPECT_EQ(preflightBytes(twoFiles, {2, 9, 5}), "ZIP exceeds maximumUncompressedBytes.");

    // Declared sizes at the edge of 64 bits: the sum overflows, or one size is beyond it.
    zf::Entry huge = zf::file("a", "x");
    huge.zip64 = true;
    huge.declaredSize = std::uint64_t(int64Max);
    zf::Entry second = huge;
    second.name = "b";
    const RuntimeArchiveLimits unbounded(int64Max, int64Max, int64Max);
    EXPECT_EQ(preflightBytes(zf::Builder().add(huge).bytes(), unbounded), "ok");
    EXPECT_EQ(preflightBytes(zf::Builder().add(huge).add(second).bytes(), unbounded),
              "ZIP exceeds maximumUncompressedBytes.");
    huge.declaredSize = std::uint64_t(int64Max) + 1;
    EXPECT_EQ(preflightBytes(zf::Builder().add(huge).bytes(), unbounded), "ZIP entry size is invalid.");
}

TEST_F(ZipCentralDirectoryTest, AHugeDeclaredCountFailsOnTheDirectorysContents)
{
    // With no entry limit to stop it, a count of 2^50 in a tiny file fails on what the
    // directory holds; room is reserved only for what its size can hold.
    zf::Archive archive = zf::Builder().add(zf::file("a")).zip64End().build();
    archive.put64(archive.zip64EndRecordOffset + 24, std::uint64_t(1) << 50);
    archive.put64(archive.zip64EndRecordOffset + 32, std::uint64_t(1) << 50);
    EXPECT_EQ(preflightBytes(archive.bytes, {int64Max, int64Max, int64Max}), "ZIP central directory entry is invalid.");
}

TEST_F(ZipCentralDirectoryTest, AnArchiveAtTheEntryLimitIsAccepted)
{
    zf::Builder full;
    for (int i = 0; i < 100000; ++i) {
        full.add(zf::file(QByteArray::number(i, 36), {}));
    }
    const QUrl archive = write("full.zip", full.bytes());
    EXPECT_EQ(outcome([&] { preflightZip(archive, clientLimits); }), "ok");
    EXPECT_EQ(outcome([&] { preflightZip(archive, {99999, 1, 1}); }), "ZIP exceeds maximumArchiveEntries.");
}

TEST_F(ZipCentralDirectoryTest, FileSystemFailuresPassThroughUnchanged)
{
    const QString missing = dir.filePath("missing.zip");
    try {
        preflightZip(QUrl::fromLocalFile(missing), clientLimits);
        ADD_FAILURE() << "a missing archive passed";
    } catch (const RuntimeFileError &error) {
        EXPECT_EQ(error.path(), missing);
        EXPECT_EQ(error.reason(), "No such file or directory");
    }
    EXPECT_THROW(preflightZip(QUrl::fromLocalFile(dir.path()), clientLimits), RuntimeFileError);

    QByteArray bytes("short");
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(outcome([&] { readZipBytes(buffer, 3, 3); }), "ZIP structure is truncated.");
    EXPECT_EQ(outcome([&] { readZipBytes(buffer, std::uint64_t(1) << 63, 1); }), "ZIP structure is truncated.");
    EXPECT_EQ(readZipBytes(buffer, 1, 3), "hor");
    EXPECT_EQ(zipUInt32(zf::Builder::le32(0x04034b50), 0), 0x04034b50u);
}

} // namespace
} // namespace qv::updroverkit

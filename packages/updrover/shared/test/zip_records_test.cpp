#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/zip_fixture_builder.h"
#include "packages/updrover/shared/zip_records.h"

#include <gtest/gtest.h>

#include <QBuffer>

namespace qv::updrover::shared::zip {
namespace {

using zipfixture::Builder;

TEST(ZipRecords, TheEndRecordIsTheLastWhoseCommentReachesTheEnd)
{
    const QByteArray signature = Builder::le32(endRecordSignature);
    // A signature inside the comment is tried first; it wins only when its own comment
    // length happens to end exactly at the end of the bytes.
    const QByteArray falseCandidate = signature + QByteArray(16, '\0') + Builder::le16(5) + "tail";
    const QByteArray exactCandidate = signature + QByteArray(16, '\0') + Builder::le16(0);
    const struct {
        const char *label;
        QByteArray archive;
        std::optional<qsizetype> expected;
    } cases[] = {
        {"no comment", Builder().bytes(), 0},
        {"comment", Builder().comment("release 3.2").bytes(), 0},
        {"comment holding a false candidate", Builder().comment(falseCandidate).bytes(), 0},
        {"comment ending in a record of its own", Builder().comment(exactCandidate).bytes(), 22},
        {"one byte after the comment", Builder().comment("c").trailing("x").bytes(), std::nullopt},
        {"shorter than a record", signature, std::nullopt},
        {"nothing", QByteArray(), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(findEndRecord(c.archive), c.expected) << c.label;
    }
}

TEST(ZipRecords, Zip64BlocksAreFoundBehindOtherBlocksAndTruncationsAreTold)
{
    const QByteArray zip64 = Builder::block(0x0001, Builder::le64(7) + Builder::le64(5));
    const QByteArray other = Builder::block(0x5455, "abcde");
    using Status = Zip64Block::Status;
    const struct {
        const char *label;
        QByteArray extra;
        Status status;
        qsizetype dataSize;
    } cases[] = {
        {"alone", zip64, Status::found, 16},
        {"after another block", other + zip64, Status::found, 16},
        {"first of two", zip64 + Builder::block(0x0001, "xx"), Status::found, 16},
        {"none", other, Status::absent, 0},
        {"empty field", QByteArray(), Status::absent, 0},
        {"three bytes left for a header", other + "\x01\x00\x00", Status::headerTruncated, 0},
        {"data past the end", Builder::le16(0x0001) + Builder::le16(16) + Builder::le64(1), Status::dataOverrun, 0},
    };
    for (const auto &c : cases) {
        const Zip64Block block = findZip64Block(c.extra);
        EXPECT_EQ(block.status, c.status) << c.label;
        EXPECT_EQ(block.data.size(), c.dataSize) << c.label;
    }
}

TEST(ZipRecords, Zip64ValuesAreReadOnlyForTheWantedFieldsInTheirOrder)
{
    const QByteArray data = Builder::le64(11) + Builder::le64(22) + Builder::le64(33) + Builder::le32(44);
    const Zip64Values all = readZip64Values(data, {true, true, true, true});
    EXPECT_EQ(all.missing, Zip64Values::Field::none);
    EXPECT_EQ(all.uncompressedSize, 11u);
    EXPECT_EQ(all.compressedSize, 22u);
    EXPECT_EQ(all.localHeaderOffset, 33u);
    EXPECT_EQ(all.diskStart, 44u);

    // Only the offset is wanted: it is the first value of the block.
    const Zip64Values offsetOnly = readZip64Values(Builder::le64(33), {false, false, true, false});
    EXPECT_EQ(offsetOnly.missing, Zip64Values::Field::none);
    EXPECT_EQ(offsetOnly.localHeaderOffset, 33u);

    EXPECT_EQ(readZip64Values(Builder::le64(11), {true, true, false, false}).missing, Zip64Values::Field::compressedSize);
    EXPECT_EQ(readZip64Values(data.first(23), {true, true, true, false}).missing, Zip64Values::Field::localHeaderOffset);
    EXPECT_EQ(readZip64Values(data.first(27), {true, true, true, true}).missing, Zip64Values::Field::diskStart);
    EXPECT_EQ(readZip64Values({}, {true, false, false, false}).missing, Zip64Values::Field::uncompressedSize);
}

TEST(ZipRecords, EntryKindsComeFromTheUnixModeOnlyOnHostsThatKeepOne)
{
    const auto unix = [](std::uint32_t type) { return (type | 0644) << 16; };
    const struct {
        const char *label;
        bool slash;
        std::uint8_t host;
        std::uint32_t attributes;
        EntryKind kind;
    } cases[] = {
        {"unix file", false, 3, unix(0100000), EntryKind::regular},
        {"unix file named like a directory", true, 3, unix(0100000), EntryKind::regular},
        {"unix directory", false, 3, unix(0040000), EntryKind::directory},
        {"unix link", false, 3, unix(0120000), EntryKind::symbolicLink},
        {"macOS link", false, 19, unix(0120000), EntryKind::symbolicLink},
        {"unix fifo", false, 3, unix(0010000), EntryKind::special},
        {"unix character device", false, 3, unix(0020000), EntryKind::special},
        {"unix socket", false, 3, unix(0140000), EntryKind::special},
        {"no type, trailing slash", true, 3, 0, EntryKind::directory},
        {"no type", false, 3, 0, EntryKind::regular},
        {"MS-DOS fifo bits are not read", false, 0, unix(0010000), EntryKind::regular},
        {"MS-DOS link bits are not read", false, 0, unix(0120000), EntryKind::regular},
        {"MS-DOS directory bit", false, 0, 0x10, EntryKind::directory},
        {"MS-DOS trailing slash", true, 0, 0, EntryKind::directory},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(entryKind(c.slash, c.host, c.attributes), c.kind) << c.label;
    }
}

TEST(ZipRecords, StrictUtf8RefusesEveryMalformedForm)
{
    const struct {
        const char *label;
        QByteArray bytes;
        std::optional<QString> text;
    } cases[] = {
        {"ascii", "App.app/x", QStringLiteral("App.app/x")},
        {"composed e acute", "\xc3\xa9", QStringLiteral("\u00e9")},
        {"four bytes", "\xf0\x9f\x98\x80", QString::fromUtf8("\xf0\x9f\x98\x80")},
        {"byte-order mark kept", "\xef\xbb\xbfx", QStringLiteral("\ufeffx")},
        {"overlong slash", "\xc0\xaf", std::nullopt},
        {"overlong three bytes", "\xe0\x80\xaf", std::nullopt},
        {"surrogate", "\xed\xa0\x80", std::nullopt},
        {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
        {"cut sequence", "a\xe2\x82", std::nullopt},
        {"latin-1 byte", "caf\xe9", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeStrictUtf8(c.bytes), c.text) << c.label;
    }
}

TEST(ZipRecords, PositionedReadsAreExactOrShortNeverPartial)
{
    QByteArray content("0123456789");
    QBuffer buffer(&content);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(readAt(buffer, 2, 3).bytes, "234");
    EXPECT_EQ(readAt(buffer, 10, 0).status, PositionedRead::Status::ok);
    EXPECT_EQ(readAt(buffer, 8, 3).status, PositionedRead::Status::shortRead);
    EXPECT_EQ(readAt(buffer, 11, 0).status, PositionedRead::Status::shortRead);
    EXPECT_EQ(readAt(buffer, ~std::uint64_t(0), 1).status, PositionedRead::Status::shortRead);
    EXPECT_EQ(readAt(buffer, 0, -1).status, PositionedRead::Status::shortRead);
    EXPECT_THROW(readUInt32("abc", 0), ZipRangeError);
    EXPECT_THROW(readUInt16("abc", -1), ZipRangeError);
    EXPECT_EQ(readUInt64(Builder::le64(0x0102030405060708), 0), 0x0102030405060708u);
}

} // namespace
} // namespace qv::updrover::shared::zip

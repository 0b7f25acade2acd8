#pragma once

// Writes ZIP archives byte by byte, so tests can craft exactly the archive a case needs,
// including ones no archiver would write: every field is ours to set, and the built
// archive tells where each structure landed so a test can patch single fields.

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <array>
#include <cstdint>
#include <optional>

namespace qv::updrover::zipfixture {

enum class Kind { file, directory, symbolicLink, fifo, characterDevice, blockDevice, socket };

struct Entry {
    QByteArray name;
    // The uncompressed content; a link's target.
    QByteArray content;
    Kind kind = Kind::file;
    // Permission bits stored for Unix and macOS hosts.
    std::uint32_t mode = 0644;
    std::uint8_t host = 3;
    // Replaces the external attributes derived from kind and mode.
    std::optional<std::uint32_t> externalAttributes;
    bool deflate = false;
    // Flag bits beyond the data descriptor bit (encryption, UTF-8 names).
    std::uint16_t flags = 0;
    bool dataDescriptor = false;
    bool signedDescriptor = true;
    // Sizes and the local header offset as ZIP64 sentinels with their ZIP64 blocks.
    bool zip64 = false;
    // Extra blocks placed before the ZIP64 block in the central header.
    QByteArray extraBefore;
    // The uncompressed size every header declares, when it is to differ from the content.
    std::optional<std::uint64_t> declaredSize;
};

inline Entry file(QByteArray name, QByteArray content = "content", std::uint32_t mode = 0644)
{
    Entry entry;
    entry.name = std::move(name);
    entry.content = std::move(content);
    entry.mode = mode;
    return entry;
}

inline Entry directory(QByteArray name, std::uint32_t mode = 0755)
{
    Entry entry;
    entry.name = std::move(name);
    entry.kind = Kind::directory;
    entry.mode = mode;
    return entry;
}

inline Entry symbolicLink(QByteArray name, QByteArray target)
{
    Entry entry;
    entry.name = std::move(name);
    entry.content = std::move(target);
    entry.kind = Kind::symbolicLink;
    entry.mode = 0755;
    return entry;
}

inline std::uint32_t crc32(QByteArrayView bytes)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc = table[(crc ^ std::uint8_t(byte)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Raw deflate data: qCompress gives a 4-byte length, a 2-byte zlib header, the deflate
// stream and a 4-byte checksum.
inline QByteArray deflateRaw(const QByteArray &bytes)
{
    const QByteArray wrapped = qCompress(bytes, 9);
    return wrapped.mid(6, wrapped.size() - 10);
}

struct Archive {
    QByteArray bytes;
    QList<qint64> localOffsets;
    QList<qint64> centralOffsets;
    qint64 centralDirectoryOffset = 0;
    qint64 endRecordOffset = 0;
    // -1 without ZIP64 end records.
    qint64 zip64EndRecordOffset = -1;
    qint64 zip64LocatorOffset = -1;

    void put16(qint64 at, std::uint16_t value) { qToLittleEndian(value, bytes.data() + at); }
    void put32(qint64 at, std::uint32_t value) { qToLittleEndian(value, bytes.data() + at); }
    void put64(qint64 at, std::uint64_t value) { qToLittleEndian(value, bytes.data() + at); }
    std::uint16_t get16(qint64 at) const { return qFromLittleEndian<std::uint16_t>(bytes.constData() + at); }
    std::uint32_t get32(qint64 at) const { return qFromLittleEndian<std::uint32_t>(bytes.constData() + at); }
};

class Builder {
public:
    Builder &add(Entry entry)
    {
        _entries.append(std::move(entry));
        return *this;
    }
    // Bytes before the archive; with `adjustOffsets` the offsets count from the start of
    // the file (as an archiver that knows about the prefix writes them).
    Builder &prefix(QByteArray bytes, bool adjustOffsets)
    {
        _prefix = std::move(bytes);
        _adjustOffsets = adjustOffsets;
        return *this;
    }
    Builder &comment(QByteArray bytes)
    {
        _comment = std::move(bytes);
        return *this;
    }
    Builder &trailing(QByteArray bytes)
    {
        _trailing = std::move(bytes);
        return *this;
    }
    // Writes the ZIP64 end record and locator with sentinels in the classic end record
    // (always done for 65535 entries or more).
    Builder &zip64End(bool on = true)
    {
        _zip64End = on;
        return *this;
    }

    Archive build() const
    {
        Archive archive;
        QByteArray &out = archive.bytes;
        out = _prefix;
        const qint64 base = _adjustOffsets ? 0 : _prefix.size();
        QList<QByteArray> centralRecords;
        for (const Entry &entry : _entries) {
            const qint64 localOffset = out.size();
            archive.localOffsets.append(localOffset);
            const QByteArray payload = entry.deflate ? deflateRaw(entry.content) : entry.content;
            const std::uint16_t method = entry.deflate ? 8 : 0;
            const std::uint16_t flags = entry.flags | (entry.dataDescriptor ? 0x0008 : 0);
            const std::uint32_t crc = crc32(entry.content);
            const std::uint64_t uncompressed = entry.declaredSize.value_or(std::uint64_t(entry.content.size()));
            const std::uint64_t compressed = std::uint64_t(payload.size());
            const std::uint64_t storedOffset = std::uint64_t(localOffset - base);

            QByteArray localExtra;
            if (entry.zip64) {
                localExtra = block(0x0001, le64(uncompressed) + le64(compressed));
            }
            QByteArray local;
            local += le32(0x04034b50) + le16(entry.zip64 ? 45 : 20) + le16(flags) + le16(method) + le16(0) + le16(0x21);
            if (entry.dataDescriptor) {
                local += le32(0) + le32(0) + le32(0);
            } else {
                local += le32(crc) + size32(compressed, entry.zip64) + size32(uncompressed, entry.zip64);
            }
            local += le16(std::uint16_t(entry.name.size())) + le16(std::uint16_t(localExtra.size()));
            out += local + entry.name + localExtra + payload;
            if (entry.dataDescriptor) {
                if (entry.signedDescriptor) {
                    out += le32(0x08074b50);
                }
                out += le32(crc);
                out += entry.zip64 ? le64(compressed) + le64(uncompressed) : le32(std::uint32_t(compressed)) + le32(std::uint32_t(uncompressed));
            }

            QByteArray centralExtra = entry.extraBefore;
            if (entry.zip64) {
                centralExtra += block(0x0001, le64(uncompressed) + le64(compressed) + le64(storedOffset));
            }
            QByteArray central;
            central += le32(0x02014b50) + le16(std::uint16_t(entry.host << 8 | 63)) + le16(entry.zip64 ? 45 : 20)
                + le16(flags) + le16(method) + le16(0) + le16(0x21) + le32(crc) + size32(compressed, entry.zip64)
                + size32(uncompressed, entry.zip64) + le16(std::uint16_t(entry.name.size()))
                + le16(std::uint16_t(centralExtra.size())) + le16(0) + le16(0) + le16(0)
                + le32(entry.externalAttributes.value_or(attributes(entry)))
                + (entry.zip64 ? le32(0xFFFFFFFF) : le32(std::uint32_t(storedOffset)));
            centralRecords.append(central + entry.name + centralExtra);
        }
        archive.centralDirectoryOffset = out.size();
        for (const QByteArray &record : centralRecords) {
            archive.centralOffsets.append(out.size());
            out += record;
        }
        const qint64 directorySize = out.size() - archive.centralDirectoryOffset;
        const std::uint64_t directoryOffset = std::uint64_t(archive.centralDirectoryOffset - base);
        const std::uint64_t count = std::uint64_t(_entries.size());
        const bool zip64End = _zip64End || count >= 0xFFFF;
        if (zip64End) {
            archive.zip64EndRecordOffset = out.size();
            out += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) + le64(count)
                + le64(std::uint64_t(directorySize)) + le64(directoryOffset);
            archive.zip64LocatorOffset = out.size();
            out += le32(0x07064b50) + le32(0) + le64(std::uint64_t(archive.zip64EndRecordOffset - base)) + le32(1);
        }
        archive.endRecordOffset = out.size();
        out += le32(0x06054b50) + le16(0) + le16(0);
        if (zip64End) {
            out += le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF);
        } else {
            out += le16(std::uint16_t(count)) + le16(std::uint16_t(count)) + le32(std::uint32_t(directorySize))
                + le32(std::uint32_t(directoryOffset));
        }
        out += le16(std::uint16_t(_comment.size())) + _comment + _trailing;
        return archive;
    }

    QByteArray bytes() const { return build().bytes; }

    static QByteArray le16(std::uint16_t v) { return little(v); }
    static QByteArray le32(std::uint32_t v) { return little(v); }
    static QByteArray le64(std::uint64_t v) { return little(v); }
    static QByteArray block(std::uint16_t id, const QByteArray &data)
    {
        return le16(id) + le16(std::uint16_t(data.size())) + data;
    }

private:
    template <typename T>
    static QByteArray little(T value)
    {
        QByteArray bytes(sizeof(T), '\0');
        qToLittleEndian(value, bytes.data());
        return bytes;
    }

    static QByteArray size32(std::uint64_t value, bool zip64) { return le32(zip64 ? 0xFFFFFFFF : std::uint32_t(value)); }

    static std::uint32_t attributes(const Entry &entry)
    {
        if (entry.host != 3 && entry.host != 19) {
            return entry.kind == Kind::directory ? 0x10 : 0;
        }
        std::uint32_t type = 0100000;
        switch (entry.kind) {
        case Kind::file: type = 0100000; break;
        case Kind::directory: type = 0040000; break;
        case Kind::symbolicLink: type = 0120000; break;
        case Kind::fifo: type = 0010000; break;
        case Kind::characterDevice: type = 0020000; break;
        case Kind::blockDevice: type = 0060000; break;
        case Kind::socket: type = 0140000; break;
        }
        return (type | entry.mode) << 16 | (entry.kind == Kind::directory ? 0x10 : 0);
    }

    QList<Entry> _entries;
    QByteArray _prefix;
    bool _adjustOffsets = true;
    QByteArray _comment;
    QByteArray _trailing;
    bool _zip64End = false;
};

} // namespace qv::updrover::zipfixture

#pragma once

// One set of crafted archives with what each side makes of them. Both the app's checks
// (its portable extractor and its macOS path before ditto runs) and the native kit's
// checks walk this table, so a difference between the sides is visible in one place.
// "ok" means accepted; anything else is the exact refusal message.

#include "packages/updrover/shared/test/zip_fixture_builder.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace qv::updrover::zipfixture {

struct Case {
    const char *label;
    std::function<QByteArray()> archive;
    // SafeZipExtractor with the update client's limits: extract on Linux.
    QString portable;
    // The macOS path up to the point where ditto would run.
    QString ditto;
    // preflightZip with the same limits (100000 entries, 8 GiB, 4 GiB).
    QString native;
};

inline constexpr std::uint64_t gib = std::uint64_t(1) << 30;

namespace detail {

inline Entry withHost(Entry entry, std::uint8_t host)
{
    entry.host = host;
    return entry;
}

inline Entry ofKind(Entry entry, Kind kind)
{
    entry.kind = kind;
    return entry;
}

inline Entry declared(Entry entry, std::uint64_t size, bool zip64 = false)
{
    entry.declaredSize = size;
    entry.zip64 = zip64;
    return entry;
}

inline Entry flagged(Entry entry, std::uint16_t flags)
{
    entry.flags = flags;
    return entry;
}

inline Entry described(Entry entry, bool signedDescriptor = true, bool zip64 = false)
{
    entry.dataDescriptor = true;
    entry.signedDescriptor = signedDescriptor;
    entry.zip64 = zip64;
    return entry;
}

inline Entry deflated(Entry entry)
{
    entry.deflate = true;
    return entry;
}

inline Builder bundle()
{
    Builder builder;
    builder.add(directory("App.app/"))
        .add(directory("App.app/Contents/"))
        .add(file("App.app/Contents/Info.plist", "<plist/>"))
        .add(file("App.app/Contents/MacOS/App", "#!/bin/sh\n", 0755));
    return builder;
}

inline QByteArray one(Entry entry)
{
    return Builder().add(std::move(entry)).bytes();
}

inline QByteArray two(Entry first, Entry second)
{
    return Builder().add(std::move(first)).add(std::move(second)).bytes();
}

// An archive of one file with a patch applied to the built bytes.
inline QByteArray patched(const std::function<void(Archive &)> &patch, Entry entry = file("a", "payload"))
{
    Archive archive = Builder().add(std::move(entry)).build();
    patch(archive);
    return archive.bytes;
}

// An archive whose ZIP64 end record declares `count` entries for one real one.
inline QByteArray declaringEntries(std::uint64_t count)
{
    Archive archive = Builder().add(file("a")).zip64End().build();
    archive.put64(archive.zip64EndRecordOffset + 24, count);
    archive.put64(archive.zip64EndRecordOffset + 32, count);
    return archive.bytes;
}

} // namespace detail

inline QList<Case> zipFixtureCases()
{
    using namespace detail;
    const QString ok = QStringLiteral("ok");
    const QString unsafeName = QStringLiteral("Unsafe update path: %1");
    const QString linkRefused = QStringLiteral("ZIP entry is a symbolic link: %1");
    const QString escapes = QStringLiteral("ZIP entry escapes staging root: %1");
    const QString conflicts = QStringLiteral("ZIP entry conflicts with another entry: %1");
    const QString reserved = QStringLiteral("ZIP entry uses a reserved updater control-plane file: %1");
    const QString duplicate = QStringLiteral("ZIP contains a duplicate archive entry.");
    const QString fileDirectory = QStringLiteral("ZIP contains a file/directory conflict.");
    const QString nativeMismatch = QStringLiteral("ZIP local and central directory entries do not match.");

    return {
        // Layout of the archive as a whole.
        {"a plain bundle", [] { return bundle().bytes(); }, ok, ok, ok},
        {"a trailing comment", [] { return bundle().comment("release 3.2.12").bytes(); }, ok, ok, ok},
        {"one byte after the comment", [] { return bundle().comment("c").trailing("x").bytes(); },
         "ZIP end-of-central-directory is malformed.", "ZIP end-of-central-directory is malformed.",
         "ZIP end-of-central-directory record is invalid."},
        {"trailing junk without comment", [] { return bundle().trailing(QByteArray(100, 'j')).bytes(); },
         "ZIP end-of-central-directory is malformed.", "ZIP end-of-central-directory is malformed.",
         "ZIP end-of-central-directory record is invalid."},
        {"a prefix the offsets count", [] { return bundle().prefix(QByteArray(64, 'p'), true).bytes(); }, ok, ok, ok},
        {"a prefix the offsets ignore", [] { return bundle().prefix(QByteArray(64, 'p'), false).bytes(); },
         "ZIP central-file header is malformed.", "ZIP central-file header is malformed.",
         "ZIP central directory entry is invalid."},
        {"shorter than an end record", [] { return QByteArray("PK\x05\x06", 4); },
         "ZIP end-of-central-directory is missing.", "ZIP end-of-central-directory is missing.",
         "ZIP end-of-central-directory record is missing."},
        {"no entries", [] { return Builder().bytes(); }, ok, ok, "ZIP exceeds maximumArchiveEntries."},
        {"another disk",
         [] {
             Archive archive = bundle().build();
             archive.put16(archive.endRecordOffset + 4, 1);
             return archive.bytes;
         },
         "Multi-disk ZIP archives are unsupported.", "Multi-disk ZIP archives are unsupported.",
         "Multi-disk ZIP archives are unsupported."},
        {"a directory size one byte short",
         [] {
             Archive archive = bundle().build();
             archive.put32(archive.endRecordOffset + 12, archive.get32(archive.endRecordOffset + 12) - 1);
             return archive.bytes;
         },
         "ZIP central-file metadata is truncated.", "ZIP central-file metadata is truncated.",
         "ZIP central directory entry is truncated."},

        // Entry names.
        {"a parent segment", [] { return one(file("../evil")); }, unsafeName.arg("../evil"), unsafeName.arg("../evil"),
         "ZIP entry path traverses staging."},
        {"a parent segment inside", [] { return one(file("App.app/../../evil")); }, unsafeName.arg("App.app/../../evil"),
         unsafeName.arg("App.app/../../evil"), "ZIP entry path traverses staging."},
        {"an absolute name", [] { return one(file("/etc/evil")); }, unsafeName.arg("/etc/evil"),
         unsafeName.arg("/etc/evil"), "ZIP entry path is absolute."},
        {"a drive letter", [] { return one(file("C:evil")); }, unsafeName.arg("C:evil"), unsafeName.arg("C:evil"),
         "ZIP entry path is absolute."},
        {"a drive with a backslash", [] { return one(file("c:\\evil")); }, unsafeName.arg("c:\\evil"),
         unsafeName.arg("c:\\evil"), "ZIP entry path is absolute."},
        {"a backslash parent segment", [] { return one(file("App.app\\..\\..\\evil")); },
         unsafeName.arg("App.app\\..\\..\\evil"), unsafeName.arg("App.app\\..\\..\\evil"),
         "ZIP entry path traverses staging."},
        {"a leading backslash", [] { return one(file("\\evil")); }, unsafeName.arg("\\evil"), unsafeName.arg("\\evil"),
         "ZIP entry path is absolute."},
        {"backslash separators", [] { return one(file("App.app\\Contents\\Info.plist")); }, ok, ok, ok},
        {"dot segments and doubled slashes", [] { return one(file("./App.app//Contents/./Info.plist")); }, ok, ok, ok},
        {"a colon inside a segment", [] { return one(file("App.app/a:b")); }, ok, ok,
         "ZIP entry path contains a drive prefix."},
        {"an empty name", [] { return one(file("")); }, ok, ok, "ZIP entry uses an invalid path or disk."},
        {"a name of dots only", [] { return one(directory("./")); }, ok, ok, "ZIP entry path is empty."},
        {"a name with NUL", [] { return one(file(QByteArray("a\0b", 3))); }, "ZIP decoder and metadata disagree.",
         "ZIP decoder and metadata disagree.", "ZIP entry path is empty or contains NUL."},
        {"malformed UTF-8 under the UTF-8 flag", [] { return one(flagged(file("caf\xe9"), 0x0800)); },
         "ZIP entry name is not valid UTF-8.", "ZIP entry name is not valid UTF-8.",
         "ZIP entry path is not valid UTF-8."},
        {"a Latin-1 name without the flag", [] { return one(file("caf\xe9")); }, ok, ok,
         "ZIP entry path is not valid UTF-8."},
        {"a reserved top-level name", [] { return one(file(".updrover_artifact.zip")); },
         reserved.arg(".updrover_artifact.zip"), reserved.arg(".updrover_artifact.zip"), ok},
        {"a reserved name in other case", [] { return one(file(".UPDROVER_Release_Manifest.json")); },
         reserved.arg(".UPDROVER_Release_Manifest.json"), reserved.arg(".UPDROVER_Release_Manifest.json"), ok},
        {"a reserved name as a directory", [] { return one(file(".updrover_stage_provenance.json/x")); },
         reserved.arg(".updrover_stage_provenance.json/x"), reserved.arg(".updrover_stage_provenance.json/x"), ok},
        {"a reserved name below the top", [] { return one(file("App.app/.updrover_artifact.zip")); }, ok, ok, ok},

        // Links and special files.
        {"a link inside the bundle", [] { return two(directory("F/Versions/A/"), symbolicLink("F/Versions/Current", "A")); },
         linkRefused.arg("F/Versions/Current"), ok, ok},
        {"links through links, as frameworks have them",
         [] {
             return Builder()
                 .add(file("F/Versions/A/Resources/r"))
                 .add(symbolicLink("F/Versions/Current", "A"))
                 .add(symbolicLink("F/Resources", "Versions/Current/Resources"))
                 .bytes();
         },
         linkRefused.arg("F/Versions/Current"), ok, ok},
        {"a link out of the root", [] { return one(symbolicLink("out", "../outside")); }, linkRefused.arg("out"),
         escapes.arg("out"), "ZIP entry path traverses staging."},
        {"a link to an absolute path", [] { return one(symbolicLink("etc", "/etc")); }, linkRefused.arg("etc"),
         escapes.arg("etc"), "ZIP entry path is absolute."},
        {"a link out through another link",
         [] { return two(symbolicLink("x/y/up", "../.."), symbolicLink("x/y/out", "up/../../..")); },
         linkRefused.arg("x/y/up"), escapes.arg("x/y/out"), "ZIP entry path traverses staging."},
        {"a later entry written through a link", [] { return two(symbolicLink("link", "dir"), file("link/file")); },
         linkRefused.arg("link"), escapes.arg("link/file"), fileDirectory},
        {"an entry through a link of other case", [] { return two(symbolicLink("Link", "dir"), file("link/file")); },
         linkRefused.arg("Link"), escapes.arg("link/file"), fileDirectory},
        {"a file written onto a link", [] { return two(symbolicLink("link", "target"), file("link")); },
         linkRefused.arg("link"), escapes.arg("link"), duplicate},
        {"a link target in unnormalised form", [] { return one(symbolicLink("l", "./x")); }, linkRefused.arg("l"), ok,
         "ZIP symlink target is invalid or escapes staging."},
        {"a compressed link", [] { return one(deflated(symbolicLink("l", "Versions/Current"))); }, linkRefused.arg("l"),
         ok, "ZIP symlink entry must use a bounded stored target."},
        {"an empty link target", [] { return one(symbolicLink("l", "")); }, linkRefused.arg("l"), ok,
         "ZIP symlink entry must use a bounded stored target."},
        {"a link with a 4097-byte target", [] { return one(symbolicLink("l", QByteArray(4097, 'a'))); },
         linkRefused.arg("l"), escapes.arg("l"), "ZIP symlink entry must use a bounded stored target."},
        {"a link made on macOS", [] { return one(withHost(symbolicLink("l", "/etc"), 19)); }, linkRefused.arg("l"),
         escapes.arg("l"), "ZIP entry path is absolute."},
        {"a fifo", [] { return one(ofKind(file("fifo", ""), Kind::fifo)); }, ok, ok,
         "ZIP links and special entries are unsafe."},
        {"a character device", [] { return one(ofKind(file("tty", ""), Kind::characterDevice)); }, ok, ok,
         "ZIP links and special entries are unsafe."},
        {"a socket", [] { return one(ofKind(file("socket", ""), Kind::socket)); }, ok, ok,
         "ZIP links and special entries are unsafe."},
        {"fifo bits from an MS-DOS host",
         [] {
             Entry entry = withHost(file("f"), 0);
             entry.externalAttributes = 0010644u << 16;
             return one(entry);
         },
         ok, ok, ok},
        {"link bits from an MS-DOS host",
         [] {
             Entry entry = withHost(file("l", "/etc"), 0);
             entry.externalAttributes = 0120777u << 16;
             return one(entry);
         },
         ok, ok, ok},
        {"a name ending in a slash with file bits", [] { return one(file("dir/", "")); }, ok, ok, ok},

        // Names that collide.
        {"the same name twice", [] { return two(file("a", "1"), file("a", "2")); }, ok, ok, duplicate},
        {"names that differ in case", [] { return two(file("App.app/Contents/Info.plist"), file("app.APP/contents/info.plist")); },
         ok, ok, duplicate},
        {"composed and decomposed forms",
         [] { return two(flagged(file("caf\xc3\xa9"), 0x0800), flagged(file("cafe\xcc\x81"), 0x0800)); }, ok, ok,
         duplicate},
        {"a file then a file below it", [] { return two(file("a"), file("a/b")); }, conflicts.arg("a/b"), ok,
         fileDirectory},
        {"a file below then the file", [] { return two(file("a/b"), file("a")); }, conflicts.arg("a"), ok, fileDirectory},
        {"a directory then a file of its name", [] { return two(directory("a/"), file("a")); }, conflicts.arg("a"), ok,
         duplicate},
        {"a directory then a file below it", [] { return two(directory("a/"), file("a/b")); }, ok, ok, ok},
        {"a directory after its children", [] { return two(file("a/b"), directory("a/")); }, ok, ok, ok},

        // Headers that disagree.
        {"encrypted", [] { return one(flagged(file("secret"), 0x0001)); },
         "Unable to decode ZIP entry secret: No password provided", ok, "Encrypted ZIP entries are unsupported."},
        {"local name differs by one byte", [] { return patched([](Archive &a) { a.bytes[a.localOffsets[0] + 30] = 'b'; }); },
         "ZIP local and central filenames differ.", "ZIP local and central filenames differ.", nativeMismatch},
        {"local flags differ", [] { return patched([](Archive &a) { a.put16(a.localOffsets[0] + 6, 0x0002); }); },
         "ZIP local and central general-purpose flags differ.", "ZIP local and central general-purpose flags differ.",
         nativeMismatch},
        {"local method differs", [] { return patched([](Archive &a) { a.put16(a.localOffsets[0] + 8, 8); }); },
         "ZIP local and central compression methods differ.", "ZIP local and central compression methods differ.",
         nativeMismatch},
        {"local CRC differs", [] { return patched([](Archive &a) { a.put32(a.localOffsets[0] + 14, 1); }); },
         "ZIP local and central CRC values differ.", "ZIP local and central CRC values differ.", ok},
        {"local compressed size differs", [] { return patched([](Archive &a) { a.put32(a.localOffsets[0] + 18, 3); }); },
         "ZIP local and central compressed sizes differ.", "ZIP local and central compressed sizes differ.", ok},
        {"local signature broken", [] { return patched([](Archive &a) { a.bytes[a.localOffsets[0]] = 'X'; }); },
         "ZIP local-file header is malformed.", "ZIP local-file header is malformed.", nativeMismatch},
        {"two records, one local header",
         [] {
             Archive archive = Builder().add(file("a")).add(file("b")).build();
             archive.put32(archive.centralOffsets[1] + 42, 0);
             return archive.bytes;
         },
         "ZIP local-file offsets overlap.", "ZIP local-file offsets overlap.",
         "ZIP uses multiple disks or duplicate local entries."},
        {"a local offset at the central directory",
         [] { return patched([](Archive &a) { a.put32(a.centralOffsets[0] + 42, std::uint32_t(a.centralDirectoryOffset)); }); },
         "ZIP local-file offsets overlap.", "ZIP local-file offsets overlap.", nativeMismatch},
        {"data running past the archive",
         [] {
             return patched([](Archive &a) {
                 a.put32(a.localOffsets[0] + 18, 0x7FFFFFFF);
                 a.put32(a.centralOffsets[0] + 20, 0x7FFFFFFF);
             });
         },
         "ZIP local-file data range is invalid.", "ZIP local-file data range is invalid.",
         "ZIP entry data escapes the archive."},

        // Data descriptors.
        {"a signed data descriptor", [] { return one(described(file("a", "payload"))); }, ok, ok, ok},
        {"an unsigned data descriptor", [] { return one(described(file("a", "payload"), false)); }, ok, ok, ok},
        {"a ZIP64 data descriptor", [] { return one(described(file("a", "payload"), true, true)); }, ok, ok, ok},
        {"a data descriptor with another CRC",
         [] { return patched([](Archive &a) { a.put32(a.centralDirectoryOffset - 12, 1); }, described(file("a", "payload"))); },
         "ZIP data descriptor and central metadata differ.", "ZIP data descriptor and central metadata differ.", ok},
        {"a data descriptor cut short",
         [] {
             Archive archive = Builder().add(described(file("a", "payload"), false)).build();
             archive.bytes.remove(archive.centralDirectoryOffset - 1, 1);
             archive.put32(archive.endRecordOffset - 1 + 16, std::uint32_t(archive.centralDirectoryOffset - 1));
             return archive.bytes;
         },
         "ZIP data descriptor is truncated.", "ZIP data descriptor is truncated.", ok},

        // ZIP64.
        {"ZIP64 sizes and offset", [] { return one(declared(file("a", "payload"), 7, true)); }, ok, ok, ok},
        {"ZIP64 block after another block",
         [] {
             Entry entry = declared(file("a", "payload"), 7, true);
             entry.extraBefore = Builder::block(0x5455, "\x01\x02\x03\x04\x05");
             return one(entry);
         },
         ok, ok, ok},
        {"ZIP64 end records", [] { return bundle().zip64End().bytes(); }, ok, ok, ok},
        {"ZIP64 sentinels without a ZIP64 block",
         [] {
             return patched([](Archive &a) { a.put16(a.centralOffsets[0] + 46 + 1, 0x9999); },
                            declared(file("a", "payload"), 7, true));
         },
         "Required ZIP64 entry metadata is missing.", "Required ZIP64 entry metadata is missing.",
         "ZIP64 size field is missing."},
        {"a ZIP64 block too short for the offset",
         [] {
             return patched([](Archive &a) { a.put16(a.centralOffsets[0] + 46 + 1 + 2, 16); },
                            declared(file("a", "payload"), 7, true));
         },
         "ZIP64 local-header offset is missing.", "ZIP64 local-header offset is missing.", "ZIP64 field is truncated."},

        // Limits.
        {"100001 entries declared", [] { return declaringEntries(100001); },
         "ZIP contains 100001 entries; limit is 100000.", "ZIP contains 100001 entries; limit is 100000.",
         "ZIP exceeds maximumArchiveEntries."},
        {"fifty million entries declared in a tiny file", [] { return declaringEntries(50000000); },
         "ZIP contains 50000000 entries; limit is 100000.", "ZIP contains 50000000 entries; limit is 100000.",
         "ZIP exceeds maximumArchiveEntries."},
        {"an entry declared above 4 GiB", [] { return one(declared(file("big", "x"), 4 * gib + 1, true)); },
         "ZIP entry exceeds the 4294967296-byte limit.", "ZIP entry exceeds the 4294967296-byte limit.",
         "ZIP exceeds maximumSingleEntryBytes."},
        {"entries declared above 8 GiB together",
         [] {
             return Builder()
                 .add(declared(file("a", "x"), 3 * gib))
                 .add(declared(file("b", "x"), 3 * gib))
                 .add(declared(file("c", "x"), 3 * gib))
                 .bytes();
         },
         "ZIP entries exceed the 8589934592-byte cumulative limit.",
         "ZIP entries exceed the 8589934592-byte cumulative limit.", "ZIP exceeds maximumUncompressedBytes."},
    };
}

} // namespace qv::updrover::zipfixture

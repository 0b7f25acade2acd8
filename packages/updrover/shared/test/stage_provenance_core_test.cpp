#include "packages/updrover/shared/private_staging_root.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/stage_provenance_core.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::updrover::shared {
namespace {

namespace sf = stagefixture;
using Reason = StageInventoryError::Reason;

QStringList paths(const QList<StageProvenanceEntry> &entries)
{
    QStringList list;
    for (const StageProvenanceEntry &entry : entries) {
        list.append(entry.kind.left(1) + u' ' + entry.path + (entry.target ? QStringLiteral(" -> ") + *entry.target : QString()));
    }
    return list;
}

// The walk's refusal, or "ok".
QString walkFailure(const QString &root, QString *text = nullptr)
{
    try {
        StageInventoryWalk(root).run();
    } catch (const StageInventoryError &error) {
        if (text) {
            *text = error.text();
        }
        static const char *names[] = {"cannotStart", "invalidInventoryPath", "invalidSymlinkTarget",
                                      "symlinkEscapes", "unsupportedEntry", "fileSystem"};
        return QString::fromLatin1(names[int(error.reason())]);
    }
    return QStringLiteral("ok");
}

TEST(StageRelativePathRule, RefusesWhatCouldLeaveTheStageOrNameItAmbiguously)
{
    const struct {
        const char16_t *text;
        bool valid;
    } cases[] = {
        {u"App.app", true},
        {u"App.app/Contents/Info.plist", true},
        {u"..hidden/x", true},
        {u"a/.b", true},
        {u"", false},
        {u"/etc/passwd", false},
        {u"App.app/", false},
        {u"a//b", false},
        {u"a/./b", false},
        {u".", false},
        {u"a/../b", false},
        {u"..", false},
        {u"a\\b", false},
        {u"C:evil", false},
        {u"z:/x", false},
        {u"1:x", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isStageRelativePath(QStringView(c.text)), c.valid) << QString::fromUtf16(c.text).toStdString();
    }
}

TEST(StagePathOrder, IsUtf8ByteOrderWithEveryPrefixFirst)
{
    QList<StageProvenanceEntry> entries;
    for (const QString &path : {QStringLiteral("b\U0001F600"), QStringLiteral("b\uFF5E"), QStringLiteral("App.app/Contents/x"),
                                QStringLiteral("App.app/Contents"), QStringLiteral("Caf\u00e9"), QStringLiteral("Cafz"),
                                QStringLiteral("App.app"), QStringLiteral("App.app-x"), QStringLiteral("App.app.txt")}) {
        entries.append({path, QStringLiteral("directory"), 0, {}, {}});
    }
    sortStageEntries(entries);
    // "-" (0x2D) and "." (0x2E) sort before "/" (0x2F); U+1F600 sorts after U+FF5E in
    // UTF-8 although its UTF-16 form (a surrogate pair) would sort first.
    EXPECT_EQ(paths(entries), (QStringList{"d App.app", "d App.app-x", "d App.app.txt", "d App.app/Contents",
                                           "d App.app/Contents/x", "d Cafz", QStringLiteral("d Caf\u00e9"),
                                           QStringLiteral("d b\uFF5E"), QStringLiteral("d b\U0001F600")}));
}

TEST(StageNameBinding, NeedsTheExactPrefixAndAVersionFourNonce)
{
    EXPECT_TRUE(isStageNameBoundToNonce(QStringLiteral("updrover_stage_") + sf::nonceA, sf::nonceA));
    EXPECT_FALSE(isStageNameBoundToNonce(QStringLiteral("updrover_stage_") + sf::nonceA, sf::nonceB));
    EXPECT_FALSE(isStageNameBoundToNonce(QStringLiteral("updrover_stage_") + sf::nonceA + u'x', sf::nonceA));
    EXPECT_FALSE(isStageNameBoundToNonce(QStringLiteral("Updrover_stage_") + sf::nonceA, sf::nonceA));
    EXPECT_FALSE(isStageNameBoundToNonce(QStringLiteral("updrover_stage_") + sf::nonceA.toUpper(), sf::nonceA.toUpper()));
    const QString versionOne = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_FALSE(isStageNameBoundToNonce(QStringLiteral("updrover_stage_") + versionOne, versionOne));
}

TEST(StageMarkerBytes, SmallStageGivesTheCanonicalMarkerWithoutTrailingNewline)
{
    QTemporaryDir dir;
    const QString stage = sf::makeStage(dir.path(), sf::nonceA);
    sf::fillSmallStage(stage);
    const StageProvenanceMarker marker{1, sf::nonceA, QStringLiteral("com.quorvane.app"), sf::digestB, sf::digestA,
                                       StageInventoryWalk(stage).run()};
    EXPECT_EQ(stageProvenanceMarkerBytes(marker), sf::smallStageMarker());
}

TEST(StageInventoryWalk, ListsEverythingWithoutFollowingLinksAndSkipsOnlyTheRootMarker)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    sf::writeFile(outside.filePath("secret"), "secret");
    const QString stage = sf::makeStage(dir.path(), sf::nonceA);
    sf::makeBundle(stage + "/Quorvane.app", "com.quorvane.app");
    sf::writeFile(stage + "/.updrover_stage_provenance.json", "{}");
    sf::writeFile(stage + "/Quorvane.app/Contents/.updrover_stage_provenance.json", "{}");
    sf::writeFile(stage + "/.hidden", "");
    sf::writeFile(stage + "/big.bin", QByteArray(3 * 1024 + 5, 'x'));

    StageInventoryWalk walk(stage, 1024);
    int steps = 0;
    while (walk.advance()) {
        ++steps;
    }
    const QList<StageProvenanceEntry> entries = walk.takeEntries();
    EXPECT_EQ(paths(entries),
              (QStringList{"f .hidden", "d Quorvane.app", "d Quorvane.app/Contents", "f Quorvane.app/Contents/.updrover_stage_provenance.json",
                           "d Quorvane.app/Contents/Frameworks", "d Quorvane.app/Contents/Frameworks/Kit.framework",
                           "d Quorvane.app/Contents/Frameworks/Kit.framework/Versions",
                           "d Quorvane.app/Contents/Frameworks/Kit.framework/Versions/A",
                           "f Quorvane.app/Contents/Frameworks/Kit.framework/Versions/A/Kit",
                           "s Quorvane.app/Contents/Frameworks/Kit.framework/Versions/Current -> A",
                           "f Quorvane.app/Contents/Info.plist", "d Quorvane.app/Contents/MacOS",
                           "f Quorvane.app/Contents/MacOS/Quorvane", "f big.bin"}));
    const StageProvenanceEntry &big = entries.last();
    EXPECT_EQ(big.length, 3 * 1024 + 5);
    EXPECT_EQ(big.sha256, QString::fromLatin1(QCryptographicHash::hash(QByteArray(3 * 1024 + 5, 'x'), QCryptographicHash::Sha256).toHex()));
    // The large file was hashed a chunk per step.
    EXPECT_GT(steps, 4 + int(entries.size()));
    EXPECT_EQ(entries.first().sha256, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(StageInventoryWalk, RefusesObjectsAndNamesTheMarkerCannotHoldSafely)
{
    const struct {
        const char *name;
        std::function<void(const QString &stage)> plant;
        const char *reason;
        const char *text;
    } cases[] = {
        {"a pipe", [](const QString &s) { sf::makeFifo(s + "/pipe"); }, "unsupportedEntry", "pipe"},
        {"a pipe deep down", [](const QString &s) { sf::makeDirectory(s + "/a/b"); sf::makeFifo(s + "/a/b/p"); },
         "unsupportedEntry", "a/b/p"},
        {"a link with a parent segment", [](const QString &s) { sf::makeLink(s + "/up", "../outside"); },
         "invalidSymlinkTarget", "../outside"},
        {"a link to an absolute path", [](const QString &s) { sf::makeLink(s + "/abs", "/etc"); },
         "invalidSymlinkTarget", "/etc"},
        {"a link with a backslash", [](const QString &s) { sf::makeLink(s + "/back", "a\\b"); }, "ok", ""},
        {"a link with a backslash parent", [](const QString &s) { sf::makeLink(s + "/back", "..\\x"); },
         "invalidSymlinkTarget", "../x"},
        {"a dangling link", [](const QString &s) { sf::makeLink(s + "/gone", "nothing-here"); }, "ok", ""},
        {"a name with a backslash", [](const QString &s) { sf::writeFile(s + "/a\\b", ""); }, "invalidInventoryPath",
         "a\\b"},
        {"a top-level drive name", [](const QString &s) { sf::writeFile(s + "/C:x", ""); }, "invalidInventoryPath",
         "C:x"},
        {"a name that is not UTF-8",
         [](const QString &s) {
             const QByteArray name = QFile::encodeName(s) + "/bad\xff";
             ::close(::open(name.constData(), O_CREAT | O_WRONLY, 0600));
         },
         "invalidInventoryPath", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString stage = sf::makeStage(dir.path(), sf::nonceA);
        c.plant(stage);
        QString text;
        EXPECT_EQ(walkFailure(stage, &text), c.reason);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        // QTemporaryDir cannot remove a name that is not UTF-8 by itself.
        removeTreeWithoutFollowingLinks(stage);
    }
}

TEST(StageInventoryWalk, LinkTargetsKeepTheirTextWithBackslashesTurned)
{
    QTemporaryDir dir;
    sf::makeLink(dir.filePath("back"), "a\\b");
    const QList<StageProvenanceEntry> entries = StageInventoryWalk(dir.path()).run();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().target, QStringLiteral("a/b"));
}

TEST(StageInventoryWalk, ARootThatIsALinkOrMissingCannotStart)
{
    QTemporaryDir dir;
    const QString stage = sf::makeStage(dir.path(), sf::nonceA);
    sf::makeLink(dir.filePath("alias"), QFile::encodeName(stage));
    EXPECT_EQ(walkFailure(dir.filePath("alias")), "cannotStart");
    EXPECT_EQ(walkFailure(dir.filePath("missing")), "cannotStart");
}

TEST(StageLinkContainment, JoinsTheLinkDirectoryAndTheTarget)
{
    EXPECT_TRUE(stageLinkStaysInside(u"a/b", u"../c"));
    EXPECT_TRUE(stageLinkStaysInside(u"a", u".."));
    EXPECT_FALSE(stageLinkStaysInside(u"a", u"../.."));
    EXPECT_FALSE(stageLinkStaysInside(u"", u".."));
    EXPECT_FALSE(stageLinkStaysInside(u"a", u"/a"));
}

TEST(TreeRemoval, RemovesLinksButNeverWhatTheyPointTo)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString keep = sf::writeFile(outside.filePath("keep/file"), "keep");
    const QString stage = sf::makeStage(dir.path(), sf::nonceA);
    sf::makeLink(stage + "/to-dir", QFile::encodeName(outside.filePath("keep")));
    sf::makeLink(stage + "/to-file", QFile::encodeName(keep));
    sf::writeFile(stage + "/a/b/c", "x");
    EXPECT_TRUE(removeTreeWithoutFollowingLinks(stage));
    EXPECT_FALSE(QFileInfo::exists(stage));
    EXPECT_TRUE(QFileInfo::exists(keep));

    QString reason;
    EXPECT_FALSE(removeTreeWithoutFollowingLinks(dir.filePath("missing"), &reason));
    EXPECT_FALSE(reason.isEmpty());
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

TEST(PrivateStagingRoot, PrefersAUsableRuntimeDirectoryElseAPerUserFolderInTheTemporaryDirectory)
{
    QTemporaryDir runtime;
    QTemporaryDir temporary;
    const uid_t user = ::getuid();
    EXPECT_EQ(privateStagingRootPath(runtime.path(), temporary.path(), user), runtime.path() + "/updrover-stages");
    const QString fallback = temporary.path() + QStringLiteral("/updrover-stages-%1").arg(user);
    EXPECT_EQ(privateStagingRootPath(QString(), temporary.path(), user), fallback);
    EXPECT_EQ(privateStagingRootPath(QStringLiteral("relative/run"), temporary.path(), user), fallback);
    EXPECT_EQ(privateStagingRootPath(runtime.filePath("missing"), temporary.path(), user), fallback);
    sf::makeLink(temporary.filePath("run-link"), QFile::encodeName(runtime.path()));
    EXPECT_EQ(privateStagingRootPath(temporary.filePath("run-link"), temporary.path(), user), fallback);
    EXPECT_EQ(privateStagingRootPath(runtime.path(), temporary.path(), user + 1), temporary.path() + QStringLiteral("/updrover-stages-%1").arg(user + 1));
}

TEST(PrivateStagingRoot, ThisProcessStagesInTheUsersCacheFolderNeverInTheRuntimeFolder)
{
    QTemporaryDir home;
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QString cache = home.filePath("cache");
    const QString runtime = home.filePath("run");
    QDir().mkpath(runtime);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    QString root;
    try {
        root = ensureDefaultPrivateStagingRoot();
    } catch (const std::exception &error) {
        ADD_FAILURE() << error.what();
    }
    qputenv("XDG_CACHE_HOME", savedCache);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedCache.isNull()) {
        qunsetenv("XDG_CACHE_HOME");
    }
    if (savedRuntime.isNull()) {
        qunsetenv("XDG_RUNTIME_DIR");
    }
    // A missing cache folder is made for the user alone.
    EXPECT_EQ(root, cache + "/updrover-stages");
    EXPECT_EQ(modeOf(cache), 0700u);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_FALSE(QFileInfo::exists(runtime + "/updrover-stages"));
}

TEST(PrivateStagingRoot, IsCreatedOrTightenedToOwnerOnlyAndNeverTakenOverFromALink)
{
    QTemporaryDir temporary;
    const uid_t user = ::getuid();
    const QString root = temporary.filePath("stages");
    ::umask(022);
    EXPECT_EQ(ensurePrivateStagingRoot(root, user), root);
    EXPECT_EQ(modeOf(root), 0700u);

    ::chmod(QFile::encodeName(root).constData(), 0777);
    ensurePrivateStagingRoot(root, user);
    EXPECT_EQ(modeOf(root), 0700u);

    QTemporaryDir elsewhere;
    const QString planted = temporary.filePath("planted");
    sf::makeLink(planted, QFile::encodeName(elsewhere.path()));
    const auto failure = [&](const QString &path, uid_t owner) {
        try {
            ensurePrivateStagingRoot(path, owner);
        } catch (const PrivateStagingRootError &error) {
            return error.reason();
        }
        return QStringLiteral("ok");
    };
    EXPECT_EQ(failure(planted, user), "not a real directory");
    EXPECT_EQ(modeOf(elsewhere.path()), 0700u) << "QTemporaryDir's own mode, untouched";
    EXPECT_EQ(failure(sf::writeFile(temporary.filePath("file"), "x"), user), "not a real directory");
    // Another user's folder under the name: refused, and its mode left alone.
    ::chmod(QFile::encodeName(root).constData(), 0755);
    EXPECT_EQ(failure(root, user + 1), "owned by another user");
    EXPECT_EQ(modeOf(root), 0755u);
}

} // namespace
} // namespace qv::updrover::shared

#pragma once

#include "stage_provenance_core.h"
#include "runtime/core/error.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace qv::updrover::shared {

// Why an inventory was refused. Each side words it as its own error.
class StageInventoryError : public Error {
public:
    enum class Reason {
        // The stage root could not be opened as a directory.
        cannotStart,
        // A name that breaks the relative path rule or is not UTF-8; `text` is the path.
        invalidInventoryPath,
        // A link target that breaks the relative path rule; `text` is the target.
        invalidSymlinkTarget,
        // A link whose target leads out of the stage; `text` is the link's path.
        symlinkEscapes,
        // A pipe, socket or device.
        unsupportedEntry,
        // The operating system refused to examine, open or read an object.
        fileSystem,
    };

    StageInventoryError(Reason reason, QString text, QString absolutePath, QString systemReason = {});

    Reason reason() const { return _reason; }
    const QString &text() const { return _text; }
    // The object the refusal is about, as an absolute path.
    const QString &absolutePath() const { return _absolutePath; }
    // The operating system's words for cannotStart and fileSystem.
    const QString &systemReason() const { return _systemReason; }

private:
    Reason _reason;
    QString _text;
    QString _absolutePath;
    QString _systemReason;
};

// Every object under a stage root, as the marker lists it: files with their size and
// digest, directories, and links with their target. Links are never followed (nor
// entered), every object is opened relative to its already open directory, and the
// marker at the root is left out. The walk is split into small steps so the app can
// yield to its event loop between them while the native kit simply runs it through.
// Destroying an unfinished walk closes everything it holds open.
class StageInventoryWalk {
public:
    static constexpr qint64 defaultChunkBytes = qint64(1) << 20;

    explicit StageInventoryWalk(QString stageRoot, qint64 chunkBytes = defaultChunkBytes);
    ~StageInventoryWalk();
    StageInventoryWalk(const StageInventoryWalk &) = delete;
    StageInventoryWalk &operator=(const StageInventoryWalk &) = delete;

    // One directory entry or one chunk of a file's content; false once the walk is
    // complete. StageInventoryError on the first refusal, after which the walk is over.
    bool advance();

    // The entries in inventory order; only after advance() gave false.
    QList<StageProvenanceEntry> takeEntries();

    // The whole walk at once.
    QList<StageProvenanceEntry> run();

private:
    struct OpenDirectory;
    struct OpenFile;

    void start();
    void visit(OpenDirectory &directory, const QByteArray &name);
    bool hashNextChunk();
    void close();
    [[noreturn]] void fail(StageInventoryError error);

    QString _root;
    qint64 _chunkBytes;
    bool _started = false;
    bool _finished = false;
    std::vector<std::unique_ptr<OpenDirectory>> _directories;
    std::unique_ptr<OpenFile> _file;
    QByteArray _buffer;
    QList<StageProvenanceEntry> _entries;
};

// Removes a tree without following any link inside it (a link is removed, not what it
// points to). False with the system's reason when something could not be removed.
bool removeTreeWithoutFollowingLinks(const QString &path, QString *systemReason = nullptr);

} // namespace qv::updrover::shared

#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QStringView>

#include <memory>

class QIODevice;

namespace qv::updrover::shared {

// Incremental SHA-256 through OpenSSL's libcrypto, which uses the CPU's SHA
// instructions where it has them. The one hash every update artifact, staged file and
// helper identity goes through, on both sides.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void addData(QByteArrayView bytes);
    // Reads `device` to its end; false when a read fails.
    bool addData(QIODevice *device);
    // The 32-byte digest of everything added; call once.
    QByteArray result();
    // The digest as 64 lower-case hexadecimal characters; call once.
    QString hexResult();

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

// SHA-256 as digest text: 64 lower-case hexadecimal characters. Digests are always
// compared as exact strings, so an upper-case digest never matches.
QString sha256DigestText(QByteArrayView bytes);

// True for exactly 64 characters of 0-9 and a-f (ASCII only; no other digits, no
// capitals, nothing before or after).
bool isDigestText(QStringView text);

// A file that could not be opened or read while hashing.
class FileDigestError : public Error {
public:
    FileDigestError(QString path, QString reason);

    const QString &path() const { return _path; }
    const QString &reason() const { return _reason; }

private:
    QString _path;
    QString _reason;
};

// SHA-256 over a file read in chunks, so an artifact of several gigabytes is never held
// in memory. Callers on an event loop hash a chunk per turn; others call run().
class FileSha256 {
public:
    static constexpr qint64 defaultChunkBytes = qint64(1) << 20;

    explicit FileSha256(const QString &path, qint64 chunkBytes = defaultChunkBytes);

    // Hashes the next chunk; false once the end of the file is reached.
    // FileDigestError when the file cannot be opened or read.
    bool hashNextChunk();

    // Hashes the rest of the file and gives the digest text.
    QString run();

    qint64 bytesHashed() const { return _bytesHashed; }

    // The digest text of everything hashed so far; call once, after the last chunk.
    QString digestText() const;

private:
    QFile _file;
    QByteArray _buffer;
    mutable Sha256 _hash;
    qint64 _bytesHashed = 0;
    bool _opened = false;
};

} // namespace qv::updrover::shared

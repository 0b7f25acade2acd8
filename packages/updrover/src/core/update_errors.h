#pragma once

#include "runtime/core/error.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <exception>

namespace qv::updrover {

// Root of the updater engine's errors. The message is a fixed English sentence with
// inserted values; callers pass these errors on unchanged.
class UpdateError : public Error {
public:
    explicit UpdateError(const QString &message);

    QString message() const { return QString::fromStdString(what()); }

    // The text form written to diagnostics and the error log: the message and what the
    // error names (argument, path, URL, command).
    virtual QString description() const { return message(); }
};

// Bad or inconsistent data.
class UpdateFormatError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// A refused rule or precondition.
class UpdateStateError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// An operation this installation does not offer.
class UpdateUnsupportedError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

class UpdateArgumentError : public UpdateError {
public:
    UpdateArgumentError(QString name, const QString &message);

    const QString &name() const { return _name; }
    QString description() const override;

private:
    QString _name;
};

class UpdateFileSystemError : public UpdateError {
public:
    UpdateFileSystemError(const QString &message, QString path);

    const QString &path() const { return _path; }
    QString description() const override;

private:
    QString _path;
};

// The application lies in a folder this user cannot write, so no update can replace
// it; the path is that folder. Raised before anything of the install exists.
class UpdateInstallLocationError : public UpdateFileSystemError {
public:
    explicit UpdateInstallLocationError(QString folder);
};

// The file system that holds the update's files has no room left for them; the path is
// where the write failed.
class UpdateDiskFullError : public UpdateFileSystemError {
public:
    explicit UpdateDiskFullError(QString path);
};

// This user cannot write the folder the update's files go to (read-only, or not theirs);
// the path is that folder.
class UpdateFolderNotWritableError : public UpdateFileSystemError {
public:
    explicit UpdateFolderNotWritableError(QString folder);
};

// Raises what a failed write of `path` deserves: UpdateDiskFullError when its file system
// is full, UpdateFolderNotWritableError when this user cannot write its folder, else
// UpdateFileSystemError with `message` and the system's reason. `systemError` is the
// errno the write left, 0 when it is not known (a buffered write): the file system is
// then examined.
[[noreturn]] void throwWriteFailure(const QString &message, const QString &path, int systemError = 0);

// What a failed tool (ditto) said, read for the system's reasons it names: raises
// UpdateDiskFullError (`path`) for a full disk or quota, UpdateFolderNotWritableError (the
// folder of `path`) for a read-only file system or a refused write; returns otherwise.
void throwStorageProblemNamedIn(const QString &toolOutput, const QString &path);

class UpdateHttpError : public UpdateError {
public:
    UpdateHttpError(const QString &message, QUrl url);

    const QUrl &url() const { return _url; }
    QString description() const override;

private:
    QUrl _url;
};

class UpdateProcessError : public UpdateError {
public:
    UpdateProcessError(const QString &message, QString executable, QStringList arguments);

    const QString &executable() const { return _executable; }
    const QStringList &arguments() const { return _arguments; }
    QString description() const override;

private:
    QString _executable;
    QStringList _arguments;
};

// A download that declared or delivered more bytes than its bound.
class UpdateDownloadSizeLimitException : public UpdateError {
public:
    UpdateDownloadSizeLimitException(QUrl uri, std::int64_t maximumBytes, std::int64_t receivedBytes);

    const QUrl &uri() const { return _uri; }
    std::int64_t maximumBytes() const { return _maximumBytes; }
    std::int64_t receivedBytes() const { return _receivedBytes; }

private:
    QUrl _uri;
    std::int64_t _maximumBytes;
    std::int64_t _receivedBytes;
};

// The text form of any caught failure: an update error's description, another
// exception's message, or "Unknown error" for anything else.
QString describeUpdateError(const std::exception_ptr &error);

} // namespace qv::updrover

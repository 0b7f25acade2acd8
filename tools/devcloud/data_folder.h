#pragma once

#include "runtime/core/error.h"
#include "runtime/core/json.h"
#include "runtime/core/private_file.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::devcloud {

// The data folder cannot be read or written.
class DataFolderError : public Error {
public:
    using Error::Error;
};

// What devcloud keeps across restarts, as a back end keeps its users' sessions and
// records: one JSON document per stand-in in a private folder. A save replaces the whole
// document in one step, so a devcloud killed at any moment leaves the old state or the
// new one, never part of either.
class DataFolder {
public:
    explicit DataFolder(QString path);

    // The folder of a devcloud run: $QUORVANE_DEVCLOUD_DATA, else quorvane-devcloud/data
    // in the user's data folder.
    static QString localFolder();

    const QString &path() const { return _path; }

    // The document `name` as last saved; nothing when none was. DataFolderError when it
    // cannot be read or is no JSON object.
    std::optional<Json> load(const QString &name) const;
    // Replaces the document `name`; DataFolderError when it cannot (the old one stays).
    void save(const QString &name, const Json &document) const;

    // Tests stop a save between its steps.
    void setAfterWriteStep(std::function<void(PrivateWriteStep)> hook) { _afterStep = std::move(hook); }

private:
    QString filePath(const QString &name) const;

    QString _path;
    std::function<void(PrivateWriteStep)> _afterStep;
};

// Saves a stand-in's state after a change, when it is kept in a folder; a change that
// could not be kept is answered as a failure (HttpError 500).
void keepDocument(const std::shared_ptr<DataFolder> &folder, const char *name, const std::function<Json()> &document);

// A stand-in's state continues from what `folder` holds and is kept there from now on.
// `State` has `folder`, `kDocument`, `document()` and `restore(saved)`.
template <typename State>
void takeFrom(State &state, std::shared_ptr<DataFolder> folder)
{
    if (const std::optional<Json> saved = folder->load(QString::fromLatin1(State::kDocument))) {
        state.restore(*saved);
    }
    state.folder = std::move(folder);
    state.folder->save(QString::fromLatin1(State::kDocument), state.document());
}

} // namespace qv::devcloud

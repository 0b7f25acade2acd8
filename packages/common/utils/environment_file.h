#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

// The environment file is missing, empty, or was asked for before it was loaded.
class EnvironmentFileError : public Error {
public:
    using Error::Error;
};

using EnvironmentEntries = std::vector<std::pair<QString, QString>>;

// Parses key=value text: comments, optional "export", quoted values with their escapes,
// and $NAME / ${NAME} references to keys defined on earlier lines. When a key occurs
// more than once the first occurrence wins. Entries keep the order of the file.
EnvironmentEntries parseEnvironmentText(const QString &text);

// The deployment's identity-service settings, read once at start-up into a key table.
class EnvironmentFile {
public:
    // Clears the table, reads `path` (a file or a Qt resource) and fills the table.
    // A missing or empty file is an EnvironmentFileError that names `displayName`.
    void load(const QString &path, const QString &displayName);
    // The same from the file's text, already read.
    void loadText(const QString &text, const QString &displayName);

    bool isLoaded() const { return _loaded; }

    // The value of `key`, or nothing; EnvironmentFileError before load().
    std::optional<QString> value(const QString &key) const;

private:
    EnvironmentEntries _entries;
    bool _loaded = false;
};

} // namespace qv

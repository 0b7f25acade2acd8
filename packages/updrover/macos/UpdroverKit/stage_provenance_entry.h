#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace qv::updroverkit {

// One object of a stage's inventory as its provenance marker records it.
struct StageProvenanceEntry {
    // Relative to the stage root, "/"-separated.
    QString path;
    // "file", "directory" or "symlink".
    QString kind;
    // A file's size in bytes, else 0.
    std::int64_t length = 0;
    // A file's digest text.
    std::optional<QString> sha256;
    // A symbolic link's target text.
    std::optional<QString> target;

    friend bool operator==(const StageProvenanceEntry &, const StageProvenanceEntry &) = default;
};

} // namespace qv::updroverkit

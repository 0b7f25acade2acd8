#pragma once

#include <QString>

#include <optional>

namespace qv::platform {

// The string value of `key` in the top-level dictionary of the XML property list at
// `path` (an Info.plist, for one); none when the file cannot be read or the key is absent
// or holds no string.
std::optional<QString> xmlPlistString(const QString &path, const QString &key);

} // namespace qv::platform

#pragma once

// The light half of runtime/core/json.h: names qv::Json without nlohmann's full header,
// which costs seconds in every file that includes it. Headers include this one; the
// sources that build, read or print JSON include runtime/core/json.h.
#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <string>

namespace qv {

// Ordered: keeps key order for wire messages, keeps 3 and 3.0 apart and holds 64-bit
// integers exactly.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

} // namespace qv

#pragma once

// All JSON in quorvane goes through nlohmann's ordered variant: it keeps key order
// for wire messages, keeps 3 and 3.0 apart and holds 64-bit integers exactly.
#include <nlohmann/json.hpp>

#include <QString>

namespace qv {

using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &text) { return text.toStdString(); }
inline QString fromStd(const std::string &text) { return QString::fromStdString(text); }

} // namespace qv

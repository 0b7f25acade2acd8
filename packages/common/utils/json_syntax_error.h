#pragma once

#include <QString>

#include <exception>

namespace qv {

// The text of a JSON reader's syntax failure (where and what went wrong), without the
// piece of input that the reader shows after it: that piece may be a token or
// dictated text, and the text ends up in logs and crash reports.
QString jsonSyntaxErrorText(const std::exception &error);

} // namespace qv

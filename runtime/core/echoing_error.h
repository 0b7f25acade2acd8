#pragma once

#include <exception>
#include <string>

namespace qv {

// Mixed into an exception whose message repeats words from outside (a back end's
// or a reader's), which may quote a value the user typed. Logs and crash reports
// show its kind instead: the operation or the field, never the value.
class EchoingError {
public:
    virtual ~EchoingError() = default;
    virtual std::string kind() const = 0;
};

// The text of `error` that may go to a log or a crash report.
inline std::string reportableMessage(const std::exception &error)
{
    if (const auto *echoing = dynamic_cast<const EchoingError *>(&error)) {
        return echoing->kind();
    }
    return error.what();
}

} // namespace qv

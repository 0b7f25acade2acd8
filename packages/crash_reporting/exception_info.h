#pragma once

#include <QString>

#include <exception>

namespace qv::crash {

// What a report says about a thrown object: its type and its text.
struct ExceptionInfo {
    QString type;    // demangled C++ type name, e.g. "qv::StateError"
    // what() of a std::exception (its kind when it echoes outside words); empty for
    // other thrown objects
    QString message;
};

// Never throws; a null pointer gives an empty type.
ExceptionInfo describeException(std::exception_ptr error) noexcept;

} // namespace qv::crash

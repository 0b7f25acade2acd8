#pragma once

#include "runtime/core/error.h"

#include <QString>

#include <optional>

namespace qv {

// Reading a required field whose value is absent.
class RequiredFieldError : public Error {
public:
    RequiredFieldError();

    QString recoverySuggestion() const;
    // The text of the failed null check underneath.
    QString underlyingError() const;
};

// A record's JSON holds a value of the wrong JSON type; no record is built.
class ModelJsonTypeError : public Error {
public:
    explicit ModelJsonTypeError(QString field);

    // The JSON key whose value was refused (empty for the record itself).
    const QString &field() const { return _field; }

private:
    QString _field;
};

// The value of a required field, or RequiredFieldError when it is absent.
template <typename T>
const T &requireField(const std::optional<T> &value)
{
    if (!value) {
        throw RequiredFieldError();
    }
    return *value;
}

} // namespace qv

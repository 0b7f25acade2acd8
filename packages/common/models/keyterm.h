#pragma once

#include "packages/common/models/record_fwd.h"

#include <QString>

#include <optional>

namespace qv {

// One vocabulary entry of the user-settings record.
class Keyterm {
public:
    static constexpr const char *typeName = "Keyterm";

    // `key` identifies the entry within the list (a random UUID for entries made here).
    Keyterm(QString key, QString term);

    static Keyterm fromJson(const Json &json);
    Json toJson() const;

    // Both raise RequiredFieldError when the stored entry lacks them.
    QString key() const;
    QString term() const;

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const Keyterm &a, const Keyterm &b);

private:
    friend struct records::RecordAccess;
    struct Data {
        std::optional<QString> key;
        std::optional<QString> term;
    };
    Keyterm() = default;
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const Keyterm &value, size_t seed = 0) noexcept;

} // namespace qv

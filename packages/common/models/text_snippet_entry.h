#pragma once

#include "packages/common/models/record_fwd.h"

#include <QString>

#include <optional>

namespace qv {

// One text snippet as the user-settings record stores it.
class TextSnippetEntry {
public:
    static constexpr const char *typeName = "TextSnippetEntry";

    TextSnippetEntry(QString id, QString trigger, QString text);

    static TextSnippetEntry fromJson(const Json &json);
    Json toJson() const;

    QString id() const { return _d.id; }
    // Both raise RequiredFieldError when the stored entry lacks them.
    QString trigger() const;
    QString text() const;

    QString toString() const;
    size_t hashCode() const;
    friend bool operator==(const TextSnippetEntry &a, const TextSnippetEntry &b);

private:
    friend struct records::RecordAccess;
    struct Data {
        QString id;
        std::optional<QString> trigger;
        std::optional<QString> text;
    };
    TextSnippetEntry() = default;
    template <typename Visit>
    static void visitFields(Visit &&visit);

    Data _d;
};

size_t qHash(const TextSnippetEntry &value, size_t seed = 0) noexcept;

} // namespace qv

#pragma once

#include "packages/common/models/json_fwd.h"
#include "packages/common/models/text_snippet_entry.h"

#include <QString>

namespace qv {

// One text snippet: the spoken trigger phrase and the text that replaces it.
struct TextSnippet {
    QString id;
    QString trigger;
    QString text;

    // Raises RequiredFieldError when the entry lacks its trigger or text.
    static TextSnippet fromEntry(const TextSnippetEntry &entry);
    TextSnippetEntry toEntry() const;
    // {"id", "trigger", "text"}
    Json toJson() const;

    friend bool operator==(const TextSnippet &, const TextSnippet &) = default;
};

size_t qHash(const TextSnippet &value, size_t seed = 0) noexcept;

} // namespace qv

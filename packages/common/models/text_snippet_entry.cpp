#include "text_snippet_entry.h"

#include "packages/common/models/record_fields.h"

namespace qv {

template <typename Visit>
void TextSnippetEntry::visitFields(Visit &&visit)
{
    visit("id", &Data::id);
    visit("trigger", &Data::trigger);
    visit("text", &Data::text);
}

TextSnippetEntry::TextSnippetEntry(QString id, QString trigger, QString text)
    : _d{std::move(id), std::move(trigger), std::move(text)}
{
}

QString TextSnippetEntry::trigger() const { return requireField(_d.trigger); }
QString TextSnippetEntry::text() const { return requireField(_d.text); }

QV_RECORD_COMMON_MEMBERS(TextSnippetEntry)

} // namespace qv

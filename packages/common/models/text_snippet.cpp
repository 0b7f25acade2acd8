#include "text_snippet.h"

#include "runtime/core/json.h"

#include <QHashFunctions>

namespace qv {

TextSnippet TextSnippet::fromEntry(const TextSnippetEntry &entry)
{
    return TextSnippet{entry.id(), entry.trigger(), entry.text()};
}

TextSnippetEntry TextSnippet::toEntry() const
{
    return TextSnippetEntry(id, trigger, text);
}

Json TextSnippet::toJson() const
{
    return Json{{"id", toStd(id)}, {"trigger", toStd(trigger)}, {"text", toStd(text)}};
}

size_t qHash(const TextSnippet &value, size_t seed) noexcept
{
    return qHashMulti(seed, value.id, value.trigger, value.text);
}

} // namespace qv

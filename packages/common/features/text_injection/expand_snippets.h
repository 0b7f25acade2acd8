#pragma once

#include "packages/common/models/text_snippet.h"

#include <QList>
#include <QString>

namespace qv {

// Replaces every spoken trigger phrase in `text` by its snippet's stored text. Triggers
// match ignoring case and only as whole words or phrases (letters and digits make up
// words; everything else is a boundary); the longest trigger wins at a position; the
// replacements are not scanned again and keep their own capitalisation.
QString expandSnippets(const QString &text, const QList<TextSnippet> &snippets);

} // namespace qv

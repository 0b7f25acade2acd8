#include "packages/common/features/text_injection/expand_snippets.h"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

// One UTF-16 code unit that is a letter or a number; a lone surrogate is neither.
bool isWordUnit(QChar unit)
{
    return unit.isLetterOrNumber();
}

struct Candidate {
    QString lowerTrigger;
    qsizetype length;
    const QString *replacement;
};

} // namespace

QString expandSnippets(const QString &text, const QList<TextSnippet> &snippets)
{
    std::vector<Candidate> candidates;
    for (const TextSnippet &snippet : snippets) {
        if (!snippet.trigger.isEmpty()) {
            candidates.push_back({snippet.trigger.toLower(), snippet.trigger.size(), &snippet.text});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.length > b.length; });
    if (candidates.empty() || text.isEmpty()) {
        return text;
    }

    const QString lower = text.toLower();
    const QStringView lowerView(lower);
    QString output;
    output.reserve(text.size());
    const qsizetype length = text.size();
    qsizetype p = 0;
    while (p < length) {
        const Candidate *match = nullptr;
        for (const Candidate &candidate : candidates) {
            const qsizetype end = p + candidate.length;
            if (end > length || !lowerView.mid(p).startsWith(candidate.lowerTrigger)) {
                continue;
            }
            if (p > 0 && isWordUnit(text.at(p - 1))) {
                continue;
            }
            if (end < length && isWordUnit(text.at(end))) {
                continue;
            }
            match = &candidate;
            break;
        }
        if (match) {
            output += *match->replacement;
            p += match->length;
        } else {
            output += text.at(p);
            ++p;
        }
    }
    return output;
}

} // namespace qv

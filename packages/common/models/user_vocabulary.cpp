#include "user_vocabulary.h"

#include <QSet>

namespace qv {

namespace {

constexpr int maxEntries = 100;
constexpr int maxLength = 49; // UTF-16 units
constexpr int maxWords = 5;

CatalogueText rule(const char *name)
{
    return CatalogueText{QStringLiteral("common.settings.dictionary.validation.") + QLatin1String(name), {}};
}

// The white space of ECMAScript's \s: unlike QChar::isSpace it includes U+FEFF and
// excludes U+0085; zero-width and other format characters are not white space.
bool isScriptWhiteSpace(char16_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Parts of a split at every run of white space; leading and trailing runs add an empty part.
int partCount(const QString &entry)
{
    int parts = 1;
    bool inRun = false;
    for (const QChar c : entry) {
        const bool space = isScriptWhiteSpace(c.unicode());
        if (space && !inRun) {
            ++parts;
        }
        inRun = space;
    }
    return parts;
}

bool hasUnsupportedCharacter(const QString &entry)
{
    for (const QChar c : entry) {
        switch (c.unicode()) {
        case u'<': case u'>': case u'{': case u'}': case u'[': case u']': case u'\\':
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

int uniqueVocabularyCount(const QStringList &terms, const QStringList &triggers)
{
    QSet<QString> distinct;
    for (const QString &text : terms) {
        distinct.insert(text.toLower());
    }
    for (const QString &text : triggers) {
        distinct.insert(text.toLower());
    }
    return int(distinct.size());
}

std::optional<CatalogueText> validateUserVocabulary(const QStringList &terms, const QStringList &triggers,
                                                    int previousCount)
{
    if (terms.size() > maxEntries) {
        return rule("tooManyEntries");
    }
    const int total = uniqueVocabularyCount(terms, triggers);
    if (total > maxEntries && total > previousCount) {
        return rule("tooManyWithTextSnippets");
    }
    if (uniqueVocabularyCount(terms, {}) < terms.size()) {
        return rule("duplicate");
    }
    for (const QStringList *list : {&terms, &triggers}) {
        for (const QString &entry : *list) {
            if (entry.size() > maxLength) {
                return rule("tooLong");
            }
            if (partCount(entry) > maxWords) {
                return rule("tooManyWords");
            }
            if (hasUnsupportedCharacter(entry)) {
                return rule("unsupportedCharacters");
            }
        }
    }
    return std::nullopt;
}

} // namespace qv

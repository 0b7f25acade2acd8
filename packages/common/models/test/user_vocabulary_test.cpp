#include "packages/common/models/user_vocabulary.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

QStringList numbered(const QString &prefix, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i) {
        list.append(prefix + QString::number(i));
    }
    return list;
}

// Six one-letter words joined by `separator`.
QString sixWords(char16_t separator)
{
    const QChar sep(separator);
    return QStringList({"a", "b", "c", "d", "e", "f"}).join(sep);
}

struct VocabularyCase {
    const char *name;
    QStringList terms;
    QStringList triggers;
    int previousCount;
    const char *failure; // the failing rule, nullptr when valid
};

TEST(ValidateUserVocabulary, AppliesTheRulesInOrder)
{
    QStringList hundredOneSameWord;
    for (int i = 0; i < 101; ++i) {
        hundredOneSameWord.append(i % 2 ? "word" : "WORD");
    }
    QStringList triggersSharingOneTerm = numbered("trigger", 40);
    triggersSharingOneTerm.append("TERM0");

    const VocabularyCase cases[] = {
        {"101 terms", hundredOneSameWord, {}, 0, "tooManyEntries"},
        {"100 terms", numbered("term", 100), {}, 0, nullptr},
        {"101 together, growing", numbered("term", 60), numbered("trigger", 41), 100, "tooManyWithTextSnippets"},
        {"101 together, not growing", numbered("term", 60), numbered("trigger", 41), 101, nullptr},
        {"term equal to a trigger counts once", numbered("term", 60), triggersSharingOneTerm, 0, nullptr},
        {"terms differing in case", {"Aspirin", "aspirin"}, {}, 0, "duplicate"},
        {"trailing space makes another term", {"Aspirin", "Aspirin "}, {}, 0, nullptr},
        {"triggers are not checked for duplicates", {}, {"sig", "SIG"}, 0, nullptr},
        {"49 characters", {QString(49, 'x')}, {}, 0, nullptr},
        {"50 characters", {QString(50, 'x')}, {}, 0, "tooLong"},
        {"49 umlauts", {QString(49, QChar(0x00E4))}, {}, 0, nullptr},
        {"25 emoji are 50 UTF-16 units", {QString::fromUtf8("\xF0\x9F\x98\x80").repeated(25)}, {}, 0, "tooLong"},
        {"five words", {"a b c d e"}, {}, 0, nullptr},
        {"runs of mixed white space split once", {"a  b\t\tc\r\nd \u3000e"}, {}, 0, nullptr},
        {"six words", {"a b c d e f"}, {}, 0, "tooManyWords"},
        {"leading blank adds a part", {" a b c d e"}, {}, 0, "tooManyWords"},
        {"trailing blank adds a part", {}, {"a b c d e "}, 0, "tooManyWords"},
        {"no-break space separates", {sixWords(0x00A0)}, {}, 0, "tooManyWords"},
        {"byte order mark separates", {sixWords(0xFEFF)}, {}, 0, "tooManyWords"},
        {"ideographic space separates", {sixWords(0x3000)}, {}, 0, "tooManyWords"},
        {"line separator separates", {sixWords(0x2028)}, {}, 0, "tooManyWords"},
        {"next-line control does not separate", {sixWords(0x0085)}, {}, 0, nullptr},
        {"zero-width space does not separate", {sixWords(0x200B)}, {}, 0, nullptr},
        {"mongolian vowel separator does not separate", {sixWords(0x180E)}, {}, 0, nullptr},
        {"bracketed trigger", {"ok"}, {"[sig]"}, 0, "unsupportedCharacters"},
        {"backslash", {"a\\b"}, {}, 0, "unsupportedCharacters"},
        {"angle and curly brackets", {"x"}, {"<a>", "{b}"}, 0, "unsupportedCharacters"},
        {"length is tested before characters", {QString(49, 'x') + "]"}, {}, 0, "tooLong"},
        {"words are tested before characters", {"a b c d e {f}"}, {}, 0, "tooManyWords"},
        {"terms are tested before triggers", {"<a>"}, {QString(60, 'y')}, 0, "unsupportedCharacters"},
        {"entries are tested one after another", {"a b c d e f", QString(60, 'y')}, {}, 0, "tooManyWords"},
        {"empty term", {""}, {}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = validateUserVocabulary(c.terms, c.triggers, c.previousCount);
        if (c.failure) {
            ASSERT_TRUE(message.has_value());
            EXPECT_EQ(message->key, QStringLiteral("common.settings.dictionary.validation.") + c.failure);
        } else {
            EXPECT_FALSE(message.has_value()) << message->key.toStdString();
        }
    }
}

TEST(UniqueVocabularyCount, LowerCasesWithoutTrimming)
{
    EXPECT_EQ(uniqueVocabularyCount({"Aspirin", "aspirin", "aspirin "}, {"ASPIRIN", "sig"}), 3);
    EXPECT_EQ(uniqueVocabularyCount({}, {}), 0);
}

} // namespace
} // namespace qv

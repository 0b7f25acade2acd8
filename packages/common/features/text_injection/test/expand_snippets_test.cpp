#include "packages/common/features/text_injection/expand_snippets.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TextSnippet snippet(const char *trigger, const QString &text)
{
    return TextSnippet{QStringLiteral("id-") + QString::fromUtf8(trigger), QString::fromUtf8(trigger), text};
}

TEST(ExpandSnippets, ReplacesWholeTriggerPhrasesIgnoringCase)
{
    const QList<TextSnippet> snippets{
        snippet("mfg", QStringLiteral("Mit freundlichen Grüssen")),
        snippet("bs", QStringLiteral("Blutsenkung")),
        snippet("bs plus", QStringLiteral("Blutsenkung erhöht")),
        snippet("sig", QStringLiteral("Dr. med. A. Muster, mfg")),
        snippet("", QStringLiteral("never")),
        snippet("über", QStringLiteral("UEBER")),
    };
    const struct {
        const char *name;
        QString input;
        QString expected;
    } cases[] = {
        {"trigger before punctuation", QStringLiteral("Bitte MFG."), QStringLiteral("Bitte Mit freundlichen Grüssen.")},
        {"letter after the trigger", QStringLiteral("mfgx"), QStringLiteral("mfgx")},
        {"digit before the trigger", QStringLiteral("3mfg"), QStringLiteral("3mfg")},
        {"longest trigger first", QStringLiteral("bs plus 2"), QStringLiteral("Blutsenkung erhöht 2")},
        {"shorter trigger where the longer one does not fit", QStringLiteral("bs plu"),
         QStringLiteral("Blutsenkung plu")},
        {"text equal to a trigger", QStringLiteral("mfg"), QStringLiteral("Mit freundlichen Grüssen")},
        {"apostrophe and underscore are boundaries", QStringLiteral("mfg's _mfg_"),
         QStringLiteral("Mit freundlichen Grüssen's _Mit freundlichen Grüssen_")},
        {"replacement not scanned again", QStringLiteral("sig"), QStringLiteral("Dr. med. A. Muster, mfg")},
        {"inner spaces are not folded", QStringLiteral("bs  plus"), QStringLiteral("Blutsenkung  plus")},
        {"non-ASCII letters form words", QStringLiteral("Füber über"), QStringLiteral("Füber UEBER")},
        {"several matches, text between copied", QStringLiteral("MFG, bs; mfg"),
         QStringLiteral("Mit freundlichen Grüssen, Blutsenkung; Mit freundlichen Grüssen")},
        {"empty text", QString(), QString()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(expandSnippets(c.input, snippets), c.expected) << c.name;
    }
}

TEST(ExpandSnippets, NoSnippetsLeavesTheTextAlone)
{
    EXPECT_EQ(expandSnippets(QStringLiteral("Hallo Welt"), {}), QStringLiteral("Hallo Welt"));
}

} // namespace
} // namespace qv

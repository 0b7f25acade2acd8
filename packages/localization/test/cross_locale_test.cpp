// Rows whose text or shape one locale's table states for the others as well: texts kept
// alike in every locale, texts that differ on purpose, and rows that quote another key in
// some locales and are plain text in the rest.

#include "packages/localization/generated/translations.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace qv {

const Catalogue &appCatalogue();

namespace {

constexpr AppLocale::Value kAllLocales[] = {AppLocale::de, AppLocale::en, AppLocale::fr, AppLocale::it};

std::unique_ptr<Translations> rootOf(AppLocale::Value locale)
{
    switch (locale) {
    case AppLocale::de: return std::make_unique<Translations>();
    case AppLocale::en: return std::make_unique<TranslationsEn>();
    case AppLocale::fr: return std::make_unique<TranslationsFr>();
    case AppLocale::it: return std::make_unique<TranslationsIt>();
    }
    return nullptr;
}

// Finds a key by comparing whole keys one after the other, and gives -1 for an unknown one. The
// index is the position under which each locale's table holds its entry, so callers have to rule
// out -1 before using it there.
int keyIndex(std::u16string_view key)
{
    const KeySet &keys = *appCatalogue().keys;
    for (int k = 0; k < keys.count; ++k) {
        if (keys.keys[k] == key) {
            return k;
        }
    }
    return -1;
}

// The entry a root answers with: its own table's, else the German one.
const EntryDef &answeringEntry(const Translations &root, int k)
{
    // A null slot means the locale's table has no entry of its own. The German slot is then read
    // without a check, which relies on that table covering the key; k has to be a valid index.
    const EntryDef *own = root.meta().lookup->entries[k];
    return own ? *own : *root.baseMeta().lookup->entries[k];
}

std::string name(AppLocale locale)
{
    return locale.toString().toStdString();
}

// Holds one root per locale for the whole suite, so the three tests share them and only read. root
// and textOf depend on SetUpTestSuite having filled the map; at() throws if a locale is absent.
class CrossLocaleRows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const AppLocale::Value locale : kAllLocales) {
            roots[locale] = rootOf(locale);
        }
    }
    static void TearDownTestSuite() { roots.clear(); }

    static const Translations &root(AppLocale::Value locale) { return *roots.at(locale); }

    // The answer as text; entries with parameters are called with `arguments`.
    static QString textOf(AppLocale::Value locale, const QString &key, const Arguments &arguments)
    {
        const std::optional<CatalogueEntry> entry = root(locale)[key];
        if (!entry) {
            // A marker in place of a missing entry makes the comparison fail with a readable text
            // instead of reading an empty optional.
            return QStringLiteral("<nothing>");
        }
        if (const auto *text = std::get_if<QString>(&*entry)) {
            return *text;
        }
        return std::get<EntryBuilder>(*entry).text(arguments);
    }

    // Tells whether the locale's own table holds the key. The text alone cannot show this, because
    // a lookup that falls back to German also answers.
    static bool ownRow(AppLocale::Value locale, const QString &key)
    {
        const int k = keyIndex(std::u16string_view(reinterpret_cast<const char16_t *>(key.utf16()),
                                                    size_t(key.size())));
        // The index test comes first, so an unknown key gives false instead of reading entries at
        // -1.
        return k >= 0 && root(locale).meta().lookup->entries[k] != nullptr;
    }

    static inline std::map<AppLocale::Value, std::unique_ptr<Translations>> roots;
};

TEST_F(CrossLocaleRows, EachNamedLocaleAnswersWithTheStatedTextFromItsOwnTable)
{
    struct Case {
        const char *key;
        std::vector<AppLocale::Value> locales;
        QString expected;
        Arguments arguments = {};
    };
    const std::vector<AppLocale::Value> all(std::begin(kAllLocales), std::end(kAllLocales));
    // Each row is checked in the locales it lists and in no others. Grouping by locale lets one
    // key have several expected texts: for the time stamp "14:30", German gives "14:30 Uhr",
    // French "14:30 h", English and Italian the bare value.
    const Case cases[] = {
        // The same text in every locale.
        {"app.title", all, "quorvane."},
        {"common.settings.reportTemplates.structures.document.document", all, ""},
        {"common.settings.reportTemplates.generateDialog.skip", all, "Skip"},
        {"web.reports.sidePane.diagnoses.codingBetaTitle", all, "Codes"},
        {"desktop.onboarding.company.nameExample", all, "Acme"},
        // English words that German, English and French share.
        {"web.reports.formFilling.selector.vozUvoriSectionTitle", {AppLocale::de, AppLocale::en, AppLocale::fr},
         "vozUvori PDF templates"},
        {"assistant.researchPreview", {AppLocale::fr, AppLocale::it}, "Research Preview"},
        // A time stamp: German and French add their hour word, English and Italian the value alone.
        {"app.datetime.timestamp", {AppLocale::de}, "14:30 Uhr", {{"timestamp", TextArg("14:30")}}},
        {"app.datetime.timestamp", {AppLocale::fr}, "14:30 h", {{"timestamp", TextArg("14:30")}}},
        {"app.datetime.timestamp", {AppLocale::en, AppLocale::it}, "14:30", {{"timestamp", TextArg("14:30")}}},
        // French writes the number one as a word; the others insert the count.
        {"assistant.toolStatus.summaryWebSources", {AppLocale::fr}, "une source web", {{"count", TextArg(1)}}},
        {"assistant.toolStatus.summaryWebSources", {AppLocale::en}, "1 web source", {{"count", TextArg(1)}}},
        {"assistant.toolStatus.summaryWebSources", {AppLocale::it}, "1 fonte web", {{"count", TextArg(1)}}},
        {"assistant.toolStatus.summaryProducts", {AppLocale::fr}, "une information professionnelle",
         {{"count", TextArg(1)}}},
        {"assistant.toolStatus.summaryProducts", {AppLocale::en}, "1 product information document",
         {{"count", TextArg(1)}}},
        {"assistant.toolStatus.summaryProducts", {AppLocale::it}, "1 informazione professionale",
         {{"count", TextArg(1)}}},
    };
    for (const Case &c : cases) {
        const QString key = QString::fromUtf8(c.key);
        for (const AppLocale::Value locale : c.locales) {
            SCOPED_TRACE(name(locale) + " " + c.key);
            EXPECT_EQ(textOf(locale, key, c.arguments).toStdString(), c.expected.toStdString());
            // Needed besides the text check: where the expected text is the same in every locale,
            // a missing row would fall back to German and still match.
            EXPECT_TRUE(ownRow(locale, key)) << "falls back to German";
        }
    }
}

TEST_F(CrossLocaleRows, RowsToldInWordsKeepTheirDescribedShape)
{
    // Example hints: one text in every locale, each locale holding it itself.
    const QRegularExpression personName(QStringLiteral("^\\p{Lu}\\p{Ll}+ \\p{Lu}\\p{Ll}+$"));
    // A plus sign, one to three digits, then groups of two to four digits, each after a single
    // blank. "+00 12 345" fits, while a group of five digits does not.
    const QRegularExpression phoneNumber(QStringLiteral("^\\+\\d{1,3}( \\d{2,4})+$"));
    const std::pair<QString, QRegularExpression> hints[] = {
        {QStringLiteral("desktop.onboarding.profile.nameExample"), personName},
        {QStringLiteral("desktop.onboarding.company.phoneExample"), phoneNumber},
    };
    for (const auto &[key, shape] : hints) {
        // The German text is tested against the shape, then serves as the reference for every
        // locale, so the hint itself appears nowhere in the test.
        const QString german = textOf(AppLocale::de, key, {});
        EXPECT_TRUE(shape.match(german).hasMatch()) << key.toStdString() << ": " << german.toStdString();
        for (const AppLocale::Value locale : kAllLocales) {
            EXPECT_EQ(textOf(locale, key, {}), german) << name(locale) << " " << key.toStdString();
            EXPECT_TRUE(ownRow(locale, key)) << name(locale) << " " << key.toStdString();
        }
    }

    // The practice step: one sentence naming the product and its dictation.
    const QString key = QStringLiteral("desktop.onboarding.practice.description");
    // No full stop, exclamation or question mark may come before the closing full stop, so a
    // dotted abbreviation or a second sentence fails. Line breaks are allowed.
    const QRegularExpression oneSentence(QStringLiteral("^[^.!?]+\\.$"));
    const QString french = textOf(AppLocale::fr, key, {});
    EXPECT_TRUE(oneSentence.match(french).hasMatch()) << french.toStdString();
    EXPECT_TRUE(french.contains(u"quorvane") && french.contains(u"dictée")) << french.toStdString();
    // Italian names the feature by the product word followed by the feature's branded name.
    const QString italian = textOf(AppLocale::it, key, {});
    EXPECT_TRUE(oneSentence.match(italian).hasMatch()) << italian.toStdString();
    // Not anchored, so the pair may stand anywhere in the sentence, but the word after the product
    // has to start with a capital and go on with a small letter.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("quorvane \\p{Lu}\\p{Ll}+")).match(italian).hasMatch())
        << italian.toStdString();
}

// Looks at the pieces of the answering entry, because the finished text reads the same whether a
// word was quoted or typed in.
TEST_F(CrossLocaleRows, QuotingAnotherKeyDependsOnTheLocale)
{
    struct Case {
        const char16_t *key;
        const char16_t *quoted;
        std::set<AppLocale::Value> quotingIn; // plain text in the other locales
    };
    // The Italian-only rows also state that the other three locales write the words out, so
    // turning one of those into a link fails as well.
    const Case cases[] = {
        {u"app.user.username.preferred", u"app.user.username.label", {AppLocale::de, AppLocale::en, AppLocale::fr}},
        {u"mobile.barcodeCapture.barcodeCaptureView.qrCodeScan.failed.message", u"app.qrCode",
         {AppLocale::de, AppLocale::en, AppLocale::fr, AppLocale::it}},
        {u"common.reports.pushIntegration.optimizeWorkflow.description", u"app.qrCode", {AppLocale::it}},
        {u"common.reports.integrationFlowWidget.optimizeWorkflow.description", u"app.qrCode", {AppLocale::it}},
        {u"web.recording.mobileRecordingWidget.qrCodeDescription", u"app.qrCode", {AppLocale::it}},
        {u"mobile.reports.reportListWidget.start.qr.description", u"app.qrCode", {AppLocale::it}},
        {u"mobile.home.homePage.recording.start.qr.scan.button", u"app.qrCode", {AppLocale::it}},
        {u"mobile.home.homePage.recording.start.qr.description", u"app.qrCode", {AppLocale::it}},
    };
    for (const Case &c : cases) {
        const int k = keyIndex(c.key);
        const int quoted = keyIndex(c.quoted);
        // Stops before -1 could be used as an index, for instance after a key was renamed.
        ASSERT_GE(k, 0);
        ASSERT_GE(quoted, 0);
        for (const AppLocale::Value locale : kAllLocales) {
            SCOPED_TRACE(name(locale) + " " + QString::fromUtf16(c.key).toStdString());
            const EntryDef &entry = answeringEntry(root(locale), k);
            // Gathers the key index of every link among the entry's text pieces. Its plural forms
            // are not searched.
            std::vector<int> links;
            for (int p = 0; p < entry.text.count; ++p) {
                if (entry.text.pieces[p].kind == PieceKind::Link) {
                    links.push_back(entry.text.pieces[p].index);
                }
            }
            if (c.quotingIn.contains(locale)) {
                // Exactly one link, to the expected key; a second link or another target fails.
                EXPECT_EQ(links, std::vector<int>{quoted});
                // The quoted text is the locale's own: the answer contains it.
                const QString quotedText = std::get<QString>(*root(locale)[QString::fromUtf16(c.quoted)]);
                // std::get throws when the entry is a builder, so both keys of a quoting row have
                // to be plain texts without parameters.
                EXPECT_TRUE(std::get<QString>(*root(locale)[QString::fromUtf16(c.key)]).contains(quotedText));
            } else {
                EXPECT_TRUE(links.empty()) << "plain text expected";
            }
        }
    }
}

} // namespace
} // namespace qv

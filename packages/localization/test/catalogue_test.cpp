// The generated catalogue: key set, flat lookup on every root, typed tree against lookup.

#include "packages/localization/generated/translations.h"
#include "packages/localization/generated/typed_reads.h"
#include "packages/localization/localization_errors.h"

#include <gtest/gtest.h>

namespace qv {

const Catalogue &appCatalogue();

namespace {

// Builds one argument per parameter, of the sort the entry takes: spans for rich entries, the
// count for every parameter of a plural entry and for num_characters, and otherwise the name in
// angle brackets. With distinct markers such as <title>, a getter that swaps two text parameters
// yields a different text from the flat lookup.
Arguments sampleArguments(const EntryBuilder &builder, double count)
{
    Arguments arguments;
    for (const QString &name : builder.parameters()) {
        if (builder.kind() == EntryKind::Rich) {
            arguments.insert(name, makeTextSpan(QStringLiteral("<%1>").arg(name)));
        } else if (builder.kind() == EntryKind::Plural || name == u"num_characters") {
            arguments.insert(name, TextArg(count));
        } else {
            arguments.insert(name, TextArg(QStringLiteral("<%1>").arg(name)));
        }
    }
    return arguments;
}

// Makes new roots on every call and hands them to the caller. The German class is the base the
// others are stored as, so the loops treat all four alike.
std::vector<std::unique_ptr<Translations>> allRoots()
{
    std::vector<std::unique_ptr<Translations>> roots;
    roots.push_back(std::make_unique<Translations>());
    roots.push_back(std::make_unique<TranslationsEn>());
    roots.push_back(std::make_unique<TranslationsFr>());
    roots.push_back(std::make_unique<TranslationsIt>());
    return roots;
}

// English leaves out texts no screen of ours reads; those fall back to German.
TEST(Catalogue, GermanAndEnglishRootsAnswerEveryKey)
{
    const KeySet &keys = *appCatalogue().keys;
    // Stops here when the count differs, so adding or removing a key means changing this number as
    // well.
    ASSERT_EQ(keys.count, 1116);
    EXPECT_TRUE(catalogueProblems().isEmpty()) << catalogueProblems().join(u'\n').toStdString();
    const Translations de;
    const TranslationsEn en;
    for (int k = 0; k < keys.count; ++k) {
        // Wraps the table's UTF-16 units without copying, so the string must not outlive the key
        // table.
        const QString key = QString::fromRawData(reinterpret_cast<const QChar *>(keys.keys[k].data()),
                                                 qsizetype(keys.keys[k].size()));
        EXPECT_TRUE(de[key].has_value()) << key.toStdString();
        EXPECT_TRUE(en[key].has_value()) << key.toStdString();
    }
}

// Every typed getter, on every root, gives what the flat lookup gives for its key.
TEST(Catalogue, TypedTreeAgreesWithFlatLookup)
{
    const auto reads = typedReads();
    // An empty list would let the loops below pass without checking anything.
    ASSERT_FALSE(reads.empty());
    for (const auto &root : allRoots()) {
        const CatalogueRoot &flat = *root;
        for (const TypedRead &read : reads) {
            SCOPED_TRACE(read.key.toStdString() + " on " + root->meta().locale.toString().toStdString());
            if (read.map) {
                // A map has no entry under its own key; each member is looked up on its own, as
                // the map's key, a dot and the member name.
                EXPECT_FALSE(flat[read.key].has_value());
                const TextMap map = std::get<TextMap>(read.read(*root, {}));
                for (const auto &[name, text] : map) {
                    const QString memberKey = read.key + u'.' + name;
                    EXPECT_EQ(std::get<QString>(*flat[memberKey]), text);
                }
                continue;
            }
            const auto entry = flat[read.key];
            ASSERT_TRUE(entry.has_value());
            if (const auto *text = std::get_if<QString>(&*entry)) {
                EXPECT_EQ(std::get<QString>(read.read(*root, {})), *text);
                continue;
            }
            const EntryBuilder &builder = std::get<EntryBuilder>(*entry);
            // 0, 1 and 2 reach the zero, one and other forms where an entry has them. Entries that
            // are not plural run through the same three rounds, in which only num_characters
            // changes.
            for (double count : {0.0, 1.0, 2.0}) {
                const Arguments arguments = sampleArguments(builder, count);
                const TypedValue called = read.read(*root, arguments);
                if (builder.kind() == EntryKind::Rich) {
                    // Compared by their plain text, so differing styles or span objects go
                    // unnoticed.
                    EXPECT_EQ(std::get<TextSpanPtr>(called)->toPlainText(), builder.rich(arguments)->toPlainText());
                } else {
                    EXPECT_EQ(std::get<QString>(called), builder.text(arguments));
                }
            }
        }
    }
}

TEST(Catalogue, FlatLookupMatchesWholeKeysOnly)
{
    const TranslationsEn en;
    EXPECT_TRUE(en[u"app.cancel"].has_value());
    EXPECT_TRUE(en[u"desktop.permissions.windows.textInjection.description"].has_value());
    // Near misses: wrong case, a group instead of an entry, the key of a map, a trailing blank,
    // the empty key and an unknown one. A lookup that matched prefixes or trimmed its input would
    // fail here.
    for (const char16_t *missing : {u"App.cancel", u"app.auth", u"common.data.reportTemplateData.type", u"app.cancel ",
                                    u"", u"zzz.unknown"}) {
        EXPECT_FALSE(en[missing].has_value()) << QString::fromUtf16(missing).toStdString();
    }
    const TextMap types = en.common().data().reportTemplateData().type();
    // Checked first because the indexing below needs three members. Their order is not
    // alphabetical, so a sorted map would fail.
    ASSERT_EQ(types.size(), 3);
    EXPECT_EQ(types[0].first, u"Gynecology");
    EXPECT_EQ(types[1].first, u"General");
    EXPECT_EQ(types[2].first, u"Orthopedics");
}

TEST(Catalogue, GroupObjectsAreBuiltOncePerRoot)
{
    const Translations first;
    const TranslationsFr second;
    // Addresses are compared, not contents: a repeated call has to return the same group object,
    // at nested levels as well.
    EXPECT_EQ(&first.app(), &first.app());
    EXPECT_EQ(&first.desktop().onboarding().shortcut(), &first.desktop().onboarding().shortcut());
    // The casts to void pointers compare bare addresses, whatever the static types of the two
    // groups.
    EXPECT_NE(static_cast<const void *>(&first.app()), static_cast<const void *>(&second.app()));
    EXPECT_EQ(&first.desktop().root(), &first);
    // Three groups down, root() still has to lead to the French object and not to a German one.
    EXPECT_EQ(&second.desktop().permissions().microphone().root(), &second);
}

// Composed texts quote the root's own locale, also where a translated table
// falls back to a German entry.
TEST(Catalogue, LinkedEntriesReadTheRootsOwnLocale)
{
    for (const auto &root : allRoots()) {
        // Both sides come from the same root, so the expected texts need no list per locale; a
        // link resolved against the German table would differ wherever the translation does.
        EXPECT_EQ(root->common().settings().title(), root->app().settings());
        EXPECT_TRUE(root->app().backTo(QStringLiteral("X")).startsWith(root->app().back()));
    }
}

// Rows whose exact bytes are easy to lose: escapes, a decomposed umlaut, blanks at the
// ends of pieces, texts quoted from other keys, plural choices and the text form of counts.
TEST(Catalogue, GermanAndEnglishTextsKeepTheirExactForm)
{
    struct Case {
        AppLocale locale;
        QString key;
        Arguments arguments;
        QString expected;
    };
    // One shared span object, so that the rich rows can check that the very same pointer comes
    // back.
    const TextSpanPtr shortcut = makeTextSpan(QStringLiteral("<S>"));
    const Case cases[] = {
        {AppLocale::de, "common.settings.dictionary.validation.unsupportedCharacters", {},
         "Die folgenden Zeichen werden nicht unterstützt: < > { } [ ] \\"},
        {AppLocale::en, "common.settings.dictionary.validation.unsupportedCharacters", {},
         "The following characters are not supported: < > { } [ ] \\"},
        {AppLocale::de, "common.settings.general.personalData.label", {}, "Perso\u0308nliche Daten"},
        {AppLocale::de, "desktop.permissions.title", {}, "Erteile quorvane Berechtigungen\nauf deinem Computer"},
        {AppLocale::en, "desktop.permissions.title", {}, "Give quorvane permissions\non your computer"},
        {AppLocale::de, "desktop.onboarding.doubleTap.indicator", {{"shortcut", TextArg("fn")}},
         "Zum Testen fn zweimal drücken"},
        {AppLocale::de, "app.warn.empty", {{"attribute", TextArg("Name")}}, "Feld Name darf nicht leer sein."},
        {AppLocale::de, "desktop.onboarding.shortcut.description", {{"shortcut", shortcut}}, "Halte <S> gedrückt."},
        {AppLocale::en, "desktop.onboarding.practice.hint", {{"shortcut", shortcut}},
         "Press and hold <S> , speak a few words, then release the shortcut."},
        {AppLocale::en, "common.settings.loading.failed.message", {{"field", TextArg("Dictation")}},
         "Dictation could not be loaded."},
        {AppLocale::en, "common.reports.reportActionMenu.reportInfo", {{"edited_at", TextArg("today")}},
         "Last edited: \ntoday"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg("Start")}}, "Back to Start"},
        {AppLocale::en, "assistant.medicineCard.detailsLabel", {{"title", TextArg("X")}}, "More details: X"},
        {AppLocale::en, "assistant.medicineCard.detailsByMedicineLabel", {{"title", TextArg("X")}},
         "Details by medicine: X"},
        {AppLocale::en, "app.auth.password.requirements.atLeast.message",
         {{"character_type", TextArg("upper-case")}, {"num_characters", TextArg(1)}}, "at least 1 upper-case character"},
        {AppLocale::en, "app.auth.password.requirements.atLeast.message",
         {{"character_type", TextArg("upper-case")}, {"num_characters", TextArg(8)}}, "at least 8 upper-case characters"},
        {AppLocale::de, "common.reports.reportRating.rateInfo.result", {{"n", TextArg(0)}}, "Keine Bewertung"},
        {AppLocale::en, "common.reports.reportRating.rateInfo.result", {{"n", TextArg(0.0)}}, "No rating"},
        {AppLocale::en, "common.reports.reportRating.rateInfo.result", {{"n", TextArg(1)}}, "1 Star"},
        {AppLocale::en, "assistant.webSearch.sourceCount", {{"count", TextArg(0)}}, "0 sources"},
        {AppLocale::en, "assistant.webSearch.sourceCount", {{"count", TextArg(1.0)}}, "1 source"},
        {AppLocale::en, "assistant.webSearch.sourceCount", {{"count", TextArg(1.5)}}, "1.5 sources"},
        {AppLocale::en, "assistant.webSearch.sourceCount", {{"count", TextArg(-1)}}, "-1 sources"},
        {AppLocale::en, "assistant.history.expiresInDays", {{"count", TextArg(1)}}, "Deletes in 1 day"},
        {AppLocale::en, "assistant.unchecked.reason.sectionsNotEvaluated",
         {{"count", TextArg(2)}, {"sections", TextArg("4.1")}}, "sections 4.1 could not be evaluated"},
    };
    const Translations de;
    const TranslationsEn en;
    for (const Case &c : cases) {
        // Any locale other than de is read from the English root, so a French or Italian row would
        // need its root added here.
        const Translations &root = c.locale == AppLocale::de ? static_cast<const Translations &>(de) : en;
        SCOPED_TRACE(c.locale.toString().toStdString() + " " + c.key.toStdString());
        const auto entry = root[c.key];
        ASSERT_TRUE(entry.has_value());
        if (const auto *text = std::get_if<QString>(&*entry)) {
            // Compared as UTF-8 bytes, with no Unicode normalisation, which keeps the decomposed
            // umlaut distinct.
            EXPECT_EQ(text->toStdString(), c.expected.toStdString());
            continue;
        }
        const EntryBuilder &builder = std::get<EntryBuilder>(*entry);
        if (builder.kind() == EntryKind::Rich) {
            const TextSpanPtr rich = builder.rich(c.arguments);
            // A rich row needs its parameter inside the sentence: "Halte <S> gedrückt." splits
            // into "Halte ", the span and " gedrückt.", which makes three children.
            ASSERT_EQ(rich->children().size(), 3);
            EXPECT_EQ(rich->children()[1], shortcut);
            EXPECT_EQ(rich->toPlainText().toStdString(), c.expected.toStdString());
        } else {
            EXPECT_EQ(builder.text(c.arguments).toStdString(), c.expected.toStdString());
        }
    }
}

TEST(Catalogue, TranslatedRootsNeedTheirUnitBeforeSyncBuild)
{
    CatalogueUnits units;
    // German builds from an empty set of units; the other three have to throw, since no
    // asynchronous build has loaded their unit.
    EXPECT_NE(AppLocale(AppLocale::de).buildSync(units), nullptr);
    for (AppLocale::Value locale : {AppLocale::en, AppLocale::fr, AppLocale::it}) {
        EXPECT_THROW(AppLocale(locale).buildSync(units), CatalogueUnitNotLoadedError);
    }
}

} // namespace
} // namespace qv

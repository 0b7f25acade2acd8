// Lookup, parameters, plural choice and rich spans, on a small fixture catalogue.

#include "packages/localization/catalogue_root.h"
#include "packages/localization/localization_errors.h"
#include "packages/localization/plural_rules.h"

#include <gtest/gtest.h>

namespace qv {

// Exercises catalogue lookup on a fixed set of entries, one fresh root per locale. A lookup by key
// yields nothing, a plain text, or a builder that still needs its arguments; two small helpers
// unwrap the last two cases so that the tables can compare strings. Most tests run a table of
// locale, key and expected text through those helpers. The remaining ones look at span identity in
// rich entries and at the argument mistakes a builder must refuse.
const Catalogue &fixtureCatalogue();

namespace {

// Binds the fixture catalogue, so that a test chooses nothing but the locale. Building one per
// table row is the normal use here.
class FixtureRoot : public CatalogueRoot {
public:
    explicit FixtureRoot(AppLocale locale) : CatalogueRoot(fixtureCatalogue(), locale) {}
};

// An absent key becomes an empty optional, which stays distinct from a present but empty text. Use
// it for plain entries: on an entry with parameters std::get throws std::bad_variant_access.
std::optional<QString> textOf(const CatalogueRoot &root, const QString &key)
{
    const auto entry = root[key];
    if (!entry) {
        return std::nullopt;
    }
    return std::get<QString>(*entry);
}

// The key must exist and name an entry with parameters, because the optional is dereferenced
// without a check. A plain entry ends in std::bad_variant_access, which fails the test.
QString call(const CatalogueRoot &root, const QString &key, const Arguments &arguments)
{
    return std::get<EntryBuilder>(*root[key]).text(arguments);
}

TEST(CatalogueEntries, LookupByKey)
{
    struct Case {
        AppLocale locale;
        QString key;
        std::optional<QString> expected;
    };
    // Matching is exact: a capital letter or a trailing dot finds nothing. A group name finds
    // nothing either, so "common.data.type" is absent while its leaf "common.data.type.General"
    // answers "General".
    const Case cases[] = {
        {AppLocale::de, "app.cancel", "Abbrechen"},
        {AppLocale::en, "app.cancel", "Cancel"},
        {AppLocale::fr, "app.cancel", "Annuler"},
        {AppLocale::en, "App.cancel", std::nullopt},
        {AppLocale::en, "app.cancel.", std::nullopt},
        {AppLocale::en, "app", std::nullopt},
        {AppLocale::en, "app.count", std::nullopt},
        {AppLocale::en, "common.data.type", std::nullopt},
        {AppLocale::en, "common.data.type.General", "General"},
        {AppLocale::fr, "no.such.key", std::nullopt},
        // Braces in a plain text are ordinary characters.
        {AppLocale::en, "app.braces", "Plain {no_param} stays"},
        // Keys a translated table lacks come from the German table...
        {AppLocale::en, "app.onlyGerman", "Nur Deutsch"},
        {AppLocale::it, "app.settings", "Einstellungen"},
        // ...but their links read the root's own locale.
        {AppLocale::de, "app.seeSettings", "Siehe Einstellungen."},
        {AppLocale::en, "app.seeSettings", "Siehe Settings."},
        {AppLocale::fr, "app.seeSettings", "Siehe Réglages."},
    };
    for (const Case &c : cases) {
        const FixtureRoot root(c.locale);
        EXPECT_EQ(textOf(root, c.key), c.expected) << c.locale.toString().toStdString() << " " << c.key.toStdString();
    }
}

TEST(CatalogueEntries, ParametersAreInsertedByTheirTextForm)
{
    struct Case {
        AppLocale locale;
        QString key;
        Arguments arguments;
        QString expected;
    };
    // Whole doubles print without a fraction and large ones without an exponent: 3.0 gives "3" and
    // 1e20 gives all 21 digits. The French rows that start with German words show the fallback; in
    // the last one the quoted count entry is still French, hence "mindestens 0 élément (x)".
    const Case cases[] = {
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg("Start")}}, "Back to Start"},
        {AppLocale::fr, "app.backTo", {{"previous_step", TextArg("Start")}}, "Zurück zu Start"},
        // Values are never interpreted: braces, quotes and line breaks pass through.
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg("{previous_step}\n\"x\"")}}, "Back to {previous_step}\n\"x\""},
        {AppLocale::en, "app.escaped", {{"name", TextArg("v")}}, "{v}"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(-12)}}, "Back to -12"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(1234567)}}, "Back to 1234567"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(3.0)}}, "Back to 3"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(1.5)}}, "Back to 1.5"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(1e20)}}, "Back to 100000000000000000000"},
        {AppLocale::en, "app.backTo", {{"previous_step", TextArg(-4e15)}}, "Back to -4000000000000000"},
        // A quoted entry with parameters takes the caller's values of the same names.
        {AppLocale::en, "app.count.atLeast", {{"kind", TextArg("x")}, {"count", TextArg(1)}}, "at least 1 item (x)"},
        {AppLocale::en, "app.count.atLeast", {{"kind", TextArg("x")}, {"count", TextArg(8)}}, "at least 8 items (x)"},
        {AppLocale::fr, "app.count.atLeast", {{"kind", TextArg("x")}, {"count", TextArg(0)}}, "mindestens 0 élément (x)"},
    };
    for (const Case &c : cases) {
        const FixtureRoot root(c.locale);
        EXPECT_EQ(call(root, c.key, c.arguments), c.expected) << c.key.toStdString();
    }
}

TEST(CatalogueEntries, PluralChoiceFollowsTheLanguageRule)
{
    struct Case {
        AppLocale locale;
        double count;
        QString items;
        QString rating;
    };
    // The rating entry has its own text for 0, while the items entry leaves 0 to the language
    // rule: French answers with the singular, "0 élément", the other three with the plural. The
    // number keeps its decimal point in each language, and -1 takes the plural in all four.
    const Case cases[] = {
        {AppLocale::de, 0, "0 Einträge", "Keine Bewertung"},
        {AppLocale::de, 1, "1 Eintrag", "1 Stern"},
        {AppLocale::de, 1.5, "1.5 Einträge", "1.5 Sterne"},
        {AppLocale::de, 2, "2 Einträge", "2 Sterne"},
        {AppLocale::de, -1, "-1 Einträge", "-1 Sterne"},
        {AppLocale::en, 0, "0 items", "No rating"},
        {AppLocale::en, 1, "1 item", "1 star"},
        {AppLocale::en, 1.5, "1.5 items", "1.5 stars"},
        {AppLocale::en, 2, "2 items", "2 stars"},
        {AppLocale::en, -1, "-1 items", "-1 stars"},
        {AppLocale::fr, 0, "0 élément", "Aucune note"},
        {AppLocale::fr, 1, "1 élément", "1 étoile"},
        {AppLocale::fr, 1.5, "1.5 élément", "1.5 étoile"},
        {AppLocale::fr, 2, "2 éléments", "2 étoiles"},
        {AppLocale::fr, -1, "-1 éléments", "-1 étoiles"},
        {AppLocale::it, 0, "0 elementi", "Nessuna valutazione"},
        {AppLocale::it, 1, "1 elemento", "1 stella"},
        {AppLocale::it, 1.5, "1.5 elementi", "1.5 stelle"},
        {AppLocale::it, 2, "2 elementi", "2 stelle"},
        {AppLocale::it, -1, "-1 elementi", "-1 stelle"},
    };
    for (const Case &c : cases) {
        const FixtureRoot root(c.locale);
        // Two expectations share each row, so the trace names the locale and count for whichever
        // fails.
        SCOPED_TRACE(c.locale.toString().toStdString() + " " + std::to_string(c.count));
        EXPECT_EQ(call(root, "app.count.items", {{"count", TextArg(c.count)}}), c.items);
        EXPECT_EQ(call(root, "app.count.rating", {{"n", TextArg(c.count)}}), c.rating);
    }
    // French whole millions ask for `many` where an entry gives it.
    EXPECT_EQ(pluralRuleFr(2e6, {false, true, true}), PluralCategory::many);
    // The whole value decides, not its size: 2.5 million has a fraction and falls to `other`. The
    // next check keeps 2e6 but clears the last flag, and the answer changes from `many` to
    // `other`, so an entry without that form is never asked for it.
    EXPECT_EQ(pluralRuleFr(2.5e6, {false, true, true}), PluralCategory::other);
    EXPECT_EQ(pluralRuleFr(2e6, {false, true, false}), PluralCategory::other);
    // A language without a rule yields a null pointer, which a caller has to test before calling
    // through it.
    EXPECT_EQ(pluralRuleFor(u"pt"), nullptr);
}

TEST(CatalogueEntries, RichEntryPlacesTheCallersSpanBetweenFixedSpans)
{
    const FixtureRoot root(AppLocale::en);
    // This span has no text of its own, just two children, so its plain text is their
    // concatenation. Such a shape would show up at once if the builder flattened or copied it.
    const TextSpanPtr shortcut = std::make_shared<const TextSpan>(
        std::nullopt, QList<TextSpanPtr>{makeTextSpan("Ctrl"), makeTextSpan("Space")});
    const EntryBuilder builder = std::get<EntryBuilder>(*root[u"app.hint"]);
    const TextSpanPtr first = builder.rich({{"shortcut", shortcut}});
    const TextSpanPtr second = builder.rich({{"shortcut", shortcut}});

    EXPECT_FALSE(first->text().has_value());
    // Stops the test here on a wrong count, since the following lines index the children.
    ASSERT_EQ(first->children().size(), 3);
    EXPECT_EQ(first->children()[0]->text(), u"Press ");
    EXPECT_EQ(first->children()[1], shortcut);
    EXPECT_EQ(first->children()[2]->text(), u" now");
    EXPECT_NE(first, second);
    // Two calls give two outer spans, yet the fixed "Press " span is the same object in both.
    // These comparisons are on pointers, so an equal copy would not pass.
    EXPECT_EQ(first->children()[0], second->children()[0]);
    // The caller's span is placed as it is, not changed.
    EXPECT_EQ(shortcut->children().size(), 2);
    EXPECT_FALSE(shortcut->text().has_value());
    EXPECT_EQ(shortcut->toPlainText(), u"CtrlSpace");
}

TEST(CatalogueEntries, WrongArgumentsAreRefused)
{
    const FixtureRoot root(AppLocale::en);
    const auto builder = [&](const char *key) { return std::get<EntryBuilder>(*root[QString::fromUtf8(key)]); };
    // The refusals in order: a missing value, a span where text is wanted, text as a plural count,
    // text where a span is wanted, text() on a rich entry and rich() on a text entry. The last two
    // pass a fitting argument, so the wrong method alone causes the error.
    EXPECT_THROW(builder("app.backTo").text({}), CatalogueArgumentError);
    EXPECT_THROW(builder("app.backTo").text({{"previous_step", makeTextSpan("x")}}), CatalogueArgumentError);
    EXPECT_THROW(builder("app.count.items").text({{"count", TextArg("two")}}), CatalogueArgumentError);
    EXPECT_THROW(builder("app.hint").rich({{"shortcut", TextArg("x")}}), CatalogueArgumentError);
    EXPECT_THROW(builder("app.hint").text({{"shortcut", makeTextSpan("x")}}), CatalogueArgumentError);
    EXPECT_THROW(builder("app.backTo").rich({{"previous_step", TextArg("x")}}), CatalogueArgumentError);
}

} // namespace
} // namespace qv

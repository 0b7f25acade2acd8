/*
 * Checks the country catalogue against three kinds of input: a small handwritten list, documents
 * that must be refused, and the list embedded at build time. The small list goes through fromJson
 * and entries() to pin down exact orders and the English fallback. The embedded list is checked
 * for its size, its order in each locale and a few known names. The two helpers reduce entry lists
 * to names and positions so that the expectations stay short.
 */
#include "packages/localization/countries/country_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

QStringList namesOf(const QList<CountryEntry> &entries)
{
    QStringList names;
    for (const CountryEntry &entry : entries) {
        names << entry.name;
    }
    return names;
}

// Gives the position of a code in the sorted list, or -1 when no entry has it.
qsizetype indexOf(const QList<CountryEntry> &entries, const QString &code)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].code == code) {
            return i;
        }
    }
    return -1;
}

// A small list where German lacks a name for one code and names begin with umlauts,
// accents and either case.
const QByteArray kSmallList = R"({"countries": [
  {"code": "AT", "names": {"en": "Austria", "de": "Österreich", "fr": "Autriche", "it": "Austria"}},
  {"code": "OM", "names": {"en": "Oman", "de": "Oman", "fr": "Oman", "it": "Oman"}},
  {"code": "PA", "names": {"en": "Panama", "de": "Panama", "fr": "Panama", "it": "Panamá"}},
  {"code": "NO", "names": {"en": "Norway", "de": "Norwegen", "fr": "Norvège", "it": "Norvegia"}},
  {"code": "AE", "names": {"en": "United Arab Emirates", "de": "Vereinigte Arabische Emirate",
                           "fr": "Émirats arabes unis", "it": "Emirati Arabi Uniti"}},
  {"code": "EG", "names": {"en": "Egypt", "de": "Ägypten", "fr": "Égypte", "it": "egitto"}},
  {"code": "XK", "names": {"en": "Kosovo", "fr": "Kosovo", "it": "Kosovo"}},
  {"code": "KE", "names": {"en": "Kenya", "de": "Kenia", "fr": "Kenya", "it": "Kenya"}}
]})";

TEST(CountryCatalogue, NamesSortWithTheirPlainLetterAndIgnoreCase)
{
    const CountryCatalogue catalogue = CountryCatalogue::fromJson(kSmallList);
    struct Case {
        AppLocale locale;
        QStringList order;
    };
    // The orders follow from the sort keys: "oman" < "osterreich" < "panama" in German, and
    // "egypte" < "emirats arabes unis" in French. Compared unfolded, "Ä" and "É" would come after
    // "Z", as their code units are higher.
    const std::vector<Case> cases{
        // "Ägypten" among the A's, "Österreich" between "Oman" and "Panama".
        {AppLocale::de,
         {"Ägypten", "Kenia", "Kosovo", "Norwegen", "Oman", "Österreich", "Panama", "Vereinigte Arabische Emirate"}},
        {AppLocale::fr, {"Autriche", "Égypte", "Émirats arabes unis", "Kenya", "Kosovo", "Norvège", "Oman", "Panama"}},
        // A lower-case name sorts with the upper-case ones.
        {AppLocale::it,
         {"Austria", "egitto", "Emirati Arabi Uniti", "Kenya", "Kosovo", "Norvegia", "Oman", "Panamá"}},
    };
    for (const Case &c : cases) {
        // The locale is added to the message because the three cases share this one check.
        EXPECT_EQ(namesOf(catalogue.entries(c.locale)), c.order) << c.locale.toString().toStdString();
    }
}

TEST(CountryCatalogue, AMissingNameFallsBackToEnglishInThePlaceOfThatName)
{
    // XK has no "de" name in the small list, so its German entry can come only from the English
    // one.
    const QList<CountryEntry> german = CountryCatalogue::fromJson(kSmallList).entries(AppLocale::de);
    const qsizetype kosovo = indexOf(german, QStringLiteral("XK"));
    // Stops the test here, since the position is used as an index below and -1 would be out of
    // range.
    ASSERT_GE(kosovo, 0);
    EXPECT_EQ(german[kosovo].name, QStringLiteral("Kosovo"));
    // Both neighbours are checked to show that the fallback name was sorted in, not put at an end:
    // "kenia" < "kosovo" < "norwegen".
    EXPECT_EQ(german[kosovo - 1].name, QStringLiteral("Kenia"));
    EXPECT_EQ(german[kosovo + 1].name, QStringLiteral("Norwegen"));
}

TEST(CountryCatalogue, SortKeyFoldsAccentsAndCase)
{
    // Umlaut, ring, cedilla and tilde are each dropped as combining marks, while the space in "São
    // Tomé" stays in the key.
    EXPECT_EQ(CountryCatalogue::sortKey(QStringLiteral("Österreich")), QStringLiteral("osterreich"));
    EXPECT_EQ(CountryCatalogue::sortKey(QStringLiteral("Åland")), QStringLiteral("aland"));
    EXPECT_EQ(CountryCatalogue::sortKey(QStringLiteral("Curaçao")), QStringLiteral("curacao"));
    EXPECT_EQ(CountryCatalogue::sortKey(QStringLiteral("São Tomé")), QStringLiteral("sao tome"));
}

TEST(CountryCatalogue, ADamagedListIsRefused)
{
    // In order: text that does not parse, an object without "countries", a country without an
    // English name and one without a code. The third is caught by the catalogue's own check; the
    // others start as JSON exceptions and must come out as std::runtime_error too.
    for (const QByteArray &document : {QByteArray("not json"), QByteArray(R"({"list": []})"),
                                       QByteArray(R"({"countries": [{"code": "AT", "names": {"de": "Österreich"}}]})"),
                                       QByteArray(R"({"countries": [{"names": {"en": "Austria"}}]})")}) {
        EXPECT_THROW(CountryCatalogue::fromJson(document), std::runtime_error) << document.toStdString();
    }
}

// The embedded list, made from the system's iso-codes at build time.
TEST(CountryCatalogue, TheEmbeddedListNamesEveryCountryInEveryUiLanguage)
{
    const CountryCatalogue catalogue = CountryCatalogue::embedded();
    // iso-codes lists 249 countries and territories.
    EXPECT_EQ(catalogue.size(), 249);
    for (AppLocale::Value locale : AppLocale::values) {
        const QList<CountryEntry> entries = catalogue.entries(locale);
        // A country without a name in this locale must still be listed, so the count may not
        // shrink.
        ASSERT_EQ(entries.size(), catalogue.size());
        // The keys are worked out again from the shown names; equal neighbours count as sorted.
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const CountryEntry &a, const CountryEntry &b) {
            return CountryCatalogue::sortKey(a.name) < CountryCatalogue::sortKey(b.name);
        }));
        for (const CountryEntry &entry : entries) {
            EXPECT_EQ(entry.code.size(), 2);
            EXPECT_FALSE(entry.name.isEmpty());
        }
    }
    const QList<CountryEntry> german = catalogue.entries(AppLocale::de);
    EXPECT_EQ(german[indexOf(german, QStringLiteral("AT"))].name, QStringLiteral("Österreich"));
    EXPECT_EQ(german[indexOf(german, QStringLiteral("CH"))].name, QStringLiteral("Schweiz"));
    // The short common name, not the formal one.
    const QList<CountryEntry> english = catalogue.entries(AppLocale::en);
    // The generator prefers "common_name" over "name", which is what this entry shows.
    EXPECT_EQ(english[indexOf(english, QStringLiteral("BO"))].name, QStringLiteral("Bolivia"));
    EXPECT_EQ(catalogue.entries(AppLocale::fr)[0].code, QStringLiteral("AF"));
}

} // namespace
} // namespace qv

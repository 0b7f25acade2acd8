#pragma once

#include "packages/localization/app_locale.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>

namespace qv {

// One entry of a country list: the two-letter ISO 3166-1 code and the name to show.
struct CountryEntry {
    QString code;
    QString name;

    friend bool operator==(const CountryEntry &, const CountryEntry &) = default;
};

// The ISO 3166-1 countries and territories with their names in the UI languages.
// The app's list is made at build time from the system's iso-codes data and embedded.
class CountryCatalogue {
public:
    // The embedded list, read once per call; throws std::runtime_error when it is damaged.
    static CountryCatalogue embedded();
    // A list in the embedded format: {"countries": [{"code": "AT", "names": {"en": …, "de": …}}]}.
    // Throws std::runtime_error when `document` is not such a list or an entry has no
    // code or no English name.
    static CountryCatalogue fromJson(const QByteArray &document);

    qsizetype size() const { return _countries.size(); }

    // Every country, named in `locale` (in English where that language has no name for
    // it), in the order of sortKey.
    QList<CountryEntry> entries(AppLocale locale) const;

    // Accented letters folded to their base letters, then lower case; keys compare by
    // UTF-16 code unit, so "Österreich" sorts among the names with "O".
    static QString sortKey(const QString &label);

private:
    struct Country {
        QString code;
        std::array<QString, 4> names; // by AppLocale; empty where the language has none
    };

    QList<Country> _countries;
};

} // namespace qv

/*
 * Builds a country list from JSON and serves it per locale as code and name pairs in sorted order.
 * embedded() just fetches bytes from the Qt resources; parsing and checking happen in fromJson.
 * Because fromJson refuses a country without an English name, entries() can fall back to English
 * without a further check. Loading does not sort, so each entries() call sorts anew.
 */
#include "packages/localization/countries/country_catalogue.h"

#include "runtime/core/json.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

// The leading ":/" makes QFile read from the resources compiled into the program, not from the
// disk.
constexpr auto kEmbeddedPath = ":/localization/country_names.json";

} // namespace

CountryCatalogue CountryCatalogue::embedded()
{
    QFile file(QString::fromLatin1(kEmbeddedPath));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("The embedded country list is missing.");
    }
    return fromJson(file.readAll());
}

CountryCatalogue CountryCatalogue::fromJson(const QByteArray &document)
{
    CountryCatalogue catalogue;
    try {
        const Json root = Json::parse(document.constData(), document.constData() + document.size());
        for (const Json &entry : root.at("countries")) {
            Country country;
            country.code = QString::fromStdString(entry.at("code").get<std::string>());
            const Json &names = entry.at("names");
            for (AppLocale::Value locale : AppLocale::values) {
                const std::string language = AppLocale(locale).languageCode().toStdString();
                // A name that is missing or not a string is no error; its slot stays empty and
                // entries() fills in English.
                if (const auto found = names.find(language); found != names.end() && found->is_string()) {
                    country.names[locale] = QString::fromStdString(found->get<std::string>());
                }
            }
            if (country.code.isEmpty() || country.names[AppLocale::en].isEmpty()) {
                // Not a Json::exception, so it passes the catch below with its own message.
                throw std::runtime_error("A country has no code or no English name.");
            }
            catalogue._countries.append(std::move(country));
        }
    } catch (const Json::exception &) {
        throw std::runtime_error("The country list could not be read.");
    }
    return catalogue;
}

QList<CountryEntry> CountryCatalogue::entries(AppLocale locale) const
{
    // Keeping the key beside the entry means sortKey runs once per country, not at every
    // comparison.
    struct Keyed {
        QString key;
        CountryEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(_countries.size());
    for (const Country &country : _countries) {
        const QString &localized = country.names[locale];
        // Chosen before the key is made, so a fallback name sorts by its English spelling.
        const QString name = localized.isEmpty() ? country.names[AppLocale::en] : localized;
        keyed.push_back({sortKey(name), {country.code, name}});
    }
    // Stable, so two names with one key keep the list's order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) { return a.key < b.key; });
    QList<CountryEntry> result;
    result.reserve(qsizetype(keyed.size()));
    for (Keyed &item : keyed) {
        result.append(std::move(item.entry));
    }
    return result;
}

QString CountryCatalogue::sortKey(const QString &label)
{
    // Canonical decomposition splits "Ö" into "O" and a combining diaeresis; dropping
    // the combining marks leaves the base letter.
    const QString decomposed = label.normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (QChar c : decomposed) {
        // "Ägypten" becomes "Agypten" here and "agypten" after toLower; a letter with no
        // decomposition, such as "ø", is kept as it is.
        if (c.category() != QChar::Mark_NonSpacing) {
            folded.append(c);
        }
    }
    return folded.toLower();
}

} // namespace qv

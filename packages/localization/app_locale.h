#pragma once

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

namespace qv {

class AppLocale;
class Translations;

// The separately loadable text units of en, fr and it, one set per UI instance.
// German, the base locale, is always loaded.
class CatalogueUnits : public QObject {
    Q_OBJECT

public:
    explicit CatalogueUnits(QObject *parent = nullptr);

    bool isLoaded(AppLocale locale) const;
    // Loads the unit of `locale`; completes on a later turn of the event loop.
    QCoro::Task<void> load(AppLocale locale);
    // Throws CatalogueUnitNotLoadedError when the unit of `locale` is not loaded.
    void requireLoaded(AppLocale locale) const;

private:
    std::array<bool, 4> _loaded{true, false, false, false};
};

// The interface locales, in this order; de is the base locale.
class AppLocale {
public:
    enum Value : int { de, en, fr, it };

    constexpr AppLocale(Value value = de) : _value(value) {}
    constexpr operator Value() const { return _value; }

    static constexpr std::array<Value, 4> values{de, en, fr, it};

    static std::optional<AppLocale> fromLanguageCode(QStringView code);

    QString languageCode() const;
    // "AppLocale." followed by the value's name, as in "AppLocale.it".
    QString toString() const;

    // A new root of this locale; throws CatalogueUnitNotLoadedError for en, fr or it
    // while their unit is not loaded.
    std::unique_ptr<Translations> buildSync(const CatalogueUnits &units) const;
    // Loads the locale's unit if needed, then builds a new root.
    QCoro::Task<std::unique_ptr<Translations>> build(CatalogueUnits &units) const;

private:
    Value _value;
};

struct AppLocaleUtils {
    static constexpr AppLocale baseLocale() { return AppLocale::de; }
    // de, en, fr and it as toolkit locales, in this order.
    static QList<QLocale> supportedLocales();
};

} // namespace qv

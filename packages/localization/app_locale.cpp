#include "packages/localization/app_locale.h"

#include "packages/localization/generated/translations.h"
#include "packages/localization/localization_errors.h"

#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace qv {

CatalogueUnits::CatalogueUnits(QObject *parent)
    : QObject(parent)
{
}

bool CatalogueUnits::isLoaded(AppLocale locale) const
{
    return _loaded[locale];
}

QCoro::Task<void> CatalogueUnits::load(AppLocale locale)
{
    if (_loaded[locale]) {
        co_return;
    }
    // The timer belongs to this object: if it is destroyed first, the load never resumes.
    auto *turn = new QTimer(this);
    turn->setSingleShot(true);
    turn->start(0);
    co_await qCoro(turn, &QTimer::timeout);
    turn->deleteLater();
    _loaded[locale] = true;
}

void CatalogueUnits::requireLoaded(AppLocale locale) const
{
    if (!_loaded[locale]) {
        throw CatalogueUnitNotLoadedError();
    }
}

std::optional<AppLocale> AppLocale::fromLanguageCode(QStringView code)
{
    for (Value value : values) {
        if (AppLocale(value).languageCode() == code) {
            return AppLocale(value);
        }
    }
    return std::nullopt;
}

QString AppLocale::languageCode() const
{
    switch (_value) {
    case de: return QStringLiteral("de");
    case en: return QStringLiteral("en");
    case fr: return QStringLiteral("fr");
    case it: return QStringLiteral("it");
    }
    return {};
}

QString AppLocale::toString() const
{
    return QStringLiteral("AppLocale.") + languageCode();
}

std::unique_ptr<Translations> AppLocale::buildSync(const CatalogueUnits &units) const
{
    units.requireLoaded(*this);
    switch (_value) {
    case de: return std::make_unique<Translations>();
    case en: return std::make_unique<TranslationsEn>();
    case fr: return std::make_unique<TranslationsFr>();
    case it: return std::make_unique<TranslationsIt>();
    }
    return nullptr;
}

QCoro::Task<std::unique_ptr<Translations>> AppLocale::build(CatalogueUnits &units) const
{
    const AppLocale locale = *this;
    co_await units.load(locale);
    co_return locale.buildSync(units);
}

QList<QLocale> AppLocaleUtils::supportedLocales()
{
    QList<QLocale> locales;
    for (AppLocale::Value value : AppLocale::values) {
        locales.append(QLocale(AppLocale(value).languageCode()));
    }
    return locales;
}

} // namespace qv

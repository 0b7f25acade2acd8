#pragma once

#include "packages/localization/app_locale.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qv {

class ErrorReporter;

// The locale the operating system's preferred list asks for: the first entry whose
// language is de, en, fr or it; de when none is.
AppLocale chooseLocale(const QStringList &preferredLocales);

// The UI locale of one UI instance and the roots it has built, owned by the
// instance's context. Roots stay for the instance's life once built.
class LocaleSettings : public QObject {
    Q_OBJECT

public:
    using PreferredLocales = std::function<QStringList()>;

    // `preferredLocales` reports the operating system's list, most preferred first.
    LocaleSettings(ErrorReporter &errorReporter, PreferredLocales preferredLocales, QObject *parent = nullptr);
    ~LocaleSettings() override;

    // The operating system's list as Qt reports it.
    static QStringList systemPreferredLocales();

    // The locale made current last; de before any was.
    AppLocale currentLocale() const;
    // The root of the current locale, or the German root while that one is not built.
    const Translations &t() const;
    // The root built for `locale`, or nullptr.
    const Translations *rootOf(AppLocale locale) const;
    // Whether changes of the operating system's list are followed (set by every locale change).
    bool followsDeviceLocale() const { return _follow; }
    CatalogueUnits &units() { return _units; }

    // Chooses the locale from the operating system's list and makes it current once
    // its root is built.
    QCoro::Task<AppLocale> useDeviceLocale();
    QCoro::Task<void> setLocale(AppLocale locale);

    // Delivers a change of the operating system's list; follows it when following.
    void devicePreferredLocalesChanged();

Q_SIGNALS:
    // The root that t() gives is another object now; screens read their texts again.
    void currentRootChanged();

private:
    QCoro::Task<void> load(AppLocale locale);
    QCoro::Task<void> followDevice();
    void notifyIfRootChanged();

    ErrorReporter &_errorReporter;
    PreferredLocales _preferredLocales;
    CatalogueUnits _units;
    std::map<AppLocale::Value, std::unique_ptr<Translations>> _roots;
    std::set<AppLocale::Value> _building;
    std::optional<AppLocale> _current;
    bool _follow = false;
    quint64 _requests = 0;
    const Translations *_lastRoot = nullptr;
};

} // namespace qv

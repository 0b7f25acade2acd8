/*
 * Picks the UI locale and keeps one built text root per locale, with the German one as fallback. A
 * change runs through setLocale, which awaits load for the root, then makes the locale current and
 * signals if t() now answers with another object. The request counter and the set of running
 * builds keep overlapping changes in order.
 */
#include "packages/localization/locale_settings.h"

#include "packages/localization/generated/translations.h"
#include "runtime/core/error_reporter.h"

#include <QLocale>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

namespace qv {

// A well-formed tag counts when its language is supported; of the malformed ones only German is
// taken. So "en_US" becomes "en-US" and gives en, "en-US-POSIX" is skipped, and "de_DE.UTF-8"
// gives de.
AppLocale chooseLocale(const QStringList &preferredLocales)
{
    // language (2-3 lower-case letters), optional script (4 letters), optional region
    // (2 upper-case letters or 3 digits)
    static const QRegularExpression wellFormed(
        QStringLiteral("^[a-z]{2,3}(-[A-Za-z]{4})?(-([A-Z]{2}|[0-9]{3}))?$"));
    for (const QString &entry : preferredLocales) {
        QString tag = entry.trimmed();
        tag.replace(u'_', u'-');
        const QString language = tag.section(u'-', 0, 0);
        const std::optional<AppLocale> matched = AppLocale::fromLanguageCode(language);
        if (wellFormed.match(tag).hasMatch()) {
            if (matched) {
                return *matched;
            }
        } else if (language == u"de") {
            return AppLocale::de;
        }
    }
    return AppLocale::de;
}

LocaleSettings::LocaleSettings(ErrorReporter &errorReporter, PreferredLocales preferredLocales, QObject *parent)
    : QObject(parent),
      _errorReporter(errorReporter),
      _preferredLocales(std::move(preferredLocales))
{
    // Built synchronously, so t() has a root to return before any coroutine has run.
    _roots[AppLocale::de] = AppLocale(AppLocale::de).buildSync(_units);
    _lastRoot = _roots[AppLocale::de].get();
}

LocaleSettings::~LocaleSettings() = default;

QStringList LocaleSettings::systemPreferredLocales()
{
    return QLocale::system().uiLanguages();
}

AppLocale LocaleSettings::currentLocale() const
{
    return _current.value_or(AppLocale::de);
}

const Translations &LocaleSettings::t() const
{
    const Translations *root = rootOf(currentLocale());
    return root ? *root : *_roots.at(AppLocale::de);
}

const Translations *LocaleSettings::rootOf(AppLocale locale) const
{
    const auto found = _roots.find(locale);
    return found == _roots.end() ? nullptr : found->second.get();
}

QCoro::Task<AppLocale> LocaleSettings::useDeviceLocale()
{
    const AppLocale chosen = chooseLocale(_preferredLocales());
    co_await setLocale(chosen);
    co_return chosen;
}

QCoro::Task<void> LocaleSettings::setLocale(AppLocale locale)
{
    // Numbered before the wait: if en is request 1 and fr request 2, en resumes to find 2 and
    // leaves the locale alone.
    const quint64 request = ++_requests;
    co_await load(locale);
    // A later request wins even when this one's root finished building after it.
    if (request != _requests) {
        co_return;
    }
    _current = locale;
    _follow = true;
    notifyIfRootChanged();
}

QCoro::Task<void> LocaleSettings::load(AppLocale locale)
{
    // Returns at once while another call is building, so the caller may make a locale current
    // before its root exists; t() answers in German until then.
    if (_roots.count(locale) || _building.count(locale)) {
        co_return;
    }
    _building.insert(locale);
    std::unique_ptr<Translations> root;
    try {
        root = co_await locale.build(_units);
    } catch (...) {
        // Cleared on failure too, or later calls would return early and the root could not be
        // built.
        _building.erase(locale);
        throw;
    }
    _building.erase(locale);
    _roots[locale] = std::move(root);
    // A step that found this build running has already made the locale current.
    notifyIfRootChanged();
}

void LocaleSettings::devicePreferredLocalesChanged()
{
    if (!_follow) {
        return;
    }
    followDevice();
}

// No caller awaits this task, so a failed build is reported here instead of being lost.
QCoro::Task<void> LocaleSettings::followDevice()
{
    try {
        co_await setLocale(chooseLocale(_preferredLocales()));
    } catch (...) {
        _errorReporter.captureHandledError(std::current_exception(), QStringLiteral("LocaleSettings"));
    }
}

void LocaleSettings::notifyIfRootChanged()
{
    const Translations *root = &t();
    if (root != _lastRoot) {
        // Stored before the signal, so a slot that changes the locale again compares against the
        // new root.
        _lastRoot = root;
        Q_EMIT currentRootChanged();
    }
}

} // namespace qv

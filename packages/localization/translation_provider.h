#pragma once

#include "packages/localization/app_locale.h"

#include <QLocale>
#include <QWidget>

namespace qv {

class LocaleSettings;

// Hosts a UI instance's root view and hands it the current root: screens read it with
// Translations::of and rebuild their texts on translationsChanged.
class TranslationProvider : public QWidget {
    Q_OBJECT

public:
    TranslationProvider(LocaleSettings &settings, QWidget *rootView, QWidget *parent = nullptr);

    const Translations &translations() const { return *_root; }
    // The provided root's locale, and the same as a toolkit locale.
    AppLocale locale() const;
    QLocale toolkitLocale() const;

    // The nearest provider at or above `widget`; throws NoTranslationProviderError.
    static const TranslationProvider &of(const QWidget *widget);

Q_SIGNALS:
    void translationsChanged();

private:
    void follow();

    LocaleSettings &_settings;
    const Translations *_root;
};

} // namespace qv

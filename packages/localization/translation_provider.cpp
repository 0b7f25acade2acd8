#include "packages/localization/translation_provider.h"

#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/localization_errors.h"

#include <QVBoxLayout>

namespace qv {

TranslationProvider::TranslationProvider(LocaleSettings &settings, QWidget *rootView, QWidget *parent)
    : QWidget(parent),
      _settings(settings),
      _root(&settings.t())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (rootView) {
        layout->addWidget(rootView);
    }
    setLocale(toolkitLocale());
    connect(&settings, &LocaleSettings::currentRootChanged, this, &TranslationProvider::follow);
}

AppLocale TranslationProvider::locale() const
{
    return _root->meta().locale;
}

QLocale TranslationProvider::toolkitLocale() const
{
    return QLocale(locale().languageCode());
}

const TranslationProvider &TranslationProvider::of(const QWidget *widget)
{
    for (const QWidget *current = widget; current; current = current->parentWidget()) {
        if (const auto *provider = qobject_cast<const TranslationProvider *>(current)) {
            return *provider;
        }
    }
    throw NoTranslationProviderError();
}

void TranslationProvider::follow()
{
    const Translations *root = &_settings.t();
    if (root == _root) {
        return;
    }
    _root = root;
    setLocale(toolkitLocale());
    Q_EMIT translationsChanged();
}

const Translations &Translations::of(const QWidget *widget)
{
    return TranslationProvider::of(widget).translations();
}

} // namespace qv

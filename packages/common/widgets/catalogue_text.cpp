#include "packages/common/widgets/catalogue_text.h"

#include "packages/localization/translation_provider.h"

namespace qv {

const Translations &textsAt(const QWidget *widget)
{
    return TranslationProvider::of(widget).translations();
}

void followTexts(QWidget *widget, std::function<void()> retranslate)
{
    const TranslationProvider &provider = TranslationProvider::of(widget);
    QObject::connect(&provider, &TranslationProvider::translationsChanged, widget, retranslate);
    retranslate();
}

} // namespace qv

#include "packages/common/widgets/catalogue_text.h"

#include "packages/localization/localization_errors.h"
#include "packages/localization/translation_provider.h"

namespace qv {

const Translations &textsAt(const QWidget *widget)
{
    return TranslationProvider::of(widget).translations();
}

const Translations *textsOrNone(const QWidget *widget)
{
    try {
        return &textsAt(widget);
    } catch (const NoTranslationProviderError &) {
        return nullptr;
    }
}

void followTexts(QWidget *widget, std::function<void()> retranslate)
{
    const TranslationProvider &provider = TranslationProvider::of(widget);
    // A widget taken out of the provider's tree (a page replaced, waiting for its deletion)
    // has no texts to follow.
    QObject::connect(&provider, &TranslationProvider::translationsChanged, widget, [widget, retranslate] {
        if (textsOrNone(widget)) {
            retranslate();
        }
    });
    retranslate();
}

} // namespace qv

/*
 * Maps a count to a plural category for each of the four languages, limited to the forms an entry
 * offers. The rules decide the wanted category and pass it to given, which falls back to other
 * when the form is absent. pluralRuleFor hands out the rule as a function pointer.
 */
#include "packages/localization/plural_rules.h"

#include <cmath>

namespace qv {
namespace {

PluralCategory given(PluralCategory wanted, PluralForms forms)
{
    switch (wanted) {
    case PluralCategory::zero: return forms.zero ? wanted : PluralCategory::other;
    case PluralCategory::one: return forms.one ? wanted : PluralCategory::other;
    case PluralCategory::many: return forms.many ? wanted : PluralCategory::other;
    case PluralCategory::other: return wanted;
    }
    return PluralCategory::other;
}

bool isWhole(double count)
{
    // Infinity equals its own truncation, so it has to be ruled out separately.
    return std::isfinite(count) && count == std::trunc(count);
}

} // namespace

PluralCategory pluralRuleDe(double count, PluralForms forms)
{
    if (count == 0) {
        return given(PluralCategory::zero, forms);
    }
    if (count == 1) {
        return given(PluralCategory::one, forms);
    }
    return PluralCategory::other;
}

PluralCategory pluralRuleEn(double count, PluralForms forms)
{
    return pluralRuleDe(count, forms);
}

PluralCategory pluralRuleFr(double count, PluralForms forms)
{
    if (count == 0) {
        // Without a zero form, French 0 takes the singular form if there is one, otherwise other.
        return forms.zero ? PluralCategory::zero : given(PluralCategory::one, forms);
    }
    // Dropping the fraction makes 1.5 singular, while 0.5 truncates to 0 and ends at other.
    const double whole = std::trunc(count);
    if (whole == 1) {
        return given(PluralCategory::one, forms);
    }
    // 1000000 and 2000000 want many; 1000000.5 truncates to a multiple too but fails isWhole.
    if (whole != 0 && std::fmod(whole, 1e6) == 0 && isWhole(count)) {
        return given(PluralCategory::many, forms);
    }
    return PluralCategory::other;
}

PluralCategory pluralRuleIt(double count, PluralForms forms)
{
    if (count == 0) {
        return given(PluralCategory::zero, forms);
    }
    if (count == 1) {
        return given(PluralCategory::one, forms);
    }
    return PluralCategory::other;
}

PluralRule pluralRuleFor(QStringView languageCode)
{
    if (languageCode == u"de") {
        return pluralRuleDe;
    }
    if (languageCode == u"en") {
        return pluralRuleEn;
    }
    if (languageCode == u"fr") {
        return pluralRuleFr;
    }
    if (languageCode == u"it") {
        return pluralRuleIt;
    }
    return nullptr;
}

} // namespace qv

#pragma once

#include <QStringView>

namespace qv {

enum class PluralCategory { zero, one, many, other };

// Which forms a plural entry gives besides `other`, which every entry gives.
struct PluralForms {
    bool zero = false;
    bool one = false;
    bool many = false;
};

using PluralRule = PluralCategory (*)(double count, PluralForms given);

// The cardinal rules of the catalogue's languages. They differ from CLDR for fractions
// and negative counts on purpose: they reproduce the texts the catalogue has always shown.
PluralCategory pluralRuleDe(double count, PluralForms given);
PluralCategory pluralRuleEn(double count, PluralForms given);
PluralCategory pluralRuleFr(double count, PluralForms given);
PluralCategory pluralRuleIt(double count, PluralForms given);

// The rule for "de", "en", "fr" or "it"; nullptr for any other code.
PluralRule pluralRuleFor(QStringView languageCode);

} // namespace qv

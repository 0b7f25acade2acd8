/*
 * Builds changed copies of the onboarding state, decides whether the profile, company and goals
 * answers allow moving on, and names the enumerators. A change travels as a set of optional fields
 * that copyWith lays over a copy of the current state, so the original stays untouched. The
 * continue checks are computed from the stored answers on each call, so there is no flag to keep
 * in step with them. The company check goes through the member phone check to the free function,
 * so raw text and stored text follow one rule.
 */
#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"

#include <QRegularExpression>

namespace qv {

namespace {

// Matches one digit at a time, so the number of matches is the number of digits. The static is
// built on the first call and reused.
const QRegularExpression &phoneDigit()
{
    static const QRegularExpression pattern(QStringLiteral("[0-9]"));
    return pattern;
}

// One leading plus, then digit groups (bare or in parentheses) with at most one space,
// dot or hyphen between two groups.
const QRegularExpression &phoneFormat()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\+?(?:[0-9]+|\([0-9]+\))(?:[ .-]?(?:[0-9]+|\([0-9]+\)))*$)"));
    return pattern;
}

// An engaged optional wins even when it holds an empty string, false or an empty list, so a field
// can be blanked; only an absent one keeps the current value.
template <typename T>
T pick(const std::optional<T> &given, const T &current)
{
    return given ? *given : current;
}

} // namespace

QString toString(OnboardingStep step)
{
    // Without a default label, compilers that check switches over enums can point out an
    // enumerator added later but not named here.
    switch (step) {
    case OnboardingStep::profile: return QStringLiteral("profile");
    case OnboardingStep::company: return QStringLiteral("company");
    case OnboardingStep::goals: return QStringLiteral("goals");
    case OnboardingStep::microphoneTest: return QStringLiteral("microphoneTest");
    case OnboardingStep::shortcutTest: return QStringLiteral("shortcutTest");
    case OnboardingStep::doubleTapShortcutTest: return QStringLiteral("doubleTapShortcutTest");
    case OnboardingStep::practice: return QStringLiteral("practice");
    case OnboardingStep::selection: return QStringLiteral("selection");
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer; the
    // result is then a null string.
    return QString();
}

QString toString(OnboardingGoal goal)
{
    switch (goal) {
    case OnboardingGoal::writingEmails: return QStringLiteral("writingEmails");
    case OnboardingGoal::dictatingDocuments: return QStringLiteral("dictatingDocuments");
    case OnboardingGoal::sendingMessages: return QStringLiteral("sendingMessages");
    case OnboardingGoal::translatingTexts: return QStringLiteral("translatingTexts");
    case OnboardingGoal::takingNotes: return QStringLiteral("takingNotes");
    case OnboardingGoal::editingDocuments: return QStringLiteral("editingDocuments");
    case OnboardingGoal::somethingElse: return QStringLiteral("somethingElse");
    }
    return QString();
}

QString toString(CompanySize size)
{
    switch (size) {
    case CompanySize::justMyself: return QStringLiteral("justMyself");
    case CompanySize::twoToFour: return QStringLiteral("twoToFour");
    case CompanySize::fiveToNine: return QStringLiteral("fiveToNine");
    case CompanySize::tenToTwentyFour: return QStringLiteral("tenToTwentyFour");
    case CompanySize::twentyFiveToFortyNine: return QStringLiteral("twentyFiveToFortyNine");
    case CompanySize::fiftyToNinetyNine: return QStringLiteral("fiftyToNinetyNine");
    case CompanySize::moreThanHundred: return QStringLiteral("moreThanHundred");
    }
    return QString();
}

OnboardingState OnboardingState::copyWith(const OnboardingStateChange &change) const
{
    OnboardingState next = *this;
    next.name = pick(change.name, name);
    next.ehrSystem = pick(change.ehrSystem, ehrSystem);
    // The state's own field is optional too, so the types don't fit pick; an absent change leaves
    // the stored code alone.
    if (change.countryCode) {
        next.countryCode = change.countryCode;
    }
    next.companyName = pick(change.companyName, companyName);
    next.phoneNumber = pick(change.phoneNumber, phoneNumber);
    if (change.companySize) {
        next.companySize = change.companySize;
    }
    next.goals = pick(change.goals, goals);
    next.initialized = pick(change.initialized, initialized);
    next.completed = pick(change.completed, completed);
    next.step = pick(change.step, step);
    next.microphones = pick(change.microphones, microphones);
    // The outer optional says whether to change, the inner one is the new value, so a single
    // dereference can also store "none".
    if (change.selectedMicrophone) {
        next.selectedMicrophone = *change.selectedMicrophone;
    }
    next.microphoneTestBusy = pick(change.microphoneTestBusy, microphoneTestBusy);
    next.microphoneHeard = pick(change.microphoneHeard, microphoneHeard);
    next.microphoneLevels = pick(change.microphoneLevels, microphoneLevels);
    // An absent error means "keep the old one", so removing it needs a separate flag.
    if (change.clearMicrophoneTestError) {
        next.microphoneTestError.reset();
    } else if (change.microphoneTestError) {
        next.microphoneTestError = change.microphoneTestError;
    }
    next.shortcutPressed = pick(change.shortcutPressed, shortcutPressed);
    next.shortcutHelpVisible = pick(change.shortcutHelpVisible, shortcutHelpVisible);
    next.practiceText = pick(change.practiceText, practiceText);
    next.selectionText = pick(change.selectionText, selectionText);
    next.selectionEdited = pick(change.selectionEdited, selectionEdited);
    next.shortcutRegistered = pick(change.shortcutRegistered, shortcutRegistered);
    next.doubleTapRegistered = pick(change.doubleTapRegistered, doubleTapRegistered);
    return next;
}

bool OnboardingState::canContinueProfile() const
{
    return !name.trimmed().isEmpty();
}

// The size is required but the phone number is not: a chosen size with a blank number passes,
// while a chosen size with "12 34" does not.
bool OnboardingState::canContinueCompany() const
{
    return companySize.has_value() && isPhoneNumberValid();
}

bool OnboardingState::canContinueGoals() const
{
    return !goals.isEmpty();
}

bool OnboardingState::isPhoneNumberValid() const
{
    return isValidPhoneNumber(phoneNumber);
}

bool isValidPhoneNumber(const QString &phoneNumber)
{
    const QString number = phoneNumber.trimmed();
    if (number.isEmpty()) {
        return true;
    }
    qsizetype digits = 0;
    // Counts digits only, so "+49 (30) 123-4567" gives 11.
    for (auto it = phoneDigit().globalMatch(number); it.hasNext(); it.next()) {
        ++digits;
    }
    // The pattern sets no limit on digits, so the range is checked here. Checking first also
    // limits backtracking, since a run of digits can be split into groups in many ways.
    if (digits < 7 || digits > 15) {
        return false;
    }
    // "030-1234567" matches, but "030 - 1234567" fails because three separators stand between two
    // groups.
    return phoneFormat().match(number).hasMatch();
}

} // namespace qv

#pragma once

#include "packages/capturio_platform_interface/input_device.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace qv {

// The onboarding's screens in their order. A new user starts at goals: profile and
// company have screens but no step before them leads there.
enum class OnboardingStep { profile, company, goals, microphoneTest, shortcutTest, doubleTapShortcutTest, practice, selection };

// What the user wants to do with the app, in the order the goals screen offers them.
enum class OnboardingGoal {
    writingEmails,
    dictatingDocuments,
    sendingMessages,
    translatingTexts,
    takingNotes,
    editingDocuments,
    somethingElse,
};

// How many people the user works with, in the order the company screen offers them.
enum class CompanySize {
    justMyself,
    twoToFour,
    fiveToNine,
    tenToTwentyFour,
    twentyFiveToFortyNine,
    fiftyToNinetyNine,
    moreThanHundred,
};

inline constexpr std::array<OnboardingGoal, 7> kOnboardingGoals{
    OnboardingGoal::writingEmails,  OnboardingGoal::dictatingDocuments, OnboardingGoal::sendingMessages,
    OnboardingGoal::translatingTexts, OnboardingGoal::takingNotes,      OnboardingGoal::editingDocuments,
    OnboardingGoal::somethingElse,
};

inline constexpr std::array<CompanySize, 7> kCompanySizes{
    CompanySize::justMyself,           CompanySize::twoToFour,         CompanySize::fiveToNine,
    CompanySize::tenToTwentyFour,      CompanySize::twentyFiveToFortyNine, CompanySize::fiftyToNinetyNine,
    CompanySize::moreThanHundred,
};

// Enumeration names, for logs and test output.
QString toString(OnboardingStep step);
QString toString(OnboardingGoal goal);
QString toString(CompanySize size);

struct OnboardingStateChange;

// Everything the onboarding screens show. The answers and test results live here only;
// nothing of it is stored or sent.
struct OnboardingState {
    // Profile and company answers.
    QString name{};
    QString ehrSystem{};
    std::optional<QString> countryCode{};
    QString companyName{};
    QString phoneNumber{};
    std::optional<CompanySize> companySize{};
    // Chosen goals, each once, in the order they were chosen.
    QList<OnboardingGoal> goals{};

    // The stored completion flag has been read.
    bool initialized = false;
    // Onboarding done: the stored flag, or completed since the gate was made.
    bool completed = false;
    OnboardingStep step = OnboardingStep::goals;

    // Microphone test: the devices offered and the one under test (none: the system default).
    QList<InputDevice> microphones{};
    std::optional<InputDevice> selectedMicrophone{};
    // Devices are being listed or capture is being started.
    bool microphoneTestBusy = false;
    // A level of at least kHeardLevel arrived since the test (re)started.
    bool microphoneHeard = false;
    // The last kMicrophoneLevelCount levels, oldest first.
    QList<double> microphoneLevels{};
    // Localized text of what went wrong.
    std::optional<QString> microphoneTestError{};

    // Shortcut tests.
    bool shortcutPressed = false;
    bool shortcutHelpVisible = false;

    // Practice steps.
    QString practiceText{};
    QString selectionText{};
    bool selectionEdited = false;

    bool shortcutRegistered = false;
    bool doubleTapRegistered = false;

    static constexpr double kHeardLevel = 0.02;
    static constexpr qsizetype kMicrophoneLevelCount = 9;

    // The fields given in `change` replace these; the rest keep their values.
    OnboardingState copyWith(const OnboardingStateChange &change) const;

    bool canContinueProfile() const;
    bool canContinueCompany() const;
    bool canContinueGoals() const;
    // Empty or blank is valid; otherwise 7 to 15 digits in groups (bare or in
    // parentheses) separated by at most one space, dot or hyphen, after an optional "+".
    bool isPhoneNumberValid() const;

    friend bool operator==(const OnboardingState &, const OnboardingState &) = default;
};

// The fields a copy replaces. `countryCode` and `companySize` can only be set, never
// reset; `selectedMicrophone` given as an empty inner optional chooses the system default;
// `clearMicrophoneTestError` wins over an error given in the same change.
struct OnboardingStateChange {
    std::optional<QString> name{};
    std::optional<QString> ehrSystem{};
    std::optional<QString> countryCode{};
    std::optional<QString> companyName{};
    std::optional<QString> phoneNumber{};
    std::optional<CompanySize> companySize{};
    std::optional<QList<OnboardingGoal>> goals{};
    std::optional<bool> initialized{};
    std::optional<bool> completed{};
    std::optional<OnboardingStep> step{};
    std::optional<QList<InputDevice>> microphones{};
    std::optional<std::optional<InputDevice>> selectedMicrophone{};
    std::optional<bool> microphoneTestBusy{};
    std::optional<bool> microphoneHeard{};
    std::optional<QList<double>> microphoneLevels{};
    std::optional<QString> microphoneTestError{};
    bool clearMicrophoneTestError = false;
    std::optional<bool> shortcutPressed{};
    std::optional<bool> shortcutHelpVisible{};
    std::optional<QString> practiceText{};
    std::optional<QString> selectionText{};
    std::optional<bool> selectionEdited{};
    std::optional<bool> shortcutRegistered{};
    std::optional<bool> doubleTapRegistered{};
};

// The phone-number rule of the company step, on any text.
bool isValidPhoneNumber(const QString &phoneNumber);

} // namespace qv

#pragma once

#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/stream.h"

#include <QComboBox>
#include <QWidget>

#include <map>

class QLineEdit;

namespace qv {

class CustomTextFormField;
class OnboardingCubit;
class PrimaryButton;
class SelectableButton;

// What the user wants to achieve: seven goals, any number of them; Continue leads to the
// microphone test.
class GoalsView : public QWidget {
    Q_OBJECT

public:
    GoalsView(OnboardingCubit &cubit, QWidget *parent);
    ~GoalsView() override;

    SelectableButton *goalButton(OnboardingGoal goal) const { return _goals.at(goal); }
    PrimaryButton *continueButton() const { return _continue; }

private:
    void render(const OnboardingState &state);

    OnboardingCubit &_cubit;
    std::map<OnboardingGoal, SelectableButton *> _goals;
    PrimaryButton *_continue = nullptr;
    StreamSubscription _states;
};

// Name, company name and practice software.
class ProfileView : public QWidget {
    Q_OBJECT

public:
    ProfileView(OnboardingCubit &cubit, QWidget *parent);
    ~ProfileView() override;

    PrimaryButton *continueButton() const { return _continue; }

private:
    void render(const OnboardingState &state);

    OnboardingCubit &_cubit;
    PrimaryButton *_continue = nullptr;
    StreamSubscription _states;
};

// The country field of the company step: every country in the UI language, in
// alphabetical order with accents folded; typing neither searches nor filters.
class CountryPicker : public QComboBox {
    Q_OBJECT

public:
    // Its menu is half the window high, at most this.
    static constexpr int kMaximumMenuHeight = 360;

    CountryPicker(OnboardingCubit &cubit, QWidget *parent);
    ~CountryPicker() override;

    bool isMenuOpen() const { return _open; }
    // The menu's height for the window the picker is in.
    int menuHeight() const;

    void showPopup() override;
    void hidePopup() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void show(const std::optional<QString> &code);

    std::optional<QString> _shownCode;
    bool _open = false;
    StreamSubscription _states;
};

// How many people the user works with, the country and a phone number.
class CompanyView : public QWidget {
    Q_OBJECT

public:
    CompanyView(OnboardingCubit &cubit, QWidget *parent);
    ~CompanyView() override;

    SelectableButton *sizeButton(CompanySize size) const { return _sizes.at(size); }
    CustomTextFormField *phoneField() const { return _phone; }
    PrimaryButton *continueButton() const { return _continue; }

private:
    void render(const OnboardingState &state);

    OnboardingCubit &_cubit;
    std::map<CompanySize, SelectableButton *> _sizes;
    CustomTextFormField *_phone = nullptr;
    PrimaryButton *_continue = nullptr;
    StreamSubscription _states;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/dictation_indicator_window/amplitude_bars.h"
#include "apps/desktop/features/microphone/microphone_dropdown.h"
#include "apps/desktop/features/onboarding/bloc/onboarding_state.h"
#include "runtime/async/stream.h"

#include <QWidget>

class QLabel;

namespace qv {

class Clock;
class OnboardingCubit;
class PrimaryButton;

// The live level bars of the microphone under test, twice their pill size, with the
// test's error text below them. Follows only the levels and the error.
class MicrophoneLevelMeter : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 64;

    MicrophoneLevelMeter(OnboardingCubit &cubit, Clock &clock, QWidget *parent);

    const AmplitudeBarsPainter &bars() const;
    QLabel *errorLabel() const { return _error; }

private:
    struct BarsArea;
    void render(const OnboardingState &state);

    BarsArea *_painter;
    QLabel *_error;
    QList<double> _levels;
    std::optional<QString> _shownError;
    StreamSubscription _states;
};

// The device picker of the test: a spinner while the first listing runs, then the
// shared microphone dropdown, disabled while the test is busy. Follows only the devices,
// the selection and the busy flag.
class MicrophoneSelector : public QWidget {
    Q_OBJECT

public:
    MicrophoneSelector(OnboardingCubit &cubit, QWidget *parent);

    MicrophoneDropdown *dropdown() const { return _dropdown; }

private:
    // The dropdown's settings for the devices, choice and busy state last shown.
    MicrophoneDropdown::Params dropdownParams();
    void render(const OnboardingState &state);

    OnboardingCubit &_cubit;
    MicrophoneDropdown *_dropdown;
    QList<InputDevice> _devices;
    std::optional<InputDevice> _selected;
    bool _busy = false;
    StreamSubscription _states;
};

} // namespace qv

/*
 * Builds the microphone step of onboarding: level bars with an error text, a device picker and a
 * Continue button, set in a guided frame. The three parts listen to the cubit's state stream
 * separately. Each starts from the cubit's current state and then compares every new state with
 * what it last showed, so changes elsewhere in the state cause no redraw. Picks and presses go to
 * the cubit through startFrom, and their effect comes back to the widgets as a new state.
 */
#include "apps/desktop/features/onboarding/view/microphone_test_view.h"

#include "apps/desktop/features/microphone/microphone_dropdown.h"
#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "packages/common/widgets/accessible_announcements.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace qv {

// The bars drawn twice their size about the area's centre.
struct MicrophoneLevelMeter::BarsArea : public QWidget {
    // The bars get a callback that schedules a repaint of this widget, so they can ask for a new
    // frame without knowing which widget draws them.
    BarsArea(Clock &clock, QWidget *parent) : QWidget(parent), bars(clock, [this] { update(); })
    {
        setObjectName(QStringLiteral("microphone-level-meter"));
        setFixedHeight(kHeight);
        setAttribute(Qt::WA_TranslucentBackground);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QSizeF size = AmplitudeBarsPainter::kSize;
        // The order matters: the origin moves to the centre first, then the scale doubles
        // everything around it. In an area 200 wide and 64 high the origin lands at (100, 32).
        // Bars of width w are drawn from -w/2 and, once doubled, reach from 100 - w to 100 + w.
        // Scaling first would double the offset as well and push the bars off centre.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.scale(2, 2);
        bars.paint(painter, QPointF(-size.width() / 2, -size.height() / 2));
    }

    AmplitudeBarsPainter bars;
};

MicrophoneLevelMeter::MicrophoneLevelMeter(OnboardingCubit &cubit, Clock &clock, QWidget *parent)
    : QWidget(parent), _painter(new BarsArea(clock, this)), _error(new QLabel(this))
{
    const ThemeDataContainer &theme = themeOf(parent);
    // The second colour is the first at 45 percent opacity, so the pair stays matched in whichever
    // theme the parent has.
    QColor quiet = theme.colorScheme.onSurface;
    quiet.setAlphaF(0.45);
    _painter->bars.setColors(theme.colorScheme.onSurface, quiet);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(_painter);
    _error->setObjectName(QStringLiteral("microphone-test-error"));
    markAsAlert(_error);
    _error->setWordWrap(true);
    TextStyle errorStyle = theme.typography[TextSlot::bodySmall];
    errorStyle.color = theme.colorScheme.error;
    applyTextStyle(_error, errorStyle);
    layout->addWidget(_error);
    // Has to agree with _shownError, which starts without a value. A first state without an error
    // then counts as no change in render, and nothing else would hide the empty label.
    _error->hide();
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
    // Without this, an empty first list would equal the fresh _levels and setAmplitudes would be
    // skipped.
    _levels = {std::nan("")}; // differs from every list, so the first render draws
    render(cubit.state());
}

const AmplitudeBarsPainter &MicrophoneLevelMeter::bars() const
{
    return _painter->bars;
}

void MicrophoneLevelMeter::render(const OnboardingState &state)
{
    // Levels and error are compared separately, so a stream of new levels leaves the error label
    // untouched, and a new error does not redraw the bars.
    if (state.microphoneLevels != _levels) {
        _levels = state.microphoneLevels;
        _painter->bars.setAmplitudes(_levels);
        _painter->update();
    }
    if (state.microphoneTestError != _shownError) {
        _shownError = state.microphoneTestError;
        // Visibility depends on whether there is a value, not on its text. Going from no value to
        // "Busy" sets the text and shows the label; going back clears the text and hides it.
        _error->setText(_shownError.value_or(QString()));
        _error->setVisible(_shownError.has_value());
    }
}

// The three copies are taken from the current state before the body runs, because dropdownParams
// reads them to build the first dropdown. That is why no first render call is needed here, unlike
// in the meter.
MicrophoneSelector::MicrophoneSelector(OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _devices(cubit.state().microphones), _selected(cubit.state().selectedMicrophone),
      _busy(cubit.state().microphoneTestBusy)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _dropdown = new MicrophoneDropdown(dropdownParams(), this);
    _dropdown->setMinimumHeight(48);
    layout->addWidget(_dropdown);
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
}

MicrophoneDropdown::Params MicrophoneSelector::dropdownParams()
{
    MicrophoneDropdown::Params params{.devices = _devices,
                                      .selected = _selected,
                                      .onChanged = {},
                                      .busy = _busy,
                                      .bordered = false,
                                      .key = QStringLiteral("microphone-selector")};
    // A pick is not stored here. It goes to the cubit, and _selected changes only when a state
    // with the new selection reaches render. The choice is captured by value so that the inner
    // callback does not lean on the reference passed in.
    params.onChanged = [this](const MicrophoneDropdown::Choice &choice) {
        startFrom(this, [this, choice] { return _cubit.selectMicrophone(choice); });
    };
    return params;
}

void MicrophoneSelector::render(const OnboardingState &state)
{
    // The dropdown is left alone unless at least one of the three differs; a new audio level, for
    // example, stops here.
    if (state.microphones == _devices && state.selectedMicrophone == _selected && state.microphoneTestBusy == _busy) {
        return;
    }
    // The copies must be updated before dropdownParams is called, since it reads them and not the
    // state.
    _devices = state.microphones;
    _selected = state.selectedMicrophone;
    _busy = state.microphoneTestBusy;
    _dropdown->setParams(dropdownParams());
}

namespace {

// Continue needs sound to have been heard, no test work in progress and no error. Heard and idle
// but with an error gives false; even an error with an empty text blocks, as only its presence is
// tested.
bool canContinue(const OnboardingState &state)
{
    return state.microphoneHeard && !state.microphoneTestBusy && !state.microphoneTestError;
}

} // namespace

// The parent must already sit below the provider of the view context, whose clock is dereferenced
// here. The widgets and callbacks keep references to the cubit, so it has to outlive the returned
// view.
QWidget *buildMicrophoneTestView(OnboardingCubit &cubit, QWidget *parent)
{
    const OnboardingViewContext &context = onboardingContextAt(parent);
    const auto &texts = textsAt(parent).desktop().onboarding();

    auto *description = new QLabel(texts.microphone().description());
    description->setWordWrap(true);
    applyTextStyle(description, themeOf(parent).typography[TextSlot::bodyMedium]);

    auto *holder = new QWidget(parent);
    auto *meter = new MicrophoneLevelMeter(cubit, *context.clock, holder);
    auto *card = new TestCard(texts.microphone().prompt(), meter, holder);

    auto *footer = new QWidget(holder);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(0);
    footerLayout->addWidget(new MicrophoneSelector(cubit, footer));
    footerLayout->addSpacing(20);
    auto *next = new PrimaryButton(texts.buttons().kContinue(), {}, footer);
    next->setObjectName(QStringLiteral("onboarding-continue"));
    footerLayout->addWidget(next);

    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new GuidedStep(cubit,
                                     {.showBack = true,
                                      .showSkip = true,
                                      .title = texts.microphone().title(),
                                      .description = description,
                                      .content = card,
                                      .footer = footer},
                                     holder));

    // Only Continue follows every state of the step; the rest follow their own fields.
    auto follow = [next, &cubit](const OnboardingState &state) {
        // The button's enabled state serves as the memory of the last answer, so the handler is
        // swapped only when the answer flips. This relies on setOnPressed enabling the button when
        // given a handler and disabling it when given an empty one.
        if (canContinue(state) == next->isEnabled()) {
            return;
        }
        if (canContinue(state)) {
            next->setOnPressed([next, &cubit] { startFrom(next, [&cubit] { return cubit.confirmMicrophoneTest(); }); });
        } else {
            next->setOnPressed({});
        }
    };
    // Applies the current state first, so the button is right before the stream delivers anything.
    follow(cubit.state());
    // Shared ownership keeps the subscription alive after this function returns: the callback
    // connected below holds the last reference. Cancelling when the button is destroyed stops
    // follow from touching a deleted button.
    auto subscription = std::make_shared<StreamSubscription>(cubit.stream().listen(follow));
    QObject::connect(next, &QObject::destroyed, [subscription] { subscription->cancel(); });
    return holder;
}

} // namespace qv

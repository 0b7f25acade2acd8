/*
 * Shows the onboarding inside a themed root: the photo layout holds the screen of one step, and
 * the shortcut help lies over both. States from the cubit's stream reach render, which swaps the
 * step's screen when the step differs and opens or closes the help. A language change takes a
 * shorter way and builds the shown step again directly. The help is a child of the themed root and
 * not of the step, so it outlives a step change, and this code sizes, stacks and deletes it by
 * hand.
 */
#include "apps/desktop/features/onboarding/view/onboarding_view.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/theme/theme_data.h"

#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

OnboardingLayout::OnboardingLayout(QWidget *parent) : PhotoPaneLayout(QStringLiteral("onboarding-photo"), parent)
{
    contentPane()->setObjectName(QStringLiteral("onboarding-content-pane"));
}

OnboardingView::OnboardingView(OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _content(new ThemedRoot(ThemeDataContainer::desktop(), this)),
      _layout(new OnboardingLayout(_content))
{
    setObjectName(QStringLiteral("OnboardingView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_content);
    _content->setAutoFillBackground(true);
    auto *inner = new QVBoxLayout(_content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(_layout);
    // The first render comes last, after the stream and the language are followed. If the language
    // callback runs before it, _built is still false and no step is built twice.
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
    // A new language builds the step again with its texts.
    followTexts(this, [this] {
        if (_built) {
            showStep(_cubit.state().step);
        }
    });
    render(cubit.state());
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::render(const OnboardingState &state)
{
    // _shownStep starts as goals, so without _built an onboarding that begins at goals would look
    // already shown and stay empty.
    if (!_built || state.step != _shownStep) {
        showStep(state.step);
    }
    if (state.shortcutHelpVisible && !_help) {
        // Kept in a QPointer: if the step is rebuilt while the help is open, the remembered
        // control is deleted and this becomes null.
        _focusBeforeHelp = window()->focusWidget();
        _help = buildShortcutHelpDialog(_cubit, _content);
        _help->setObjectName(_help->objectName().isEmpty() ? QStringLiteral("onboarding-shortcut-help")
                                                           : _help->objectName());
        _help->setGeometry(rect());
        _help->show();
        _help->raise();
        // The keyboard goes to the overlay, at what it is for: changing the shortcut.
        QPointer<QWidget> help(_help);
        focusFirstControl(_help, [help] { return help ? help->findChild<QWidget *>(QStringLiteral("ShortcutChangeButton")) : nullptr; });
    } else if (!state.shortcutHelpVisible && _help) {
        // Cleared first, so a later state or resize no longer touches the closing overlay.
        QWidget *help = std::exchange(_help, nullptr);
        // Must be asked before hide(), because Qt moves the focus away from a widget that is being
        // hidden.
        const bool focused = help->isAncestorOf(window()->focusWidget());
        help->hide();
        // Deleted later, since the closing may come from a click on one of the overlay's own
        // buttons, whose handler is still running.
        help->deleteLater();
        // Back where the keyboard was when the overlay opened.
        if (focused && _focusBeforeHelp) {
            _focusBeforeHelp->setFocus(Qt::OtherFocusReason);
        }
    }
}

void OnboardingView::showStep(OnboardingStep step)
{
    // Both are set before the builder runs, so a render arriving meanwhile finds the step marked
    // as shown and does not build it again.
    _built = true;
    _shownStep = step;
    QWidget *holder = _layout->scrollArea()->viewport();
    QWidget *screen = nullptr;
    switch (step) {
    case OnboardingStep::profile: screen = buildProfileView(_cubit, holder); break;
    case OnboardingStep::company: screen = buildCompanyView(_cubit, holder); break;
    case OnboardingStep::goals: screen = buildGoalsView(_cubit, holder); break;
    case OnboardingStep::microphoneTest: screen = buildMicrophoneTestView(_cubit, holder); break;
    case OnboardingStep::shortcutTest: screen = buildShortcutTestView(_cubit, holder); break;
    case OnboardingStep::doubleTapShortcutTest: screen = buildDoubleTapShortcutTestView(_cubit, holder); break;
    case OnboardingStep::practice: screen = buildPracticeDictationView(_cubit, holder); break;
    case OnboardingStep::selection: screen = buildSelectionPracticeView(_cubit, holder); break;
    }
    _layout->setChild(screen);
    if (_help) {
        _help->raise();
    }
    // Each step begins at its first control below Back and Skip.
    QPointer<QWidget> shown(screen);
    focusFirstControl(screen, [shown]() -> QWidget * {
        auto *step = shown ? shown->findChild<GuidedStep *>() : nullptr;
        return step ? step->firstContentControl() : nullptr;
    });
}

void OnboardingView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // No layout manages the overlay, so it would keep its old size without this.
    if (_help) {
        _help->setGeometry(rect());
    }
}

} // namespace qv

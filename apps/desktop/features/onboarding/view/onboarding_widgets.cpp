/*
 * Holds the parts the onboarding steps share: the frame with Back and Skip, an outlined card and
 * two kinds of button, plus the way from a control to the state holder. A click on Back or Skip
 * goes through startFrom, which looks up the error reporter above the widget and then spawns the
 * cubit's operation. PrimaryButton and SelectableButton run a plain callback instead, copied first
 * because it may delete the button. Their look follows what the step sets: an action enables the
 * one, and setSelected marks the other.
 */
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace {

// A left-pointing arrow with rounded ends, 20 px square.
QIcon backArrow(const QColor &color)
{
    // 40 device pixels at a ratio of 2 make 20 logical ones, so the points below are given on a 20
    // by 20 grid with its middle line at y = 10.
    QPixmap pixmap(40, 40);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(16, 10), QPointF(4.5, 10));
    painter.drawPolyline(QPolygonF({QPointF(9.5, 5), QPointF(4.5, 10), QPointF(9.5, 15)}));
    return QIcon(pixmap);
}

} // namespace

const OnboardingViewContext &onboardingContextAt(const QWidget *view)
{
    return ProviderScope::read<OnboardingViewContext>(view);
}

void startFrom(const QWidget *view, const std::function<QCoro::Task<void>()> &operation)
{
    // A statement of its own: as arguments of one call, the lookup and operation() could be
    // evaluated in either order, and operation() may already have replaced the view.
    const std::weak_ptr<ErrorReporter> errors = onboardingContextAt(view).errors;
    spawn(operation(), errors, QStringLiteral("OnboardingCubit"));
}

// Stacks the parts from top to bottom and becomes the parent of the widgets passed in params. The
// click handlers keep a reference to the cubit, so it must outlive the step.
GuidedStep::GuidedStep(OnboardingCubit &cubit, Params params, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (params.showBack) {
        auto *row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        _back = new QPushButton(this);
        _back->setObjectName(QStringLiteral("onboarding-back"));
        setButtonVariant(_back, ButtonVariant::text);
        // The colour is painted into the icon here, once, from the theme above the parent.
        _back->setIcon(backArrow(themeOf(parent).buttons.text.foreground));
        _back->setIconSize(QSize(20, 20));
        _back->setCursor(Qt::PointingHandCursor);
        connect(_back, &QPushButton::clicked, this, [this, &cubit] { startFrom(this, [&cubit] { return cubit.goBack(); }); });
        pressOnEnter(_back);
        row->addWidget(_back);
        row->addStretch(1);
        if (params.showSkip) {
            _skip = new QPushButton(this);
            _skip->setObjectName(QStringLiteral("onboarding-skip"));
            setButtonVariant(_skip, ButtonVariant::text);
            _skip->setCursor(Qt::PointingHandCursor);
            connect(_skip, &QPushButton::clicked, this,
                    [this, &cubit] { startFrom(this, [&cubit] { return cubit.completeOnboarding(); }); });
            pressOnEnter(_skip);
            row->addWidget(_skip);
        }
        layout->addLayout(row);
    }
    // Shares the spare height 2 to 3 with the stretch below the content: of 250 spare pixels, 100
    // go above the title and 150 above the footer.
    layout->addStretch(2);
    _title = new QLabel(params.title, this);
    _title->setObjectName(QStringLiteral("onboarding-step-title"));
    _title->setWordWrap(true);
    applyTextStyle(_title, themeOf(parent).typography[TextSlot::titleMedium]);
    layout->addWidget(_title);
    if (params.description) {
        layout->addSpacing(18);
        params.description->setParent(this);
        layout->addWidget(params.description);
    }
    layout->addSpacing(24);
    if (params.content) {
        params.content->setParent(this);
        layout->addWidget(params.content);
    }
    layout->addStretch(3);
    if (params.footer) {
        params.footer->setParent(this);
        layout->addWidget(params.footer);
    }
    // The step's parts were made before it, so their controls come first in the window:
    // Tab reads Back and Skip first, as the step shows them.
    if (_back) {
        std::vector<QWidget *> order{_back};
        if (_skip) {
            order.push_back(_skip);
        }
        // The focus chain is a ring through the whole window, so the walk ends when it is back at
        // the step. It doesn't ask for visible controls, as firstContentControl does, because
        // nothing is shown yet during construction.
        for (QWidget *w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
            if (isAncestorOf(w) && w != _back && w != _skip && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
                order.push_back(w);
                break;
            }
        }
        keepTabOrder(order);
    }
    followTexts(this, [this] {
        const auto &buttons = textsAt(this).desktop().onboarding().buttons();
        // Shown in capitals, read as words: a screen reader may spell out capitals.
        if (_back) {
            _back->setText(buttons.back().toUpper());
            _back->setAccessibleName(buttons.back());
        }
        if (_skip) {
            _skip->setText(buttons.skip().toUpper());
            _skip->setAccessibleName(buttons.skip());
        }
    });
}

// Walks the focus chain once around from the step, skipping widgets outside it. Only visible and
// enabled controls count, so before the step is on screen the answer is null.
QWidget *GuidedStep::firstContentControl() const
{
    for (QWidget *w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
        if (isAncestorOf(w) && w != _back && w != _skip && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus
            && w->isVisible() && w->isEnabled()) {
            return w;
        }
    }
    return nullptr;
}

TestCard::TestCard(const QString &prompt, QWidget *child, QWidget *parent)
    : QFrame(parent), _prompt(new QLabel(prompt, this))
{
    setObjectName(QStringLiteral("onboarding-test-card"));
    const ThemeDataContainer &theme = themeOf(parent);
    // A theme without an outline colour gets the text colour of the background instead.
    const QColor outline = theme.colorScheme.outline.isValid() ? theme.colorScheme.outline : theme.colorScheme.onBackground;
    // The rule names the card's objectName because QLabel is a QFrame too: a plain QFrame rule
    // would draw the border around the prompt as well. HexArgb keeps the colour's transparency.
    setStyleSheet(QStringLiteral("QFrame#onboarding-test-card { border: 1px solid %1; border-radius: 24px; }")
                      .arg(outline.name(QColor::HexArgb)));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(0);
    _prompt->setWordWrap(true);
    applyTextStyle(_prompt, theme.typography[TextSlot::bodyMedium]);
    layout->addWidget(_prompt);
    layout->addSpacing(18);
    if (child) {
        child->setParent(this);
        layout->addWidget(child);
    }
}

PrimaryButton::PrimaryButton(const QString &label, std::function<void()> onPressed, QWidget *parent)
    : QPushButton(label, parent)
{
    setButtonVariant(this, ButtonVariant::filled);
    // 14 px above and below a 22 px line: 50 px in all.
    setStyleSheet(QStringLiteral("QPushButton { padding: 14px 16px; min-height: 22px; }"));
    setMinimumHeight(50);
    setCursor(Qt::PointingHandCursor);
    pressOnEnter(this);
    connect(this, &QPushButton::clicked, this, [this] {
        if (_onPressed) {
            // The action may replace the whole step, this button included.
            const std::function<void()> action = _onPressed;
            action();
        }
    });
    // Goes through the setter so that a button made without an action starts disabled.
    setOnPressed(std::move(onPressed));
}

// The enabled state is derived from the action here. A separate setEnabled(true) on a button
// without one would give a click that does nothing.
void PrimaryButton::setOnPressed(std::function<void()> onPressed)
{
    _onPressed = std::move(onPressed);
    setEnabled(static_cast<bool>(_onPressed));
}

SelectableButton::SelectableButton(Params params, QWidget *parent)
    : QPushButton(params.label, parent), _onPressed(std::move(params.onPressed))
{
    setObjectName(params.key);
    setCheckable(true);
    if (params.icon) {
        setIcon(*params.icon);
        setIconSize(QSize(20, 20));
    }
    if (!params.style.isEmpty()) {
        setStyleSheet(params.style);
    }
    // Maximum keeps the button from growing wider than its label and icon need.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    pressOnEnter(this);
    setSelected(params.selected);
    // Checking follows the state holder's answer, not the click itself.
    connect(this, &QPushButton::clicked, this, [this] {
        // Qt has already toggled a checkable button when clicked is emitted, so this puts the old
        // value back. An unselected button goes to checked, returns to unchecked here, and becomes
        // checked for good only when setSelected(true) is called.
        setChecked(_selected);
        if (_onPressed) {
            const std::function<void()> action = _onPressed;
            action();
        }
    });
}

// setChecked emits toggled but not clicked, so a selection coming from the state does not run the
// action again.
void SelectableButton::setSelected(bool selected)
{
    _selected = selected;
    setChecked(selected);
    setButtonVariant(this, selected ? ButtonVariant::filled : ButtonVariant::outlined);
    // Style rules are matched when a widget is polished, so a button already on screen is polished
    // anew to take on the other variant.
    style()->unpolish(this);
    style()->polish(this);
}

} // namespace qv

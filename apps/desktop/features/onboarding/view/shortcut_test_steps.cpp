/*
 * Builds the two onboarding steps in which the user tries the push-to-talk shortcut, and the
 * overlay for changing it. A test step turns cubit states into two separate outputs, the look of
 * its pill and the handler of Continue, and writes the pill's text again when the combination
 * changes. Button presses go back to the cubit, which is also how the overlay is asked for and
 * dismissed. The overlay hosts the settings section inside a scope that supplies the context the
 * section reads, and it sizes its panel again whenever the content's layout or its own size
 * changes.
 */
#include "apps/desktop/features/onboarding/view/shortcut_test_steps.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "apps/desktop/features/onboarding/view/shortcut_span.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "apps/desktop/features/settings/view/wayland_push_to_talk_parts.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// A theme may leave its outline colour unset, which shows as an invalid QColor; the text colour on
// the background then stands in for it.
QColor outlineOf(const ThemeDataContainer &theme)
{
    return theme.colorScheme.outline.isValid() ? theme.colorScheme.outline : theme.colorScheme.onBackground;
}

// Straight-line blend of each channel, alpha included: t = 0 gives from and t = 1 gives to. A red
// of 0.2 going to 0.8 is 0.5 at t = 0.5.
QColor mix(const QColor &from, const QColor &to, qreal t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t,
                            from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

} // namespace

// ---- the pill ----

ShortcutPill::ShortcutPill(QWidget *parent) : QWidget(parent), _icon(new QLabel(this)), _text(new QLabel(this))
{
    setObjectName(QStringLiteral("shortcut-indicator"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const ThemeDataContainer &theme = themeOf(parent);
    showIcon(*_icon, IconName::microphone, theme.colorScheme.onSurface, 22);
    TextStyle label = theme.typography[TextSlot::labelLarge];
    label.color = theme.colorScheme.onSurface;
    applyTextStyle(_text, label);
    _text->setObjectName(QStringLiteral("shortcut-indicator-text"));
    // Plain text keeps QLabel from reading a text with markup characters in it as rich text.
    _text->setTextFormat(Qt::PlainText);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(24, 0, 24, 0);
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(_icon);
    // The gap before the text stays in both looks.
    row->addSpacing(12);
    row->addWidget(_text, 0);
    row->addStretch(1);
    _look.setDuration(120);
    _look.setStartValue(0.0);
    _look.setEndValue(1.0);
    // The animation changes no property itself; each step only asks for a repaint, and paintEvent
    // reads the current value.
    connect(&_look, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Takes the whole text and keeps it uncut in _fullText, so that a later resize can show more of it
// again. The animation starts only when the look changes; setting the same look with a new text
// leaves a running one alone.
void ShortcutPill::set(bool active, const QString &text)
{
    if (text != _fullText) {
        _fullText = text;
        updateGeometry();
    }
    if (active != _active) {
        _active = active;
        _icon->setVisible(!active);
        // start() does nothing on a running animation, so it is stopped first. Once stopped, it
        // begins at the end that its direction gives: 0 going forward, 1 going backward.
        _look.stop();
        _look.setDirection(active ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
        _look.start();
        update();
    }
    // Called even when the text is the same, because hiding or showing the icon changes the room
    // that is left for it.
    fitText();
}

void ShortcutPill::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitText();
}

void ShortcutPill::fitText()
{
    // The text is cut with an ellipsis where the pill is too narrow for it.
    const QMargins margins = layout()->contentsMargins();
    const int iconRoom = _active ? 0 : _icon->sizeHint().width();
    // The 12 is the spacing between icon and text, which stays when the icon is hidden. A pill 300
    // wide with margins of 24 leaves 240 for the text in the active look, and 218 in the waiting
    // look if the icon asks for 22. In a very narrow pill the result is negative, hence the clamps
    // to 0 below.
    const int room = width() - margins.left() - margins.right() - iconRoom - 12;
    const QString shown = _text->fontMetrics().elidedText(_fullText, Qt::ElideRight, qMax(0, room));
    _text->setText(shown);
    // As wide as the text shown, so that icon and text stay centred together; never
    // wider than the pill's room, so the pill never asks for more than it has.
    _text->setFixedWidth(qMax(0, qMin(room, _text->fontMetrics().horizontalAdvance(shown) + 1)));
    // The tooltip gives the full text only while it is cut; an empty string removes it.
    _text->setToolTip(shown == _fullText ? QString() : _fullText);
}

// Measures the full text, not the label, whose width fitText has already fixed to what is shown.
// Asking the label would keep a pill that was once narrow from asking for its full width again.
QSize ShortcutPill::sizeHint() const
{
    const QMargins margins = layout()->contentsMargins();
    const int iconRoom = _active ? 0 : _icon->sizeHint().width();
    return {margins.left() + margins.right() + iconRoom + 12 + _text->fontMetrics().horizontalAdvance(_fullText) + 1,
            kHeight};
}

QSize ShortcutPill::minimumSizeHint() const
{
    // The text is cut to fit: the pill takes the width its place gives it.
    const QMargins margins = layout()->contentsMargins();
    return {margins.left() + margins.right() + _icon->sizeHint().width() + 12, kHeight};
}

// Draws the border between its two looks. At rest _active decides; while the animation runs its
// value does, so the border grows from 1 pixel to 5 and is 3 halfway.
void ShortcutPill::paintEvent(QPaintEvent *)
{
    const ThemeDataContainer &theme = themeOf(this);
    qreal t = _active ? 1.0 : 0.0;
    if (_look.state() == QAbstractAnimation::Running) {
        t = _look.currentValue().toReal();
    }
    const qreal border = 1 + 4 * t;
    const QColor color = mix(outlineOf(theme), theme.colorScheme.primary, t);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, border));
    painter.setBrush(theme.colorScheme.surface);
    // A pen is centred on the outline it draws, so the box is drawn in by half the border to keep
    // the whole stroke inside the widget. The radius shrinks by the same amount, which keeps the
    // outer corner at 32, half the pill's height: a border of 5 gives an inset of 2.5 and a radius
    // of 29.5.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    painter.drawRoundedRect(box, 32 - border / 2, 32 - border / 2);
}

// ---- the two test steps ----

ShortcutTestView::ShortcutTestView(Kind kind, OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _kind(kind), _cubit(cubit), _shortcuts(*onboardingContextAt(parent).shortcuts),
      _pill(new ShortcutPill(this)), _continue(nullptr), _change(nullptr), _description(nullptr)
{
    setObjectName(kind == Kind::press ? QStringLiteral("ShortcutTestView") : QStringLiteral("DoubleTapShortcutTestView"));
    const Translations &t = textsAt(parent);
    const auto &texts = t.desktop().onboarding();
    const ThemeDataContainer &theme = themeOf(parent);

    // The description is kept as a function rather than a finished text, because RichShortcutText
    // calls it again with a new cap whenever the combination changes. Title and prompt do not name
    // the combination and are read once.
    RichShortcutText::Entry description;
    QString title;
    QString prompt;
    if (kind == Kind::press) {
        description = [](const Translations &t, const TextSpanPtr &shortcut) {
            return t.desktop().onboarding().shortcut().description(shortcut);
        };
        title = texts.shortcut().title();
        prompt = texts.shortcut().prompt();
    } else {
        description = [](const Translations &t, const TextSpanPtr &shortcut) {
            return t.desktop().onboarding().doubleTap().description(shortcut);
        };
        title = texts.doubleTap().title();
        prompt = texts.doubleTap().prompt();
    }
    _description = new RichShortcutText(_shortcuts, description, theme.typography[TextSlot::bodyMedium], this);
    auto *card = new TestCard(prompt, _pill, this);
    // Below the card, on a Wayland desktop whose global shortcuts cannot bind the
    // combination: that its native apps will not notice it.
    auto *content = new QWidget(this);
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(card);
    contentLayout->addWidget(new WaylandShortcutNote(_shortcuts, content));

    auto *footer = new QWidget(this);
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    footerLayout->setSpacing(0);
    _change = new QPushButton(texts.buttons().changeShortcut(), footer);
    _change->setObjectName(QStringLiteral("onboarding-change-shortcut"));
    setButtonVariant(_change, ButtonVariant::outlined);
    _change->setStyleSheet(QStringLiteral("QPushButton { padding: 14px 16px; }"));
    _change->setMinimumHeight(50);
    _change->setCursor(Qt::PointingHandCursor);
    connect(_change, &QPushButton::clicked, this, [this] { _cubit.showShortcutHelp(); });
    pressOnEnter(_change);
    footerLayout->addWidget(_change);
    footerLayout->addSpacing(12);
    // Made without a handler; renderContinue below gives it one when the step has been passed.
    _continue = new PrimaryButton(texts.buttons().kContinue(), {}, footer);
    _continue->setObjectName(QStringLiteral("onboarding-continue"));
    footerLayout->addWidget(_continue);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new GuidedStep(
        cubit, {.showBack = true, .showSkip = true, .title = title, .description = _description, .content = content, .footer = footer},
        this));

    // The current state is drawn before listening, so a step that is opened again after its test
    // was passed shows that from the start.
    _shownActive = pillActive(cubit.state());
    renderPill(_shownActive);
    renderContinue(passed(cubit.state()));
    _states = cubit.stream().listen([this](const OnboardingState &state) {
        // States arrive for other reasons too. Acting only on a change of the flag avoids setting
        // the pill again for each of them.
        if (pillActive(state) != _shownActive) {
            _shownActive = pillActive(state);
            renderPill(_shownActive);
        }
        // The button's own enabled state is the record to compare with, so no second flag has to
        // be kept in step with it.
        if (passed(state) != _continue->isEnabled()) {
            renderContinue(passed(state));
        }
    });
    // The description follows the combination by itself; the pill's text names it too.
    _comboChanges = _shortcuts.combo().changes().listen([this](const KeyCombo &) { renderPill(_shownActive); });
}

ShortcutTestView::~ShortcutTestView()
{
    // Both listeners capture this and call into child widgets, so they end before the children are
    // destroyed.
    _states.cancel();
    _comboChanges.cancel();
}

// On the press test this follows the keys: the pill falls back to its waiting look once
// shortcutPressed is false again, while Continue depends on shortcutRegistered. On the double-tap
// test one flag drives both.
bool ShortcutTestView::pillActive(const OnboardingState &state) const
{
    return _kind == Kind::press ? state.shortcutPressed : state.doubleTapRegistered;
}

bool ShortcutTestView::passed(const OnboardingState &state) const
{
    return _kind == Kind::press ? state.shortcutRegistered : state.doubleTapRegistered;
}

// Reads the combination afresh on each call, so the combination listener only has to call it again
// with the look already shown. The active text does not name the combination.
void ShortcutTestView::renderPill(bool active)
{
    const auto &texts = textsAt(this).desktop().onboarding();
    const QString shortcut = shortcutDisplayText(_shortcuts);
    if (active) {
        _pill->set(true, texts.practice().success());
    } else if (_kind == Kind::press) {
        _pill->set(false, texts.shortcut().indicator(shortcut));
    } else {
        _pill->set(false, texts.doubleTap().indicator(shortcut));
    }
}

// An empty handler is how Continue is given nothing to do before the test is passed. Afterwards
// each kind confirms through its own cubit call, made when the button is pressed and not here.
void ShortcutTestView::renderContinue(bool passed)
{
    if (!passed) {
        _continue->setOnPressed({});
    } else if (_kind == Kind::press) {
        _continue->setOnPressed([this] { startFrom(this, [this] { return _cubit.confirmShortcutTest(); }); });
    } else {
        _continue->setOnPressed([this] { startFrom(this, [this] { return _cubit.confirmDoubleTapShortcutTest(); }); });
    }
}

// ---- the help overlay ----

ShortcutHelpDialog::ShortcutHelpDialog(OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _panel(new QFrame(this)), _scroll(new QScrollArea(_panel)),
      _close(new QToolButton(_panel))
{
    setObjectName(QStringLiteral("ShortcutHelpDialog"));
    // The backdrop takes every click; nothing beneath it can be reached.
    setAttribute(Qt::WA_NoMousePropagation);
    const ThemeDataContainer &theme = themeOf(parent);
    const OnboardingViewContext &onboarding = onboardingContextAt(parent);
    const auto &texts = textsAt(parent).desktop().onboarding().shortcut().dialog();

    _panel->setObjectName(QStringLiteral("shortcut-help-panel"));
    _panel->setStyleSheet(QStringLiteral("#shortcut-help-panel { background: %1; border-radius: 28px; }")
                              .arg(theme.colorScheme.surface.name()));
    auto *panelLayout = new QVBoxLayout(_panel);
    // place() sizes the panel from the content's height alone. A margin here would take room from
    // the scroll area and make content that fits scroll.
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(_scroll);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so with the horizontal bar off its text wraps
    // instead of running out of view.
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);

    // The settings section reads the settings views' context; the onboarding's gives it.
    const SettingsViewContext settings{onboarding.shortcuts, onboarding.observer, onboarding.errors, {}};
    // The provider captures the settings context by value, as the local one is gone when the
    // constructor returns. The content is created under this scope before the section is, so that
    // the section finds the context above it.
    auto *scope = new ProviderScope(
        {provide<SettingsViewContext>([settings](ProviderScope &) { return std::make_shared<SettingsViewContext>(settings); })},
        _scroll->viewport());
    scope->setObjectName(QStringLiteral("shortcut-help-scope"));
    auto *content = new QWidget(scope);
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(texts.title(), content);
    title->setObjectName(QStringLiteral("shortcut-help-title"));
    applyTextStyle(title, theme.typography[TextSlot::titleMedium]);
    header->addWidget(title, 1);
    // Created under the panel in the initialiser list and moved here, so that it sits in the
    // header and scrolls with the content.
    _close->setParent(content);
    _close->setObjectName(QStringLiteral("shortcut-help-close"));
    _close->setToolTip(texts.closeTooltip());
    _close->setAccessibleName(texts.closeTooltip());
    _close->setIcon(icon(IconName::close, theme.colorScheme.onSurface, 20));
    _close->setIconSize(QSize(20, 20));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    pressOnEnter(_close);
    connect(_close, &QToolButton::clicked, this, [&cubit] { cubit.hideShortcutHelp(); });
    header->addWidget(_close, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto *description = new QLabel(texts.description(), content);
    description->setWordWrap(true);
    applyTextStyle(description, theme.typography[TextSlot::bodyMedium]);
    column->addSpacing(8);
    column->addWidget(description);
    column->addSpacing(28);
    _section = new PushToTalkSettingsSection(content);
    column->addWidget(_section);
    scope->setContent(content);
    _scroll->setWidget(scope);
    // The panel grows with its content (the editor's message, say) up to the room it has.
    content->installEventFilter(this);
    scope->installEventFilter(this);
    _content = content;
    place();
}

// Watches the content and the scope for layout requests. The panel is placed through the event
// queue, after the request itself has been handled, since place() reads size hints that the
// request is about to renew. The event is passed on and not consumed, or the layouts would never
// act on it.
bool ShortcutHelpDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest && (watched == _content || watched == _scroll->widget())) {
        QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

bool ShortcutHelpDialog::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        // A click on the backdrop does nothing, and goes no further.
        event->accept();
        return true;
    default:
        return QWidget::event(event);
    }
}

bool ShortcutHelpDialog::focusNextPrevChild(bool next)
{
    // Tab goes round the overlay's own controls: the step beneath cannot be reached.
    moveFocusWithin(this, next);
    // True tells Qt that the focus move has been dealt with; false would let the parent widgets
    // look for the next control outside the overlay.
    return true;
}

void ShortcutHelpDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the overlay as its close button does (while recording, the shortcut
    // editor takes Escape to cancel the recording instead).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        _cubit.hideShortcutHelp();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Fills the whole overlay. The panel is a child widget, so it is painted on top and is not dimmed.
void ShortcutHelpDialog::paintEvent(QPaintEvent *)
{
    QColor backdrop = themeOf(this).colorScheme.onSurface;
    backdrop.setAlphaF(0.45f);
    QPainter painter(this);
    painter.fillRect(rect(), backdrop);
}

void ShortcutHelpDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// Centres the panel, at least 16 pixels from each edge. An overlay of 1000 by 600 with content 400
// high gives a panel 680 wide at x = 16 + (968 - 680) / 2 = 160 and y = 100. Content 900 high is
// held to 600 - 32 = 568, and the rest scrolls.
void ShortcutHelpDialog::place()
{
    const QRect area = rect().adjusted(16, 16, -16, -16);
    const int width = qMax(0, qMin(kMaximumPanelWidth, area.width()));
    QWidget *content = _scroll->widget();
    const int wanted = content ? content->heightForWidth(width) : 0;
    // heightForWidth gives -1 when the height does not depend on the width, and the size hint is
    // used then.
    const int contentHeight = wanted > 0 ? wanted : (content ? content->sizeHint().height() : 0);
    const int height = qMax(0, qMin(contentHeight, rect().height() - 32));
    _panel->setGeometry(area.left() + (area.width() - width) / 2, rect().top() + (rect().height() - height) / 2, width,
                        height);
}

// ---- builders ----

QWidget *buildShortcutTestView(OnboardingCubit &cubit, QWidget *parent)
{
    // The parent owns the new view, as with the other builders here.
    return new ShortcutTestView(ShortcutTestView::Kind::press, cubit, parent);
}

QWidget *buildDoubleTapShortcutTestView(OnboardingCubit &cubit, QWidget *parent)
{
    return new ShortcutTestView(ShortcutTestView::Kind::doubleTap, cubit, parent);
}

QWidget *buildShortcutHelpDialog(OnboardingCubit &cubit, QWidget *parent)
{
    return new ShortcutHelpDialog(cubit, parent);
}

} // namespace qv

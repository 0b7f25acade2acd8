#include "apps/desktop/features/permissions/view/permissions_view.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/fitting_font.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/localization/generated/translations.h"
#include "runtime/async/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace qv {

namespace {

constexpr int kCardRadius = 24;
constexpr int kCardInset = 20;
constexpr int kCardSpacing = 18;
constexpr int kCheckMarkSize = 30;
constexpr int kButtonHeight = 42;
constexpr int kButtonSpacing = 10;
// The smallest size the title takes to keep its lines whole.
constexpr int kMinTitlePixelSize = 20;

QString objectKey(Permission permission)
{
    return QStringLiteral("PermissionCard-") + permissionName(permission);
}

// What the listening card says on a Wayland session, from what runs there: the keyboard
// devices the user has read but none can be, else the desktop's global shortcuts (which
// bind a combination with a letter), else held keys in X apps only. Each says how to go on
// now with a desktop shortcut that runs the command.
template <typename Texts>
QString listeningOnWayland(const Texts &texts, const std::optional<PushToTalkSources> &sources)
{
    if (sources) {
        const PushToTalkSourceInfo *devices = sources->find(PushToTalkSourceInfo::Reach::any);
        if (devices && !devices->sees) {
            return texts.waylandDevicesDescription();
        }
        if (sources->find(PushToTalkSourceInfo::Reach::withKey)) {
            return texts.waylandPortalDescription();
        }
    }
    return texts.waylandDescription();
}

} // namespace

PermissionCard::PermissionCard(Permission permission, PermissionsCubit &cubit, std::weak_ptr<ErrorReporter> errors,
                               QWidget *parent)
    : QWidget(parent), _permission(permission), _title(new QLabel(this)), _checkMark(new QLabel(this)),
      _details(new QWidget(this)), _description(new QLabel(_details)), _allow(new QPushButton(_details)),
      _checkAgain(new QPushButton(_details)), _slide(new QVariantAnimation(this))
{
    setObjectName(objectKey(permission));
    const ThemeDataContainer &theme = themeOf(parent);

    _title->setObjectName(QStringLiteral("PermissionTitle"));
    _title->setWordWrap(true);
    applyTextStyle(_title, theme.typography[TextSlot::labelLarge]);
    _checkMark->setObjectName(QStringLiteral("PermissionGranted"));
    showIcon(*_checkMark, IconName::check, theme.colorScheme.onSurface, kCheckMarkSize);
    _checkMark->setFixedSize(kCheckMarkSize, kCheckMarkSize);

    _description->setObjectName(QStringLiteral("PermissionDescription"));
    _description->setWordWrap(true);
    applyTextStyle(_description, theme.typography[TextSlot::bodyMedium]);
    {
        // The Wayland texts give commands to type: the brand font would draw their "--" as
        // one dash glyph, so the description is drawn without the font's ligatures.
        QFont font = _description->font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        _description->setFont(font);
    }

    _allow->setObjectName(QStringLiteral("PermissionAllow"));
    setButtonVariant(_allow, ButtonVariant::filled);
    // Inverted: the text colour as background, the surface as text.
    _allow->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; min-height: %3px; }")
                              .arg(theme.colorScheme.onSurface.name(), theme.colorScheme.surface.name())
                              .arg(kButtonHeight));
    _allow->setCursor(Qt::PointingHandCursor);
    _checkAgain->setObjectName(QStringLiteral("PermissionCheckAgain"));
    setButtonVariant(_checkAgain, ButtonVariant::text);
    _checkAgain->setStyleSheet(QStringLiteral("QPushButton { min-height: %1px; }").arg(kButtonHeight));
    _checkAgain->setCursor(Qt::PointingHandCursor);
    pressOnEnter(_allow);
    pressOnEnter(_checkAgain);

    PermissionsCubit *holder = &cubit;
    connect(_allow, &QPushButton::clicked, this, [holder, permission, errors] {
        spawn(holder->allow(permission), errors, QStringLiteral("PermissionsCubit"));
    });
    connect(_checkAgain, &QPushButton::clicked, this,
            [holder, errors] { spawn(holder->check(), errors, QStringLiteral("PermissionsCubit")); });

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(_title, 1);
    header->addWidget(_checkMark, 0, Qt::AlignVCenter);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(kButtonSpacing);
    buttons->addWidget(_allow);
    buttons->addWidget(_checkAgain);
    buttons->addStretch(1);

    auto *details = new QVBoxLayout(_details);
    details->setContentsMargins(0, 12, 0, 0);
    details->setSpacing(16);
    details->addWidget(_description);
    details->addLayout(buttons);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    column->setSpacing(0);
    column->addLayout(header);
    column->addWidget(_details);

    _slide->setDuration(kAnimationMilliseconds);
    _slide->setEasingCurve(QEasingCurve::InOutCubic);
    connect(_slide, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &height) { _details->setMaximumHeight(height.toInt()); });
    connect(_slide, &QVariantAnimation::finished, this, [this] {
        _details->setVisible(_current);
        _details->setMaximumHeight(QWIDGETSIZE_MAX);
    });

    followTexts(this, [this] { retranslate(); });
    setStatus(false, false);
}

void PermissionCard::setWaylandSession(bool wayland)
{
    if (wayland != std::exchange(_waylandSession, wayland)) {
        retranslate();
    }
}

void PermissionCard::setPushToTalkSources(const std::optional<PushToTalkSources> &sources)
{
    if (sources != _pushToTalkSources) {
        _pushToTalkSources = sources;
        retranslate();
    }
}

void PermissionCard::setStatus(bool granted, bool current)
{
    const bool opening = current != _current;
    _granted = granted;
    _current = current;
    _checkMark->setVisible(granted);
    if (opening && isVisible()) {
        slideDetails(current);
        return;
    }
    if (_slide->state() != QAbstractAnimation::Running) {
        _details->setVisible(current);
    }
}

void PermissionCard::slideDetails(bool open)
{
    const int start = _details->isVisible() ? _details->height() : 0;
    _slide->stop();
    int end = 0;
    if (open) {
        // The wrapped description's height at the card's inner width.
        const int innerWidth = width() - 2 * kCardInset;
        QLayout *layout = _details->layout();
        end = layout->hasHeightForWidth() ? layout->totalHeightForWidth(innerWidth) : _details->sizeHint().height();
    }
    _details->setMaximumHeight(start);
    _details->setVisible(true);
    _slide->setStartValue(start);
    _slide->setEndValue(end);
    _slide->start();
}

void PermissionCard::retranslate()
{
    const auto &texts = textsAt(this).desktop().permissions();
    switch (_permission) {
    case Permission::accessibility:
        _title->setText(texts.accessibility().title());
        _description->setText(_waylandSession ? texts.accessibility().waylandDescription()
                                              : texts.accessibility().description());
        break;
    case Permission::inputMonitoring:
        _title->setText(texts.inputMonitoring().title());
        _description->setText(_waylandSession ? listeningOnWayland(texts.inputMonitoring(), _pushToTalkSources)
                                              : texts.inputMonitoring().description());
        break;
    case Permission::microphone:
        _title->setText(texts.microphone().title());
        _description->setText(texts.microphone().description());
        break;
    }
    _allow->setText(texts.allow());
    // Which permission Allow is for, for a screen reader going from button to button.
    _allow->setAccessibleDescription(_title->text());
    _checkAgain->setText(texts.checkAgain());
}

void PermissionCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = themeOf(this).colorScheme;
    const QColor outline = colors.outline.isValid() ? colors.outline : colors.onBackground;
    p.setPen(QPen(outline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
}

PermissionsView::PermissionsView(PermissionsCubit &cubit, std::weak_ptr<ErrorReporter> errors, QWidget *parent)
    : ThemedRoot(ThemeDataContainer::main(), parent), _layout(new PhotoPaneLayout(QStringLiteral("permissions-photo"), this)),
      _content(new QWidget), _title(new QLabel(_content))
{
    setObjectName(QStringLiteral("PermissionsView"));
    const ThemeDataContainer &theme = this->theme();
    _layout->contentPane()->setObjectName(QStringLiteral("PermissionsContentPane"));
    auto *fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(_layout);
    // In place before the cards are made: they read the theme and texts from above.
    _layout->setChild(_content);

    _title->setObjectName(QStringLiteral("PermissionsTitle"));
    _title->setWordWrap(true);
    applyTextStyle(_title, theme.typography[TextSlot::titleMedium]);
    _title->installEventFilter(this);

    auto *column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(2);
    column->addWidget(_title);
    for (Permission permission : cubit.state().required) {
        column->addSpacing(kCardSpacing);
        auto *card = new PermissionCard(permission, cubit, errors, _content);
        column->addWidget(card);
        _cards.push_back(card);
    }
    column->addStretch(3);

    followTexts(this, [this] { retranslate(); });
    render(cubit.state());
    _states = cubit.stream().listen([this](const PermissionsState &state) { render(state); });
}

PermissionsView::~PermissionsView()
{
    _states.cancel();
}

void PermissionsView::render(const PermissionsState &state)
{
    const std::optional<Permission> current = state.current();
    // The keyboard follows the permission the user works on: from a card whose buttons go
    // to the next card's Allow.
    QWidget *focused = window()->focusWidget();
    const bool focusHere = isVisible() && focused && isAncestorOf(focused);
    for (PermissionCard *card : _cards) {
        card->setWaylandSession(state.waylandSession);
        card->setPushToTalkSources(state.pushToTalkSources);
        card->setStatus(!state.isMissing(card->permission()), current == card->permission());
    }
    for (PermissionCard *card : _cards) {
        if (focusHere && card->isCurrent() && !card->isAncestorOf(focused)) {
            card->allowButton()->setFocus(Qt::OtherFocusReason);
        }
    }
}

void PermissionsView::retranslate()
{
    _title->setText(textsAt(this).desktop().permissions().title());
    fitTitle();
}

bool PermissionsView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _title && event->type() == QEvent::Resize) {
        fitTitle();
    }
    return ThemedRoot::eventFilter(watched, event);
}

void PermissionsView::fitTitle()
{
    QFont font = theme().typography[TextSlot::titleMedium].font();
    const QStringList lines = _title->text().split(u'\n');
    const auto widest = [&lines](const QFont &f) {
        const QFontMetrics metrics(f);
        int width = 0;
        for (const QString &line : lines) {
            width = qMax(width, metrics.horizontalAdvance(line));
        }
        return width;
    };
    const int available = _title->contentsRect().width();
    if (available > 0) {
        font.setPixelSize(pixelSizeToFit(font, kMinTitlePixelSize, available, widest).value_or(font.pixelSize()));
    }
    if (_title->font() != font) {
        _title->setFont(font);
    }
}

} // namespace qv

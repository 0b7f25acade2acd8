#include "apps/desktop/features/settings/view/settings_dialog.h"

#include "apps/desktop/features/microphone/microphone_cubit.h"
#include "apps/desktop/features/settings/bloc/settings_cubit.h"
#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/common/features/appversion/app_version_widget.h"
#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/features/settings/user_settings_repository.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/dimmed_dialog.h"
#include "packages/common/widgets/esc_close_button.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/toast_notification.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kMaxWidth = 1200;
constexpr qreal kMaxHeightShare = 0.9;
// The standard space a dialog keeps from the window's edges.
constexpr int kInsetHorizontal = 40;
constexpr int kInsetVertical = 24;
constexpr int kCornerRadius = 8;

// Holds a main-screen object in the dialog's scope without owning it.
template <typename T>
ProviderScope::Entry borrow(T &object)
{
    T *pointer = &object;
    return provide<T>([pointer](ProviderScope &) { return std::shared_ptr<T>(std::shared_ptr<T>(), pointer); });
}

// One entry of the menu or of a link group: icon, a gap, the label (two lines at most).
// A menu entry reads as a page tab, selected or not; a link group's entry as a link.
class SettingsMenuItem : public QWidget {
public:
    SettingsMenuItem(IconName icon, const QString &label, QColor iconColor, QColor labelColor, bool topAligned,
                     ControlRole role, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("SettingsMenuItem"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        auto *iconLabel = new QLabel(this);
        showIcon(*iconLabel, icon, iconColor, 20);
        iconLabel->setFixedSize(20, 20);
        _label = new QLabel(label, this);
        _label->setObjectName(QStringLiteral("SettingsMenuItemLabel"));
        _label->setWordWrap(true);
        TextStyle style = themeOf(parent).typography[TextSlot::bodyMedium];
        style.color = labelColor;
        applyTextStyle(_label, style);
        _label->setMaximumHeight(_label->fontMetrics().lineSpacing() * 2 + 2);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(10);
        if (topAligned) {
            auto *iconColumn = new QVBoxLayout;
            iconColumn->setContentsMargins(0, 2, 0, 0);
            iconColumn->addWidget(iconLabel);
            iconColumn->addStretch(1);
            row->addLayout(iconColumn);
            row->addWidget(_label, 1);
        } else {
            row->addWidget(iconLabel, 0, Qt::AlignVCenter);
            row->addWidget(_label, 0, Qt::AlignVCenter);
            row->addStretch(1);
        }
        pressableByKeyboard(
            this,
            [this] {
                if (_onTap) {
                    _onTap();
                }
            },
            role);
        setAccessibleName(label);
        setFocusRingRadius(this, kCornerRadius);
    }

    QString label() const { return _label->text(); }
    void setSelected(bool selected)
    {
        _selected = selected;
        setControlSelected(this, selected);
        update();
    }
    bool isSelected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QColor ground(0x80, 0x80, 0x80);
        if (_selected) {
            ground.setAlphaF(0.4f);
        } else if (underMouse()) {
            ground.setAlphaF(0.1f);
        } else {
            return;
        }
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ground);
        p.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
            _onTap();
        }
    }

private:
    std::function<void()> _onTap;
    QLabel *_label;
    bool _selected = false;
};

// A titled group of links; a click opens the link's page with the system's opener. Each
// link goes into `items` too.
QWidget *linkGroup(const QString &title, const std::vector<SettingsLink> &links, QColor iconColor,
                   QColor labelColor, const QString &name, std::vector<QWidget *> &items, QWidget *parent)
{
    auto *group = new QWidget(parent);
    group->setObjectName(name);
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *titleLabel = new QLabel(title, group);
    applyTextStyle(titleLabel, TextSlot::labelLarge);
    column->addWidget(titleLabel);
    column->addSpacing(8);
    for (const SettingsLink &link : links) {
        const QString path = link.path;
        auto *item = new SettingsMenuItem(
            link.icon, link.label, iconColor, labelColor, true, ControlRole::link,
            [group, path] {
                const UrlLauncher &launcher = ProviderScope::read<UrlLauncher>(group);
                launcher.launch(launcher.page(path));
            },
            group);
        item->setObjectName(QStringLiteral("SettingsLink") + path);
        column->addWidget(item);
        column->addSpacing(2);
        items.push_back(item);
    }
    return group;
}

} // namespace

std::vector<SettingsLink> supportLinks(const Translations &t)
{
    return {{IconName::newspaper, t.common().settings().support().informationForPatients(),
             QStringLiteral("/information-for-patients")}};
}

std::vector<SettingsLink> legalLinks(const Translations &t)
{
    const auto &legal = t.common().settings().legal();
    return {
        {IconName::receiptLong, legal.termsOfUse(), QStringLiteral("/general-terms-and-conditions")},
        {IconName::receiptLong, legal.dataProcessingAgreement(), QStringLiteral("/data-processing-agreement")},
        {IconName::receiptLong, legal.privacyPolicy(), QStringLiteral("/data-privacy-apps")},
        {IconName::receiptLong, legal.licenseAgreement(), QStringLiteral("/license-agreement")},
    };
}

SettingsDialogLayout::SettingsDialogLayout(std::vector<SettingsSectionRecord> sections, int firstSection,
                                           std::function<QWidget *(QWidget *parent)> updateStatusIndicator,
                                           std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), _sections(std::move(sections)), _section(firstSection)
{
    setObjectName(QStringLiteral("SettingsDialogLayout"));
    const ThemeDataContainer &theme = themeOf(parent);
    const Translations &t = textsAt(parent);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 25, 0, 25);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(24, 0, 24, 0);
    auto *title = new QLabel(t.common().settings().title(), this);
    title->setObjectName(QStringLiteral("SettingsDialogTitle"));
    applyTextStyle(title, theme.typography[TextSlot::titleMedium]);
    auto *close = new EscCloseButton(std::move(onClose), 24, QColor(0, 0, 0, 128), QColor(128, 128, 128, 26), this);
    close->setObjectName(QStringLiteral("SettingsDialogCloseButton"));
    header->addWidget(title, 1, Qt::AlignVCenter);
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);

    layout->addSpacing(15);
    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 128); border: none;"));
    layout->addWidget(divider);
    layout->addSpacing(15);

    auto *columns = new QHBoxLayout;
    columns->setContentsMargins(32, 0, 32, 0);
    columns->setSpacing(16);

    _menuScroll = new QScrollArea(this);
    _menuScroll->setObjectName(QStringLiteral("SettingsMenuScroll"));
    _menuScroll->setWidgetResizable(true);
    _menuScroll->setFrameShape(QFrame::NoFrame);
    _menuScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Parented at once (the scroll area takes it over below) so what the menu builds can
    // read the holders above the dialog, the update status among them.
    auto *menu = new QWidget(this);
    menu->setObjectName(QStringLiteral("SettingsMenu"));
    auto *menuColumn = new QVBoxLayout(menu);
    menuColumn->setContentsMargins(0, 0, 16, 0);
    menuColumn->setSpacing(0);
    const QColor menuColor = SettingsTextColors::primary(parent);
    for (std::size_t i = 0; i < _sections.size(); ++i) {
        const int index = int(i);
        auto *item = new SettingsMenuItem(_sections[i].icon, _sections[i].label, menuColor, menuColor, false,
                                          ControlRole::pageTab, [this, index] { select(index); }, menu);
        item->setObjectName(QStringLiteral("SettingsMenuItem%1").arg(index));
        menuColumn->addWidget(item);
        menuColumn->addSpacing(2);
        _menuItems.push_back(item);
    }
    menuColumn->addSpacing(8);
    // The arrow keys go down the whole menu, sections and links.
    std::vector<QWidget *> menuEntries = _menuItems;
    menuColumn->addWidget(linkGroup(t.common().settings().support().label(), supportLinks(t), menuColor, menuColor,
                                    QStringLiteral("SettingsSupportLinks"), menuEntries, menu));
    menuColumn->addSpacing(8);
    QColor legalIcon(0, 0, 0);
    legalIcon.setAlphaF(0.6f);
    const QColor bodyColor = theme.typography[TextSlot::bodyMedium].color;
    menuColumn->addWidget(linkGroup(t.common().settings().legal().label(), legalLinks(t), legalIcon,
                                    bodyColor.isValid() ? bodyColor : theme.colorScheme.onSurface,
                                    QStringLiteral("SettingsLegalLinks"), menuEntries, menu));
    arrowKeysBetween(menuEntries);
    menuColumn->addSpacing(50);
    auto *versionRow = new QHBoxLayout;
    versionRow->setSpacing(8);
    const SettingsViewContext &context = ProviderScope::read<SettingsViewContext>(parent);
    PackageInfoReader reader = context.packageInfo ? context.packageInfo : PackageInfoReader(&readRunningPackageInfo);
    versionRow->addWidget(new AppVersionWidget(std::move(reader), context.observer, context.errors, menu));
    if (updateStatusIndicator) {
        versionRow->addWidget(updateStatusIndicator(menu));
    }
    versionRow->addStretch(1);
    menuColumn->addLayout(versionRow);
    menuColumn->addStretch(1);
    _menuScroll->setWidget(menu);

    _contentScroll = new QScrollArea(this);
    _contentScroll->setObjectName(QStringLiteral("SettingsContentScroll"));
    _contentScroll->setWidgetResizable(true);
    _contentScroll->setFrameShape(QFrame::NoFrame);
    _contentScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only this scrollbar shows, and always.
    _contentScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    columns->addWidget(_menuScroll, 2);
    columns->addWidget(_contentScroll, 3);
    layout->addLayout(columns, 1);

    for (QScrollArea *area : {_menuScroll, _contentScroll}) {
        // Tab stops only at the controls inside; the area scrolls to the focused one.
        area->setFocusPolicy(Qt::NoFocus);
        area->viewport()->setAutoFillBackground(false);
        area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    }
    menu->setAutoFillBackground(false);
    showSection();
    // The keyboard starts at the section shown: Enter on the close button first would end the dialog.
    if (!_menuItems.empty()) {
        _menuItems[std::size_t(_section)]->setFocus(Qt::OtherFocusReason);
    }
}

void SettingsDialogLayout::select(int index)
{
    if (index < 0 || index >= int(_sections.size())) {
        return;
    }
    _section = index;
    showSection();
    _contentScroll->verticalScrollBar()->setValue(0);
}

void SettingsDialogLayout::showSection()
{
    for (std::size_t i = 0; i < _menuItems.size(); ++i) {
        static_cast<SettingsMenuItem *>(_menuItems[i])->setSelected(int(i) == _section);
    }
    QWidget *old = _contentScroll->takeWidget();
    delete old;
    auto *inset = new QWidget;
    inset->setObjectName(QStringLiteral("SettingsContent"));
    inset->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(inset);
    column->setContentsMargins(0, 0, 16, 0);
    column->setSpacing(0);
    // Built in place, so that the page reads the dialog's scope from the start.
    _contentScroll->setWidget(inset);
    _page = _sections[std::size_t(_section)].content(inset);
    column->addWidget(_page);
    column->addStretch(1);
}

SettingsDialog::SettingsDialog(QWidget *opener, SettingsDialogParts parts) : DimmedDialog(opener)
{
    setObjectName(QStringLiteral("SettingsDialog"));
    setCornerRadius(kCornerRadius);
    setWindowTitle(textsAt(opener).common().settings().title());

    // The main screen's holders, made now when nothing has asked for them yet; the same
    // ones serve every opening and live on when the dialog closes.
    std::vector<ProviderScope::Entry> entries;
    entries.push_back(borrow(ProviderScope::read<UserSettingsRepository>(opener)));
    entries.push_back(borrow(ProviderScope::read<SettingsCubit>(opener)));
    entries.push_back(borrow(ProviderScope::read<MicrophoneCubit>(opener)));
    entries.push_back(borrow(ProviderScope::read<AuthenticationCubit>(opener)));
    for (const auto &holder : parts.holders) {
        entries.push_back(holder(opener));
    }
    const SettingsViewContext context = parts.context;
    entries.push_back(provide<SettingsViewContext>(
        [context](ProviderScope &) { return std::make_shared<SettingsViewContext>(context); }));

    // The card sits inside the dialog's transparent area; only its own place takes part
    // in layout.
    _scope = new ProviderScope(std::move(entries), area());
    _scope->setObjectName(QStringLiteral("SettingsDialogScope"));

    const Translations &t = textsAt(opener);
    std::vector<SettingsSectionRecord> sections;
    const std::vector<SettingsSectionBuilder> general = parts.generalSections;
    sections.push_back({[general](QWidget *parent) -> QWidget * { return new GeneralSettingsView(general, parent); },
                        IconName::tune, t.common().settings().general().label()});
    for (const auto &more : parts.moreSections) {
        sections.push_back(more(t));
    }
    QPointer<SettingsDialog> self(this);
    _body = new SettingsDialogLayout(std::move(sections), 0, parts.updateStatusIndicator,
                                     [self] {
                                         if (self) {
                                             self->reject();
                                         }
                                     },
                                     _scope);
    _scope->setContent(_body);
    placeCard();
}

SettingsDialog::~SettingsDialog()
{
    // What lies below reads the scope's holders: it goes first.
    delete _scope;
}

QRect SettingsDialog::cardGeometry() const
{
    const int width = qMin(kMaxWidth, this->width() - 2 * kInsetHorizontal);
    const int height = qMin(int(this->height() * kMaxHeightShare), this->height() - 2 * kInsetVertical);
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, qMax(0, width), qMax(0, height));
}

void SettingsDialog::placeCard()
{
    if (_scope) {
        _scope->setGeometry(cardGeometry());
    }
}

SettingsDialog *showDesktopSettingsDialog(QWidget *opener, SettingsDialogParts parts)
{
    auto *dialog = new SettingsDialog(opener, std::move(parts));
    dialog->open();
    return dialog;
}

} // namespace qv

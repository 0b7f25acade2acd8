#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kSidebarWidth = 200;
constexpr int kTitleBand = 36; // left free at the top: the window's title bar sits there
constexpr int kPageInset = 24;
constexpr const char *kBackground = "#F6F4F1"; // warm off-white behind the page panel
constexpr const char *kPanelBorder = "#E4E2DF";

// The settings screens' primary text colour: the theme's large label colour.
QColor settingsPrimaryText(const QWidget *context)
{
    const QColor color = themeOf(context).typography[TextSlot::labelLarge].color;
    return color.isValid() ? color : QColor(0x48, 0x48, 0x48);
}

constexpr int kItemRadius = 8;

const char *const kTabNames[] = {"SidebarItemDictation", "SidebarItemDictionary", "SidebarItemTextSnippets"};

} // namespace

SidebarItem::SidebarItem(IconName icon, std::function<void()> onTap, bool isTab, QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap)), _icon(new QLabel(this)), _label(new QLabel(this)),
      _opacity(new QVariantAnimation(this))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    const QColor color = settingsPrimaryText(parent);
    showIcon(*_icon, icon, color, 20);
    _icon->setFixedSize(20, 20);
    TextStyle style = themeOf(parent).typography[TextSlot::bodyMedium];
    style.color = color;
    applyTextStyle(_label, style);
    _label->setMinimumWidth(0);
    _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(10);
    layout->addWidget(_icon);
    layout->addWidget(_label, 1);
    _opacity->setDuration(120);
    _opacity->setStartValue(0.0);
    _opacity->setEndValue(0.0);
    connect(_opacity, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    pressableByKeyboard(
        this,
        [this] {
            if (_onTap) {
                _onTap();
            }
        },
        isTab ? ControlRole::pageTab : ControlRole::button);
    setFocusRingRadius(this, kItemRadius);
}

void SidebarItem::setLabel(const QString &label)
{
    _label->setToolTip(label);
    _label->setText(_label->fontMetrics().elidedText(label, Qt::ElideRight, qMax(0, _label->width())));
    _label->setProperty("fullText", label);
    // The whole label, however narrow the sidebar cuts what shows.
    setAccessibleName(label);
}

QString SidebarItem::label() const
{
    return _label->property("fullText").toString();
}

void SidebarItem::setSelected(bool selected)
{
    if (_selected != selected) {
        _selected = selected;
        setControlSelected(this, selected);
        animate();
    }
}

qreal SidebarItem::targetOpacity() const
{
    if (_selected) {
        return _hovered ? 0.25 : 0.2;
    }
    return _hovered ? 0.1 : 0.0;
}

void SidebarItem::animate()
{
    const QVariant from = _opacity->currentValue().isValid() ? _opacity->currentValue() : QVariant(0.0);
    _opacity->stop();
    _opacity->setStartValue(from);
    _opacity->setEndValue(targetOpacity());
    _opacity->start();
}

void SidebarItem::paintEvent(QPaintEvent *)
{
    // The label is cut to the width it has now.
    const QString full = label();
    const QString shown = _label->fontMetrics().elidedText(full, Qt::ElideRight, qMax(0, _label->width()));
    if (_label->text() != shown) {
        _label->setText(shown);
    }
    const qreal opacity = _opacity->currentValue().isValid() ? _opacity->currentValue().toReal() : 0.0;
    if (opacity <= 0) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ground(0x80, 0x80, 0x80);
    ground.setAlphaF(opacity);
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(rect(), kItemRadius, kItemRadius);
}

void SidebarItem::enterEvent(QEnterEvent *)
{
    _hovered = true;
    animate();
}

void SidebarItem::leaveEvent(QEvent *)
{
    _hovered = false;
    animate();
}

void SidebarItem::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
        _onTap();
    }
}

MainScaffoldSidebar::MainScaffoldSidebar(MainScaffoldCubit &cubit, std::function<void()> openSettings, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MainScaffoldSidebar"));
    setFixedWidth(kSidebarWidth);
    auto *wordmark = new QLabel(QStringLiteral("quorvane."), this);
    wordmark->setObjectName(QStringLiteral("SidebarWordmark"));
    applyTextStyle(wordmark, themeOf(parent).typography[TextSlot::displayLarge]);

    const IconName icons[] = {IconName::microphone, IconName::openBook, IconName::textSnippet};
    const DesktopTab tabs[] = {DesktopTab::DictationTab, DesktopTab::DictionaryTab, DesktopTab::TextSnippetsTab};
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kTitleBand, 12, 16);
    layout->setSpacing(4);
    layout->addWidget(wordmark);
    layout->addSpacing(20);
    for (int i = 0; i < 3; ++i) {
        const DesktopTab tab = tabs[i];
        _tabs[i] = new SidebarItem(icons[i], [&cubit, tab] { cubit.select(tab); }, true, this);
        _tabs[i]->setObjectName(QString::fromLatin1(kTabNames[i]));
        layout->addWidget(_tabs[i]);
    }
    layout->addStretch(1);
    _settings = new SidebarItem(IconName::person, std::move(openSettings), false, this);
    _settings->setObjectName(QStringLiteral("SidebarItemSettings"));
    layout->addWidget(_settings);
    arrowKeysBetween({_tabs[0], _tabs[1], _tabs[2], _settings});
    followTexts(this, [this] { retranslate(); });
}

void MainScaffoldSidebar::retranslate()
{
    const auto &texts = textsAt(this).desktop().tabs();
    _tabs[0]->setLabel(texts.dictation());
    _tabs[1]->setLabel(texts.dictionary());
    _tabs[2]->setLabel(texts.textSnippets());
    _settings->setLabel(texts.settings());
}

void MainScaffoldSidebar::setTab(DesktopTab tab)
{
    for (int i = 0; i < 3; ++i) {
        _tabs[i]->setSelected(static_cast<int>(tab) == i);
    }
}

TabPage::TabPage(QWidget *parent) : QWidget(parent), _scroll(new QScrollArea(this)), _inset(new QWidget)
{
    setObjectName(QStringLiteral("TabPage"));
    _scroll->setObjectName(QStringLiteral("TabPageScrollArea"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own for Tab: the page scrolls to whichever of its controls has the focus.
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->viewport()->setAutoFillBackground(false);
    _inset->setAutoFillBackground(false);
    auto *insetLayout = new QVBoxLayout(_inset);
    insetLayout->setContentsMargins(kPageInset, kPageInset, kPageInset, kPageInset);
    _scroll->setWidget(_inset);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scroll);
}

void TabPage::setView(QWidget *view)
{
    _inset->layout()->addWidget(view);
}

MainScaffoldView::MainScaffoldView(MainScaffoldParts parts, CubitObserver *observer, std::weak_ptr<ErrorReporter> errors,
                                   QWidget *parent)
    : ProviderScope(
          [&] {
              std::vector<Entry> entries;
              entries.push_back(provide<MainScaffoldCubit>(
                  [observer](ProviderScope &) { return std::make_shared<MainScaffoldCubit>(observer); },
                  closeOnRelease<MainScaffoldCubit>(errors)));
              for (Entry &entry : parts.holders) {
                  entries.push_back(std::move(entry));
              }
              return entries;
          }(),
          parent),
      _parts(std::move(parts))
{
    setObjectName(QStringLiteral("MainScaffoldView"));
    for (const auto &listen : _parts.listeners) {
        listen(this);
    }

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("MainScaffoldContent"));
    content->setAttribute(Qt::WA_StyledBackground);
    content->setStyleSheet(QStringLiteral("#MainScaffoldContent { background: %1; }").arg(QLatin1StringView(kBackground)));
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    setContent(content);

    MainScaffoldCubit &cubit = read<MainScaffoldCubit>(this);
    _sidebar = new MainScaffoldSidebar(
        cubit,
        [this] {
            if (_parts.openSettings) {
                _parts.openSettings(this);
            }
        },
        content);
    _pageArea = new QWidget(content);
    _pageArea->setObjectName(QStringLiteral("MainScaffoldPageArea"));
    _pageArea->setAttribute(Qt::WA_StyledBackground);
    _pageArea->setStyleSheet(QStringLiteral("#MainScaffoldPageArea { background: white; border: 1px solid %1;"
                                            " border-radius: 14px; }")
                                 .arg(QLatin1StringView(kPanelBorder)));
    auto *pageLayout = new QVBoxLayout(_pageArea);
    pageLayout->setContentsMargins(1, 1, 1, 1);
    auto *pageColumn = new QVBoxLayout;
    pageColumn->setContentsMargins(0, kTitleBand, 12, 12);
    pageColumn->addWidget(_pageArea);
    row->addWidget(_sidebar);
    row->addLayout(pageColumn, 1);

    showTab(cubit.state().tab);
    _tabs = cubit.stream().listen([this](const MainScaffoldState &state) { showTab(state.tab); });
}

MainScaffoldView::~MainScaffoldView()
{
    _tabs.cancel();
}

DesktopTab MainScaffoldView::tab() const
{
    return const_cast<MainScaffoldView *>(this)->read<MainScaffoldCubit>(this).state().tab;
}

void MainScaffoldView::showTab(DesktopTab tab)
{
    _sidebar->setTab(tab);
    delete _page;
    _page = new TabPage(_pageArea);
    _pageArea->layout()->addWidget(_page);
    _pageView = buildPage(tab, _page->inset());
    _page->setView(_pageView);
    _page->show();
}

QWidget *MainScaffoldView::buildPage(DesktopTab tab, QWidget *parent)
{
    const auto &build = _parts.pages[static_cast<int>(tab)];
    if (build) {
        return build(parent);
    }
    // Until the tab's own view exists: its title on an empty page.
    auto *page = new QWidget(parent);
    page->setObjectName(QStringLiteral("EmptyTabPage"));
    auto *title = new QLabel(page);
    title->setObjectName(QStringLiteral("EmptyTabPageTitle"));
    applyTextStyle(title, themeOf(this).typography[TextSlot::headlineMedium]);
    const auto &texts = textsAt(this).desktop().tabs();
    const QString titles[] = {texts.dictation(), texts.dictionary(), texts.textSnippets()};
    title->setText(titles[static_cast<int>(tab)]);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(title);
    layout->addStretch();
    return page;
}

} // namespace qv

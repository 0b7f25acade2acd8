#pragma once

#include "apps/desktop/features/main_scaffold/main_scaffold_cubit.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/common/widgets/toast_notification.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QScrollArea;
class QVariantAnimation;

namespace qv {

class ErrorReporter;
class CubitObserver;

// What the main screen is made of besides its frame. Each feature brings its part: its
// state holder among `holders`, its listeners, its tab page or the settings dialog.
struct MainScaffoldParts {
    // The holders below the scaffold after MainScaffoldCubit, in this order: dictation
    // view, snippets, vocabulary, settings, microphone, report settings, update. Each is
    // made when something first reads it and closed when the scaffold goes.
    std::vector<ProviderScope::Entry> holders;
    // Run once at the first build, outside in: the update prompt listener, then the
    // error toast listeners (listenForErrorToasts). Each reads, and so makes, its holder.
    std::vector<std::function<void(QWidget *scaffold)>> listeners;
    // Each tab's page view; a tab without one shows an empty page under its title.
    std::array<std::function<QWidget *(QWidget *parent)>, 3> pages;
    // Opens the settings dialog over `scaffold`, whose scope it reads its holders from.
    std::function<void(QWidget *scaffold)> openSettings;
};

// One sidebar entry: icon and label on a rounded grey ground whose strength shows
// hover and selection. A click, or Enter or Space while it has the focus, chooses it; the
// arrow keys move the focus along the sidebar.
class SidebarItem : public QWidget {
    Q_OBJECT

public:
    // A tab entry reads as a page tab, selected or not; the settings entry as a button.
    SidebarItem(IconName icon, std::function<void()> onTap, bool isTab, QWidget *parent);

    void setLabel(const QString &label);
    QString label() const;
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    bool isHovered() const { return _hovered; }
    // The ground's opacity the item is moving to: 0 idle, 0.1 hovered, 0.2 selected,
    // 0.25 selected and hovered.
    qreal targetOpacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void animate();

    std::function<void()> _onTap;
    QLabel *_icon;
    QLabel *_label;
    bool _selected = false;
    bool _hovered = false;
    QVariantAnimation *_opacity;
};

// The sidebar: the wordmark, the three tab entries, free space, the settings entry.
class MainScaffoldSidebar : public QWidget {
    Q_OBJECT

public:
    MainScaffoldSidebar(MainScaffoldCubit &cubit, std::function<void()> openSettings, QWidget *parent);

    void setTab(DesktopTab tab);

private:
    void retranslate();

    std::array<SidebarItem *, 3> _tabs{};
    SidebarItem *_settings;
};

// A tab's page: its view in a vertical scroll view with a uniform inset.
class TabPage : public QWidget {
    Q_OBJECT

public:
    explicit TabPage(QWidget *parent);
    QScrollArea *scrollArea() const { return _scroll; }
    // Where the page's view is built, so that it reads the scopes above from the start.
    QWidget *inset() const { return _inset; }
    void setView(QWidget *view);

private:
    QScrollArea *_scroll;
    QWidget *_inset;
};

// The signed-in main screen: the sidebar on the left and the selected tab's page on the
// right, below the scope of the tab and dialog holders.
class MainScaffoldView : public ProviderScope {
    Q_OBJECT

public:
    MainScaffoldView(MainScaffoldParts parts, CubitObserver *observer, std::weak_ptr<ErrorReporter> errors,
                     QWidget *parent);
    ~MainScaffoldView() override;

    DesktopTab tab() const;
    QWidget *pageView() const { return _pageView; }

private:
    void showTab(DesktopTab tab);
    QWidget *buildPage(DesktopTab tab, QWidget *parent);

    MainScaffoldParts _parts;
    MainScaffoldSidebar *_sidebar = nullptr;
    QWidget *_pageArea = nullptr;
    QWidget *_pageView = nullptr;
    TabPage *_page = nullptr;
    StreamSubscription _tabs;
};

// Shows the holder's error message as a toast over `scaffold` whenever `becameError`
// says a new state turned into an error; a state without a message shows nothing.
template <typename Holder>
using HolderState = std::decay_t<decltype(std::declval<Holder &>().state())>;

template <typename Holder>
void listenForErrorToasts(QWidget *scaffold,
                          std::function<bool(const HolderState<Holder> &previous, const HolderState<Holder> &next)> becameError,
                          std::function<QString(const HolderState<Holder> &)> message)
{
    using State = HolderState<Holder>;
    auto &holder = ProviderScope::read<Holder>(scaffold);
    auto previous = std::make_shared<State>(holder.state());
    QPointer<QWidget> context(scaffold);
    auto subscription = std::make_shared<StreamSubscription>(holder.stream().listen(
        [context, previous, becameError, message](const State &next) {
            const bool error = becameError(*previous, next);
            *previous = next;
            if (error) {
                showToastNotification(context, message(next));
            }
        }));
    // The listening ends with the scaffold.
    QObject::connect(scaffold, &QObject::destroyed, [subscription] { subscription->cancel(); });
}

} // namespace qv

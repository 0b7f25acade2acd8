#pragma once

#include "packages/common/widgets/dimmed_dialog.h"

#include "apps/desktop/features/settings/view/general_settings_view.h"
#include "apps/desktop/features/settings/view/settings_view_context.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/provider_scope.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class SettingsDialogLayout;
class Translations;
class ToastOverlay;

// One entry of the dialog's section menu and the page it shows.
struct SettingsSectionRecord {
    std::function<QWidget *(QWidget *parent)> content;
    IconName icon;
    QString label;
};

// A support or legal link: its page path on the maker's web site.
struct SettingsLink {
    IconName icon;
    QString label;
    QString path;
};

// Built anew, in the current language, each time they are read.
std::vector<SettingsLink> supportLinks(const Translations &t);
std::vector<SettingsLink> legalLinks(const Translations &t);

// What a feature adds to the dialog.
struct SettingsDialogParts {
    SettingsViewContext context;
    // The General page's sections (generalSettingsSections() unless a feature adds one).
    std::vector<SettingsSectionBuilder> generalSections = generalSettingsSections();
    // Pages after General, each given its label in the current language.
    std::vector<std::function<SettingsSectionRecord(const Translations &)>> moreSections;
    // Holders the dialog provides around its content besides the main screen's own: each
    // is given the opener, from which it reads, and is released with the dialog.
    std::vector<std::function<ProviderScope::Entry(QWidget *opener)>> holders;
    // The update status shown beside the version; none leaves the place empty.
    std::function<QWidget *(QWidget *parent)> updateStatusIndicator;
};

// The dialog's body: header, the section menu with the links and the version on the
// left, the selected section's page on the right.
class SettingsDialogLayout : public QWidget {
    Q_OBJECT

public:
    SettingsDialogLayout(std::vector<SettingsSectionRecord> sections, int firstSection,
                         std::function<QWidget *(QWidget *parent)> updateStatusIndicator,
                         std::function<void()> onClose, QWidget *parent);

    int section() const { return _section; }
    void select(int index);
    QScrollArea *contentScroll() const { return _contentScroll; }
    QScrollArea *menuScroll() const { return _menuScroll; }
    QWidget *page() const { return _page; }

private:
    void showSection();

    std::vector<SettingsSectionRecord> _sections;
    int _section = 0;
    std::vector<QWidget *> _menuItems;
    QScrollArea *_menuScroll = nullptr;
    QScrollArea *_contentScroll = nullptr;
    QWidget *_page = nullptr;
};

// The settings dialog: modal over the main window, which it dims; a click on the dimmed
// area, Escape or the close button closes it. It provides again, around its content,
// the holders of the main screen that opened it (none of them closed with it).
class SettingsDialog : public DimmedDialog {
    Q_OBJECT

public:
    SettingsDialog(QWidget *opener, SettingsDialogParts parts);
    ~SettingsDialog() override;

    SettingsDialogLayout *body() const { return _body; }
    ProviderScope *scope() const { return _scope; }
    QRect cardGeometry() const override;

protected:
    void placeCard() override;

private:
    ProviderScope *_scope = nullptr;
    SettingsDialogLayout *_body = nullptr;
};

// Opens the settings dialog over the main screen that `opener` lies in; it closes (and
// deletes itself) by the user's action or with the main screen.
SettingsDialog *showDesktopSettingsDialog(QWidget *opener, SettingsDialogParts parts);

} // namespace qv

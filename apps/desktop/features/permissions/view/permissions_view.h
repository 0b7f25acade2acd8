#pragma once

#include "apps/desktop/features/permissions/bloc/permissions_cubit.h"
#include "packages/common/widgets/photo_pane_layout.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/stream.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace qv {

class ErrorReporter;

// One permission: its title with a check mark once granted and, while it is the one
// the user works on, its explanation with Allow and Check again.
class PermissionCard : public QWidget {
    Q_OBJECT

public:
    PermissionCard(Permission permission, PermissionsCubit &cubit, std::weak_ptr<ErrorReporter> errors,
                   QWidget *parent);

    static constexpr int kAnimationMilliseconds = 220;

    Permission permission() const { return _permission; }
    // Opening or closing the explanation of a card on screen slides it.
    void setStatus(bool granted, bool current);
    // On a Wayland session the card says what works there.
    void setWaylandSession(bool wayland);
    // There, what sees the keys in native windows: the listening card says what would.
    void setPushToTalkSources(const std::optional<PushToTalkSources> &sources);
    QLabel *description() const { return _description; }
    bool isGranted() const { return _granted; }
    bool isCurrent() const { return _current; }
    QPushButton *allowButton() const { return _allow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();
    void slideDetails(bool open);

    Permission _permission;
    QLabel *_title;
    QLabel *_checkMark;
    QWidget *_details;
    QLabel *_description;
    QPushButton *_allow;
    QPushButton *_checkAgain;
    QVariantAnimation *_slide;
    bool _waylandSession = false;
    std::optional<PushToTalkSources> _pushToTalkSources;
    bool _granted = false;
    bool _current = false;
};

// What the permissions gate shows while a permission is missing: the photo beside the
// content from 900 pixels of width, the title and one card per permission, in the
// app's main theme.
class PermissionsView : public ThemedRoot {
    Q_OBJECT

public:
    PermissionsView(PermissionsCubit &cubit, std::weak_ptr<ErrorReporter> errors, QWidget *parent);
    ~PermissionsView() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render(const PermissionsState &state);
    void retranslate();
    // The title keeps the catalogue's two lines where a somewhat smaller size lets each
    // line fit the pane; otherwise it wraps at its own size.
    void fitTitle();

    PhotoPaneLayout *_layout;
    QWidget *_content;
    QLabel *_title;
    std::vector<PermissionCard *> _cards;
    StreamSubscription _states;
};

} // namespace qv

#pragma once

#include "apps/desktop/features/update/cubit/update_cubit.h"
#include "runtime/async/stream.h"

#include "packages/common/widgets/dimmed_dialog.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace qv {

class CircularProgressIndicator;
class Translations;

// The update feature's dialogs, drawn as the app's other dialogs are: a card over the
// dimmed window, as tall as its content needs at the card's width.
class UpdateCardDialog : public DimmedDialog {
    Q_OBJECT

public:
    QRect cardGeometry() const override;

protected:
    // `dismissibleOutside`: a click on the dimmed area closes the dialog.
    UpdateCardDialog(QWidget *opener, const QString &name, bool dismissibleOutside);

    // Where the content goes: a column on the card.
    QWidget *card() const { return _card; }
    QVBoxLayout *column() const { return _column; }
    // Places the card again for content that changed.
    void fitCard();

    void placeCard() override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *_card;
    QVBoxLayout *_column;
    bool _dismissibleOutside;
};

// Follows the update state through download, restart and failure. While the status is
// downloading or installing it cannot be dismissed and shows a progress indicator.
class UpdateDialog final : public UpdateCardDialog {
    Q_OBJECT

public:
    UpdateDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent);
    ~UpdateDialog() override;

    // What the dialog shows now, for tests: title, message and button labels (secondary first).
    QString title() const;
    QString message() const;
    QStringList buttonLabels() const;

public slots:
    void reject() override;

private:
    void rebuild(const UpdateState &state);
    QCoro::Task<void> restart();
    QCoro::Task<void> downloadInstaller(QUrl url);

    std::shared_ptr<UpdateCubit> _cubit;
    CircularProgressIndicator *_progress;
    QLabel *_title;
    QLabel *_message;
    QHBoxLayout *_buttons;
    UpdateStatus _status = UpdateStatus::initializing;
    StreamSubscription _states;
};

// After a failed automatic install: the installer's address, when there is one, as a link.
class ManualInstallDialog final : public UpdateCardDialog {
    Q_OBJECT

public:
    ManualInstallDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent);

    QString message() const;
    // The address link, or nullptr without an installer address.
    QLabel *link() const { return _link; }
    // The browser note, shown when opening the address failed.
    QLabel *browserNote() const { return _browserNote; }

private:
    QCoro::Task<void> openLink(QUrl url);

    std::shared_ptr<UpdateCubit> _cubit;
    QLabel *_message;
    QLabel *_link = nullptr;
    QLabel *_browserNote = nullptr;
};

// Tells the user that an administrator's approval of a system-wide install was not given
// (the polkit dialog dismissed or refused, or nobody there to ask) and offers to ask
// again: "Ask again" accepts the dialog, whose opener then restarts once more; "Not now"
// rejects it.
class ApprovalDialog final : public UpdateCardDialog {
    Q_OBJECT

public:
    ApprovalDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent);

private:
    std::shared_ptr<UpdateCubit> _cubit;
};

// What an `error` status says: the cause the user can remedy (a full disk, a folder that
// cannot be written), else that the download or the install failed.
QString failureText(const UpdateState &state, const Translations &texts);

// Tells the user that the install an earlier run handed over did not complete.
QDialog *showPreviousInstallFailedDialog(QWidget *context);

// Opens the update dialog for the UpdateCubit the scopes above `context` provide.
UpdateDialog *showUpdateAvailableDialog(QWidget *context);
// Opens the update dialog for `cubit`.
UpdateDialog *showUpdateRestartDialog(QWidget *context, UpdateCubit &cubit);
ManualInstallDialog *showManualInstallDialog(QWidget *context, UpdateCubit &cubit);
ApprovalDialog *showApprovalDialog(QWidget *context, UpdateCubit &cubit);

// Opens the update dialog whenever an update becomes available, and tells once that an
// earlier run's install did not complete; lives as long as `screen`.
class UpdatePromptListener final : public QObject {
    Q_OBJECT

public:
    explicit UpdatePromptListener(QWidget *screen);
    ~UpdatePromptListener() override;

private:
    // The offer opens once no other notice of the update is on screen.
    void offerWhenFree();

    QPointer<QWidget> _screen;
    UpdateStatus _previous;
    bool _toldInstallFailed = false;
    // One notice at a time: an offer that arrives while the failure notice shows waits
    // for it, and an offer already on screen (it follows the state) is not opened twice.
    QPointer<QDialog> _notice;
    QPointer<QDialog> _offer;
    bool _offerWaiting = false;
    StreamSubscription _states;
};

} // namespace qv

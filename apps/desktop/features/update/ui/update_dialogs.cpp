/*
 * Builds the update dialogs and controls when they open. A common base lays a card over the dimmed
 * window and measures it again when its content changes; the dialogs fill the card's column with
 * labels and a row of buttons. UpdateDialog redraws itself from the UpdateCubit's state stream,
 * while its buttons start coroutines that hand work to the cubit and may open the approval or
 * manual install dialog. Those coroutines hold a share of the cubit, so it outlives what they
 * await. UpdatePromptListener watches the same stream and puts the failure notice before the
 * offer.
 */
#include "apps/desktop/features/update/ui/update_dialogs.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// The card's greatest width; cardGeometry() goes below it when the window is narrow.
constexpr int kDialogWidth = 440;
// The least room between the card and the window's edges.
constexpr int kDialogInset = 16;
constexpr int kDialogCornerRadius = 12;

QLabel *titleLabel(QWidget *dialog)
{
    auto *label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("UpdateDialogTitle"));
    label->setWordWrap(true);
    applyTextStyle(label, themeOf(dialog).typography[TextSlot::titleLarge]);
    return label;
}

// Selectable text is for messages a user may want to copy; the flags cover both mouse and keyboard
// selection.
QLabel *messageLabel(QWidget *dialog, bool selectable)
{
    auto *label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("UpdateDialogMessage"));
    label->setWordWrap(true);
    applyTextStyle(label, themeOf(dialog).typography[TextSlot::bodyMedium]);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    return label;
}

// One of the dialog's buttons. The primary one is what Enter presses from elsewhere and
// where the keyboard starts.
QPushButton *actionButton(const QString &text, bool primary, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(primary ? QStringLiteral("UpdateDialogPrimaryButton") : QStringLiteral("UpdateDialogButton"));
    setButtonVariant(button, primary ? ButtonVariant::filled : ButtonVariant::text);
    button->setCursor(Qt::PointingHandCursor);
    pressOnEnter(button);
    if (primary) {
        // The window is looked up through the parent, so the card must already sit inside its
        // dialog when the button is made. With a parent elsewhere the cast gives null and no
        // default button is set.
        if (auto *dialog = qobject_cast<DimmedDialog *>(parent->window())) {
            dialog->setDefaultButton(button);
        }
        // Takes the focus only when nothing in the window holds it, so adding a primary button
        // does not pull the keyboard away from a control already in use.
        if (!parent->window()->focusWidget()) {
            button->setFocus(Qt::OtherFocusReason);
        }
    }
    return button;
}

// The row joins the column before it has content, so the column owns it from the start and the
// caller only adds buttons. The extra spacing sets the buttons apart from the text above them.
QHBoxLayout *buttonRow(QVBoxLayout *column)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    column->addSpacing(8);
    column->addLayout(row);
    return row;
}

// takeAt() hands over the item without deleting it, so both the widget and its item are deleted
// here, the widget first because it is reached through the item. A stretch has no widget, and
// deleting null does nothing. The widgets go at once, not through deleteLater(): rebuild() looks
// buttons up by name right afterwards and must not find an old one.
void clearRow(QHBoxLayout *row)
{
    while (QLayoutItem *item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// Turns the reference callers hold into shared ownership for a dialog. The cubit must already be
// owned by a shared_ptr, else shared_from_this() throws.
std::shared_ptr<UpdateCubit> sharedOf(UpdateCubit &cubit)
{
    return cubit.shared_from_this();
}

} // namespace

// The order is the priority: with a full disk and an unwritable folder both set, the disk is
// reported. Without either cause, a failed install has its own text and the other failed steps
// share the general one.
QString failureText(const UpdateState &state, const Translations &texts)
{
    const auto &message = texts.desktop().update().message();
    // A cause the user can remedy is named; anything else asks for a later try.
    if (state.diskFull) {
        return message.diskFull();
    }
    if (state.unwritableFolder) {
        return message.folderNotWritable(*state.unwritableFolder);
    }
    return state.failedStep == UpdateFailedStep::install ? message.installFailed() : message.failed();
}

// The opener must not be null, since its font and palette are read here. The column is created
// with the card as its parent, so the card has to be initialised first, which the order of the
// fields in the class ensures.
UpdateCardDialog::UpdateCardDialog(QWidget *opener, const QString &name, bool dismissibleOutside)
    : DimmedDialog(opener), _card(new QWidget(area())), _column(new QVBoxLayout(_card)),
      _dismissibleOutside(dismissibleOutside)
{
    setObjectName(name);
    // The window's font and palette, as for any view inside it.
    setAttribute(Qt::WA_WindowPropagation);
    setFont(opener->font());
    setPalette(opener->palette());
    setCornerRadius(kDialogCornerRadius);
    _card->setObjectName(name + QStringLiteral("Card"));
    _column->setContentsMargins(24, 24, 24, 20);
    _column->setSpacing(12);
    // Texts that change, and their fonts once styled, ask the card's layout for room.
    _card->installEventFilter(this);
}

// Centres the card and keeps the inset free on both sides. In a window 1000 x 700 with content 300
// high, the card is 440 x 300 at (280, 200). In one 400 wide it shrinks to 400 - 32 = 368 at x =
// 16. Content taller than the window less 32 is cut to that height, and a window smaller than the
// insets gives 0, not a negative size.
QRect UpdateCardDialog::cardGeometry() const
{
    const int width = qMax(0, qMin(kDialogWidth, this->width() - 2 * kDialogInset));
    // The labels wrap: the height follows from the width.
    const int needed = _column->hasHeightForWidth() ? _column->totalHeightForWidth(width) : _card->sizeHint().height();
    const int height = qMax(0, qMin(needed, this->height() - 2 * kDialogInset));
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

// Repaints the dialog too, because the card may have moved or changed its size over the dimmed
// area.
void UpdateCardDialog::placeCard()
{
    _card->setGeometry(cardGeometry());
    update();
}

// Activating the layout first makes it take in changed texts now. Otherwise the card would be
// measured before the pending layout request had been handled.
void UpdateCardDialog::fitCard()
{
    _column->activate();
    placeCard();
}

// Catches changes nobody called fitCard() for, such as a label whose font changes later. The event
// is passed on, as the card still has to handle it.
bool UpdateCardDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _card && event->type() == QEvent::LayoutRequest) {
        placeCard();
    }
    return DimmedDialog::eventFilter(watched, event);
}

// Subclass constructors fit the card before the dialog is on screen, so it is measured once more
// with the size the dialog is shown at.
void UpdateCardDialog::showEvent(QShowEvent *event)
{
    DimmedDialog::showEvent(event);
    fitCard();
}

void UpdateCardDialog::mousePressEvent(QMouseEvent *event)
{
    // The base handler is what closes on a click outside the card, so a dialog that must stay open
    // goes straight to QDialog's. Whatever else DimmedDialog does on a press is skipped along with
    // it.
    if (_dismissibleOutside) {
        DimmedDialog::mousePressEvent(event);
    } else {
        QDialog::mousePressEvent(event);
    }
}

// The base is built first, so card() can already serve as the parent in the initialisers. The
// button row must exist before the first rebuild(), which empties and refills it. That first call
// draws the current state, so the dialog has its content without waiting for the stream to deliver
// one.
UpdateDialog::UpdateDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent)
    : UpdateCardDialog(parent, QStringLiteral("UpdateDialog"), false), _cubit(std::move(cubit)),
      _progress(new CircularProgressIndicator(24, 2.5, card())), _title(titleLabel(card())),
      _message(messageLabel(card(), false))
{
    _progress->setColor(themeOf(this).colors.accent);
    QVBoxLayout *column = this->column();
    column->addWidget(_progress, 0, Qt::AlignLeft);
    column->addWidget(_title);
    column->addWidget(_message);
    _buttons = buttonRow(column);
    rebuild(_cubit->state());
    QPointer<UpdateDialog> self(this);
    _states = _cubit->stream().listen([self](const UpdateState &state) {
        if (self) {
            self->rebuild(state);
        }
    });
}

// Cancelled before the fields go, so that no state reaches rebuild() while the dialog is being
// taken apart.
UpdateDialog::~UpdateDialog()
{
    _states.cancel();
}

QString UpdateDialog::title() const
{
    return _title->text();
}

QString UpdateDialog::message() const
{
    return _message->text();
}

// Reads the row in layout order. Its first item is a stretch without a widget, which the cast
// turns into null and the loop passes over. A dialog ready to restart gives "not now", then
// "restart".
QStringList UpdateDialog::buttonLabels() const
{
    QStringList labels;
    for (int i = 0; i < _buttons->count(); ++i) {
        if (auto *button = qobject_cast<QPushButton *>(_buttons->itemAt(i)->widget())) {
            labels << button->text();
        }
    }
    return labels;
}

// QDialog also turns a close into reject(), so the close() calls in this class are held back by
// the same status. _status is the one last drawn by rebuild().
void UpdateDialog::reject()
{
    // Escape must not leave a download or an install without its progress.
    if (_status == UpdateStatus::downloading || _status == UpdateStatus::installing) {
        return;
    }
    QDialog::reject();
}

// Redraws the whole content from one state, for the first display and for later ones from the
// stream. The status is stored first because reject() depends on it, and the card is fitted last,
// when texts, progress and buttons have their final form.
void UpdateDialog::rebuild(const UpdateState &state)
{
    _status = state.status;
    const auto &texts = textsAt(this).desktop().update();
    const bool busy = state.status == UpdateStatus::downloading || state.status == UpdateStatus::installing;
    _progress->setVisible(busy);

    // A download falls to the default and keeps the title of an available update; its message and
    // the progress indicator tell the difference.
    switch (state.status) {
    case UpdateStatus::readyToRestart:
        _title->setText(texts.title().restart());
        break;
    case UpdateStatus::installing:
        _title->setText(texts.title().installing());
        break;
    case UpdateStatus::error:
        _title->setText(texts.title().failed());
        break;
    default:
        _title->setText(texts.title().available());
    }
    switch (state.status) {
    case UpdateStatus::downloading:
        _message->setText(texts.message().downloading());
        break;
    case UpdateStatus::readyToRestart:
        _message->setText(texts.message().readyToRestart());
        break;
    case UpdateStatus::installing:
        _message->setText(texts.message().installing());
        break;
    case UpdateStatus::error:
        _message->setText(failureText(state, textsAt(this)));
        break;
    default:
        _message->setText(state.availableVersion ? texts.message().availableVersion(*state.availableVersion)
                                                 : texts.message().available());
    }

    // The buttons are made anew: the keyboard stays on the same one where there is one.
    QWidget *focused = focusWidget();
    // The name is kept as a string because clearRow() destroys the button itself. Names stand for
    // a role, not a label: focus on the secondary button of one status moves to the secondary
    // button of the next, whatever it says. Focus outside the card is left alone.
    const QString focusedButton = focused && card()->isAncestorOf(focused) ? focused->objectName() : QString();
    clearRow(_buttons);
    _buttons->addStretch(1);
    QPointer<UpdateDialog> self(this);
    // Captures by reference, which holds because it is called only within this function. The click
    // handlers outlive the call, so they carry their own copies of what they need.
    const auto add = [&](const QString &label, bool primary, std::function<void()> onClick) {
        auto *button = actionButton(label, primary, card());
        connect(button, &QPushButton::clicked, this, std::move(onClick));
        _buttons->addWidget(button);
    };
    // Downloading and installing end in the default without buttons, matching reject(), which
    // refuses to close then. The secondary button is added before the primary, so the primary
    // stands at the right end of the row.
    switch (state.status) {
    case UpdateStatus::available:
        add(texts.action().notNow(), false, [self] { self->close(); });
        if (state.installerOnly && state.installerUrl) {
            // This release comes only as an installer: an in-place download would fail.
            const QUrl url = *state.installerUrl;
            // The address is copied into the handler because the click comes long after `state`, a
            // reference belonging to this call, may be gone.
            add(texts.action().downloadInstaller(), true,
                [self, url] { spawn(self->downloadInstaller(url), {}, QStringLiteral("UpdateDialog")); });
        } else {
            // The click only starts the download. What follows on screen comes back through the
            // stream, whose next states call rebuild().
            add(texts.action().downloadAndUpdate(), true,
                [self] { spawn(self->_cubit->downloadUpdate(), {}, QStringLiteral("UpdateDialog")); });
        }
        break;
    case UpdateStatus::readyToRestart:
        add(texts.action().notNow(), false, [self] { self->close(); });
        add(texts.action().restart(), true, [self] { spawn(self->restart(), {}, QStringLiteral("UpdateDialog")); });
        break;
    case UpdateStatus::error:
        // The manual dialog opens on top of this one, which stays open underneath with the failure
        // still shown.
        if (state.installerUrl) {
            add(texts.action().downloadInstaller(), false, [self] { showManualInstallDialog(self, *self->_cubit); });
        }
        add(texts.action().close(), true, [self] { self->close(); });
        break;
    default:
        break;
    }
    // The new status may have no button of that role, for instance an error without an installer
    // address has no secondary one. Then nothing is found and the focus stays where it is.
    if (!focusedButton.isEmpty()) {
        if (auto *same = card()->findChild<QPushButton *>(focusedButton)) {
            same->setFocus(Qt::OtherFocusReason);
        }
    }
    fitCard();
}

// Runs once for a press of the restart button and again for a repeated request. The dialog may be
// destroyed while the cubit works, so after the await it is reached only through `self`, and the
// cubit through a local share. A result other than a missing approval or an empty one needs
// nothing more here.
QCoro::Task<void> UpdateDialog::restart()
{
    QPointer<UpdateDialog> self(this);
    const std::shared_ptr<UpdateCubit> cubit = _cubit;
    const std::optional<UpdateRestartResult> result = co_await cubit->restartApp();
    if (!self || !self->isVisible()) {
        co_return;
    }
    // An empty optional does not equal an enumerator, so the case without a result passes this
    // test and reaches the branch below.
    if (result == UpdateRestartResult::approvalRequired) {
        ApprovalDialog *approval = showApprovalDialog(self, *cubit);
        // Asked again: the same restart, so a second refusal comes back the same way.
        connect(approval, &QDialog::accepted, self, [self] {
            if (self) {
                spawn(self->restart(), {}, QStringLiteral("UpdateDialog"));
            }
        });
    } else if (!result) {
        // The parent is read before close(), so nothing afterwards depends on this dialog. The
        // next one belongs to the opener, since a child of the closed dialog could go away with
        // it.
        QPointer<QWidget> parent = self->parentWidget();
        self->close();
        if (parent) {
            showManualInstallDialog(parent, *cubit);
        }
    }
}

// Closes the dialog whether or not the address could be opened; the result only settles if the
// manual dialog follows. As in restart(), the parent is taken before closing, and without a parent
// nothing is opened in its place.
QCoro::Task<void> UpdateDialog::downloadInstaller(QUrl url)
{
    QPointer<UpdateDialog> self(this);
    const std::shared_ptr<UpdateCubit> cubit = _cubit;
    const bool opened = co_await cubit->openInstaller(url);
    if (!self) {
        co_return;
    }
    QPointer<QWidget> parent = self->parentWidget();
    self->close();
    // Without a browser the address is still there to copy.
    if (!opened && parent) {
        showManualInstallDialog(parent, *cubit);
    }
}

ManualInstallDialog::ManualInstallDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent)
    : UpdateCardDialog(parent, QStringLiteral("ManualInstallDialog"), true), _cubit(std::move(cubit)), _message(nullptr)
{
    const auto &texts = textsAt(this).desktop().update();
    // Fixed when the dialog opens.
    const UpdateState state = _cubit->state();
    QVBoxLayout *column = this->column();
    auto *title = titleLabel(card());
    title->setText(texts.title().failed());
    column->addWidget(title);
    _message = messageLabel(card(), true);
    // An application this user cannot replace: only someone who can will update it. A
    // cause the user can remedy (a full disk) comes before the installer's address.
    _message->setText(state.status == UpdateStatus::administratorRequired ? texts.tooltip().administratorRequired()
                      : state.diskFull || state.unwritableFolder          ? failureText(state, textsAt(this))
                      : state.installerUrl                                ? texts.message().manualInstall()
                                                                          : texts.message().installFailed());
    column->addWidget(_message);
    // The link does not depend on the message chosen above: a full disk with a known address shows
    // both the cause and the link. Without an address _link and _browserNote stay null, and
    // openLink() may use the note because only the link leads there.
    if (state.installerUrl) {
        const QUrl url = *state.installerUrl;
        _link = new QLabel(card());
        _link->setObjectName(QStringLiteral("ManualInstallLink"));
        _link->setWordWrap(true);
        const QString address = url.toString();
        // The address is escaped because it stands inside an attribute and as text: an "&" in a
        // query becomes "&amp;" and a quote cannot end the href. Both values go into one arg()
        // call, which replaces the markers in a single pass. With chained calls, a "%20" in the
        // address would itself be taken for a marker.
        _link->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline;\">%1</a>")
                           .arg(address.toHtmlEscaped(), themeOf(this).colors.accent.name()));
        _link->setTextFormat(Qt::RichText);
        // The address can be selected with the mouse; from the keyboard the link is one stop
        // for Tab, opened with Enter or Space (the label's own way to the link from the
        // keyboard takes two stops and kept Shift+Tab from leaving it).
        _link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        // With external links on, QLabel would open the address itself and not emit linkActivated.
        // Off, the mouse here and the keyboard below both lead to openLink(), which learns if it
        // failed.
        _link->setOpenExternalLinks(false);
        // Screen readers get the bare address instead of the markup.
        _link->setAccessibleName(address);
        _link->setCursor(Qt::PointingHandCursor);
        applyTextStyle(_link, themeOf(this).typography[TextSlot::bodyMedium]);
        QPointer<ManualInstallDialog> self(this);
        connect(_link, &QLabel::linkActivated, this,
                [self, url] { spawn(self->openLink(url), {}, QStringLiteral("ManualInstallDialog")); });
        pressableByKeyboard(
            _link, [self, url] { spawn(self->openLink(url), {}, QStringLiteral("ManualInstallDialog")); }, ControlRole::link);
        setFocusRingRadius(_link, 4);
        column->addWidget(_link);
        // Built along with the rest but hidden, so it takes no room in the column until openLink()
        // shows it and fits the card again.
        _browserNote = messageLabel(card(), true);
        _browserNote->setObjectName(QStringLiteral("ManualInstallBrowserNote"));
        _browserNote->setText(texts.message().browserFailed());
        _browserNote->hide();
        column->addWidget(_browserNote);
    }
    auto *row = buttonRow(column);
    row->addStretch(1);
    auto *ok = actionButton(texts.action().ok(), true, card());
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ok);
    fitCard();
}

QString ManualInstallDialog::message() const
{
    return _message->text();
}

// A successful opening leaves the dialog as it is, with the address still there. The note is shown
// only if the dialog still exists and is on screen when the answer arrives.
QCoro::Task<void> ManualInstallDialog::openLink(QUrl url)
{
    QPointer<ManualInstallDialog> self(this);
    const std::shared_ptr<UpdateCubit> cubit = _cubit;
    const bool opened = co_await cubit->openInstaller(url);
    if (!opened && self && self->isVisible()) {
        self->_browserNote->show();
        self->fitCard();
    }
}

// Only reports the user's answer. Accepting reaches the handler connected in
// UpdateDialog::restart(), which starts the restart again; rejecting does nothing further, and the
// update dialog beneath remains.
ApprovalDialog::ApprovalDialog(std::shared_ptr<UpdateCubit> cubit, QWidget *parent)
    : UpdateCardDialog(parent, QStringLiteral("ApprovalDialog"), true), _cubit(std::move(cubit))
{
    const auto &texts = textsAt(this).desktop().update();
    QVBoxLayout *column = this->column();
    auto *title = titleLabel(card());
    title->setText(texts.title().administratorApproval());
    column->addWidget(title);
    auto *message = messageLabel(card(), false);
    message->setText(texts.message().administratorApprovalNotGiven());
    column->addWidget(message);
    auto *row = buttonRow(column);
    row->addStretch(1);
    auto *notNow = actionButton(texts.action().notNow(), false, card());
    connect(notNow, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(notNow);
    // Linux has no settings page that approves the helper: polkit asks an administrator
    // at each attempt, so the way forward is to ask again.
    auto *askAgain = actionButton(texts.action().askAgain(), true, card());
    connect(askAgain, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(askAgain);
    fitCard();
}

namespace {

// Tells once that the install an earlier run handed over did not complete.
class PreviousInstallFailedDialog final : public UpdateCardDialog {
public:
    // The texts are fixed and need no cubit. The class has no Q_OBJECT, so it cannot declare
    // signals or slots of its own, and callers handle it as a plain QDialog.
    explicit PreviousInstallFailedDialog(QWidget *opener)
        : UpdateCardDialog(opener, QStringLiteral("PreviousInstallFailedDialog"), true)
    {
        const auto &texts = textsAt(this).desktop().update();
        QVBoxLayout *column = this->column();
        auto *title = titleLabel(card());
        title->setText(texts.title().failed());
        column->addWidget(title);
        auto *message = messageLabel(card(), false);
        message->setText(texts.message().installFailed());
        column->addWidget(message);
        auto *row = buttonRow(column);
        row->addStretch(1);
        auto *ok = actionButton(texts.action().ok(), true, card());
        QObject::connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(ok);
        fitCard();
    }
};

} // namespace

// open() returns at once instead of waiting for an answer, so the caller can keep the pointer and
// connect to finished().
QDialog *showPreviousInstallFailedDialog(QWidget *context)
{
    auto *dialog = new PreviousInstallFailedDialog(context);
    dialog->open();
    return dialog;
}

UpdateDialog *showUpdateAvailableDialog(QWidget *context)
{
    return showUpdateRestartDialog(context, ProviderScope::read<UpdateCubit>(context));
}

// Not tied to a restart: the dialog draws whichever status the cubit has, and an available update
// is opened through here too.
UpdateDialog *showUpdateRestartDialog(QWidget *context, UpdateCubit &cubit)
{
    auto *dialog = new UpdateDialog(sharedOf(cubit), context);
    dialog->open();
    return dialog;
}

ManualInstallDialog *showManualInstallDialog(QWidget *context, UpdateCubit &cubit)
{
    auto *dialog = new ManualInstallDialog(sharedOf(cubit), context);
    dialog->open();
    return dialog;
}

ApprovalDialog *showApprovalDialog(QWidget *context, UpdateCubit &cubit)
{
    auto *dialog = new ApprovalDialog(sharedOf(cubit), context);
    dialog->open();
    return dialog;
}

// Starts from the status found now, so an update already available at this point counts as no
// change and opens no offer. A failed earlier install is told right away if it is known, otherwise
// when the stream reports it.
UpdatePromptListener::UpdatePromptListener(QWidget *screen) : QObject(screen), _screen(screen)
{
    UpdateCubit &cubit = ProviderScope::read<UpdateCubit>(screen);
    _previous = cubit.state().status;
    _toldInstallFailed = cubit.state().previousInstallFailed;
    if (_toldInstallFailed) {
        _notice = showPreviousInstallFailedDialog(screen);
    }
    _states = cubit.stream().listen([this](const UpdateState &state) {
        // The old status is set aside and the new one stored before a dialog opens, so a state
        // arriving meanwhile is compared with the latest.
        const UpdateStatus previous = _previous;
        _previous = state.status;
        if (state.previousInstallFailed && !_toldInstallFailed && _screen) {
            _toldInstallFailed = true;
            _notice = showPreviousInstallFailedDialog(_screen);
        }
        // Only the step into available counts: available twice in a row offers once, while
        // available, checking, available offers again. The notice above comes first so that
        // offerWhenFree() finds it on screen and waits.
        if (previous != UpdateStatus::available && state.status == UpdateStatus::available) {
            _offerWaiting = true;
            offerWhenFree();
        }
    });
}

void UpdatePromptListener::offerWhenFree()
{
    if (!_offerWaiting || !_screen) {
        return;
    }
    // QDialog hides itself before it emits finished(), so the second call gets past this test. The
    // unique connection keeps several offers arriving during one notice from calling back more
    // than once.
    if (_notice && _notice->isVisible()) {
        // Told first, offered after: the offer follows once the notice is closed.
        connect(_notice, &QDialog::finished, this, &UpdatePromptListener::offerWhenFree, Qt::UniqueConnection);
        return;
    }
    // Cleared before the test below, so an offer that has lapsed meanwhile is dropped. The next
    // step into available sets it again.
    _offerWaiting = false;
    // Still on offer once the notice is read (a check meanwhile may have changed it), and
    // not on screen already.
    if (ProviderScope::read<UpdateCubit>(_screen).state().status == UpdateStatus::available
        && !(_offer && _offer->isVisible())) {
        _offer = showUpdateAvailableDialog(_screen);
    }
}

// The stream's callback holds a plain `this`, so it must be cancelled before the object goes.
UpdatePromptListener::~UpdatePromptListener()
{
    _states.cancel();
}

} // namespace qv

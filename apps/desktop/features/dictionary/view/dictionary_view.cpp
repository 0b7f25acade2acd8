/*
 * Shows the user's vocabulary as a column of editable rows and sends their edits to
 * `VocabularyCubit`. A row checks its text against the whole list on Return or when it loses the
 * focus, then runs the edit as a coroutine. The cubit's new state comes back through its stream,
 * and the list view merges it into the rows on screen without recreating those that stay. New
 * phrases start as drafts that exist just in the list view until the cubit has accepted them. An
 * outer view adds the title, the load status and the retry, and the cubit must outlive all of
 * these widgets.
 */
#include "apps/desktop/features/dictionary/view/dictionary_view.h"

#include "apps/desktop/features/dictionary/bloc/vocabulary_cubit.h"
#include "apps/desktop/features/settings/widgets/settings_buttons.h"
#include "apps/desktop/features/settings/widgets/settings_card.h"
#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/common/models/user_vocabulary.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace qv {

namespace {
constexpr auto kErrorShown = std::chrono::seconds(4);
// Tells drafts from stored entries in `_order`, which holds both kinds of id, so no stored key may
// begin with it.
const QString kDraftPrefix = QStringLiteral("draft-");

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(themeOf(parent).divider.color.name(QColor::HexArgb)));
    return line;
}
} // namespace

// --- DictionaryValidationError

DictionaryValidationError::DictionaryValidationError(const QString &message, bool attached, QWidget *parent)
    : QWidget(parent), _attached(attached), _text(new QLabel(message, this))
{
    // The attached form sits under a row's card with an icon and a filled background; the other is
    // plain text under the whole list.
    setObjectName(attached ? QStringLiteral("DictionaryRowError") : QStringLiteral("DictionaryListError"));
    const QColor error = themeOf(parent).colorScheme.error;
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(attached ? QMargins(12, 6, 12, 6) : QMargins(0, 8, 0, 0));
    layout->setSpacing(6);
    if (attached) {
        auto *icon = new QLabel(this);
        showIcon(*icon, IconName::error, error, 14);
        layout->addWidget(icon);
    }
    _text->setWordWrap(true);
    applyTextStyle(_text, TextSlot::bodySmall);
    // Read after the text style has been applied, so just the weight differs from that style.
    QFont font = _text->font();
    font.setWeight(QFont::DemiBold);
    _text->setFont(font);
    _text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(error.name(QColor::HexArgb)));
    layout->addWidget(_text, 1);
}

// Changes the text alone; showing and hiding is up to the owner.
void DictionaryValidationError::setMessage(const QString &message)
{
    _text->setText(message);
}

QString DictionaryValidationError::message() const
{
    return _text->text();
}

void DictionaryValidationError::paintEvent(QPaintEvent *)
{
    if (!_attached) {
        return;
    }
    // The theme has no error container colour; the error colour itself at 45 % would
    // hide the error-coloured text, so it is lightened to a container tone.
    QColor fill = themeOf(this).colorScheme.error;
    // About 16 % opacity: 0.45 × 0.35 = 0.1575.
    fill.setAlphaF(0.45f * 0.35f);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    constexpr qreal r = 8;
    QPainterPath path;
    // The top corners stay square so that the box joins the card above it, and the bottom ones are
    // rounded. In a box of 200 by 40 the right edge runs down to (200, 32), then curves to (192,
    // 40) with the corner itself as control point.
    path.moveTo(box.topLeft());
    path.lineTo(box.topRight());
    path.lineTo(box.right(), box.bottom() - r);
    path.quadTo(box.bottomRight(), QPointF(box.right() - r, box.bottom()));
    path.lineTo(box.left() + r, box.bottom());
    path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - r));
    path.closeSubpath();
    painter.fillPath(path, fill);
}

// --- PhraseRow

PhraseRow::PhraseRow(VocabularyCubit &cubit, Clock &clock, Keyterm entry, QList<Keyterm> vocabulary,
                     std::optional<DraftCallbacks> draft, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _clock(clock), _entry(std::move(entry)), _vocabulary(std::move(vocabulary)),
      _draft(std::move(draft)), _lastValidValue(_entry.term())
{
    const Translations &t = textsAt(parent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(0);

    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(8, 4, 8, 4);
    _field = new QLineEdit(_entry.term(), content);
    _field->setObjectName(QStringLiteral("dictionary-field"));
    if (isDraft()) {
        _field->setPlaceholderText(t.common().settings().dictionary().inputHint());
    }
    // The filter sees the field's Escape and focus events before the field does; Return comes
    // through the signal below.
    _field->installEventFilter(this);
    connect(_field, &QLineEdit::returnPressed, this, &PhraseRow::commit);
    row->addWidget(_field, 1);
    _delete = new SettingsIconButton(IconName::close, t.app().delete_(),
                                     [this] {
                                         // A draft is unknown to the cubit, so it is taken out of
                                         // the view alone. A stored entry is removed through the
                                         // cubit, and its row goes when the new state triggers a
                                         // rebuild.
                                         if (isDraft()) {
                                             removeDraft();
                                         } else {
                                             spawn(_cubit.removeTerm(_entry.key()), std::weak_ptr<ErrorReporter>(),
                                                   QStringLiteral("PhraseRow"));
                                         }
                                     },
                                     content);
    row->addWidget(_delete);
    // A click on the card beside the field also starts editing.
    auto *card = new SettingsCard(content, [this] { _field->setFocus(Qt::MouseFocusReason); }, this);
    card->setObjectName(QStringLiteral("dictionary-keyterm-card-") + _entry.key());
    layout->addWidget(card);
    _error = new DictionaryValidationError(QString(), true, this);
    _error->hide();
    layout->addWidget(_error);
    restyle();
    if (isDraft()) {
        QPointer<PhraseRow> self(this);
        // The row is still being built here and is not yet in the list's layout. On the next turn
        // of the event loop `rebuild()` has placed and shown it, so the focus can take hold.
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->focusField();
            }
        });
    }
}

PhraseRow::~PhraseRow()
{
    _errorTimer.cancel();
    // The field is a child widget and is deleted by the base class after this destructor, when the
    // members used by the filter are already gone.
    _field->removeEventFilter(this);
}

void PhraseRow::focusField()
{
    _field->setFocus(Qt::OtherFocusReason);
}

void PhraseRow::removeDraft()
{
    // Its field loses the focus as it goes: that is no commit.
    _removing = true;
    // This leads to `rebuild()`, which hides the row and deletes it later, so `this` is still
    // valid when the call returns. `_draft` must be set; the callers check `isDraft()` first.
    _draft->remove();
}

// Leaves the field's text alone, so typing in progress survives a new state. `commit()` compares
// and validates against the values set here.
void PhraseRow::setEntry(Keyterm entry, QList<Keyterm> vocabulary)
{
    _entry = std::move(entry);
    _vocabulary = std::move(vocabulary);
}

QString PhraseRow::errorMessage() const
{
    // A hidden label keeps its last text, so visibility decides whether there is an error.
    return _error->isHidden() ? QString() : _error->message();
}

bool PhraseRow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _field) {
        // Escape takes a draft away, as its delete button does: nothing is sent, and the
        // keyboard goes to the row then at its place.
        const bool escape = (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)
            && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape
            && static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier;
        if (escape && isDraft()) {
            // Accepting the ShortcutOverride makes Qt deliver Escape as a normal key press instead
            // of giving it to a shortcut of the window. The draft is removed on the key press
            // alone, as both events arrive for one stroke. In a stored row Escape passes through.
            event->accept();
            if (event->type() == QEvent::KeyPress) {
                removeDraft();
            }
            return true;
        }
        if (event->type() == QEvent::FocusIn) {
            restyle();
        } else if (event->type() == QEvent::FocusOut) {
            restyle();
            // Leaving the window (or closing it) is no click elsewhere: the field keeps
            // its focus for when the window comes back.
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            // `_removing` covers a draft on its way out, and `isVisible()` keeps a row that is
            // being hidden from sending its text as an edit.
            if (!_removing && reason != Qt::ActiveWindowFocusReason && isVisible()) {
                commit();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PhraseRow::restyle()
{
    const ThemeDataContainer &theme = themeOf(this);
    const QColor text = SettingsTextColors::primary(this);
    // Falls back to the secondary colour when the theme sets no tertiary one.
    QColor frame = theme.colorScheme.tertiary.isValid() ? theme.colorScheme.tertiary : theme.colorScheme.secondary;
    if (_field->hasFocus()) {
        _field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; "
                                             "border-radius: 6px; padding: 4px 6px; font-weight: 700; }")
                                  .arg(text.name(QColor::HexArgb), theme.colorScheme.surface.name(QColor::HexArgb),
                                       frame.name(QColor::HexArgb)));
    } else {
        // Keeps a border of the same width, but transparent, and the same padding as the focused
        // style, so the text does not shift when the focus comes or goes.
        _field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: transparent; border: 1px solid "
                                             "transparent; padding: 4px 6px; font-weight: 700; }")
                                  .arg(text.name(QColor::HexArgb)));
    }
}

void PhraseRow::commit()
{
    // Return starts a write and a click elsewhere then takes the focus away, which would commit
    // the same text a second time while the first is still running.
    if (_committing) {
        return;
    }
    const QString text = _field->text().trimmed();
    // Leaving an unchanged stored row sends nothing. A draft goes on from here, so an empty one
    // gets the message below.
    if (!isDraft() && text == _entry.term()) {
        return;
    }
    const Translations &t = textsAt(this);
    if (text.isEmpty()) {
        showTemporaryError(t.app().warn().empty(t.common().settings().dictionary().inputHint()));
        return;
    }
    // Builds the list as it would be after the edit. With alpha and beta stored, changing beta to
    // gamma checks alpha, gamma, so the row is not compared with its own old text; a draft gamma
    // checks alpha, beta, gamma.
    QStringList terms;
    for (const Keyterm &entry : _vocabulary) {
        terms << (!isDraft() && entry.key() == _entry.key() ? text : entry.term());
    }
    if (isDraft()) {
        terms << text;
    }
    // Catches bad input before anything is sent. What the cubit refuses beyond this appears in the
    // error under the list, through the state.
    if (const std::optional<CatalogueText> rejected = validateUserVocabulary(terms, {})) {
        showTemporaryError(catalogueString(t, *rejected));
        return;
    }
    setError(std::nullopt);
    // Set before the coroutine is started: it may run to its end within the call and clear the
    // flag, and setting it afterwards would then block later commits.
    _committing = true;
    spawn(runCommit(), std::weak_ptr<ErrorReporter>(), QStringLiteral("PhraseRow"));
}

QCoro::Task<void> PhraseRow::runCommit()
{
    // The row can be deleted while the edit is awaited, for instance by a remote change. After
    // each await `self` has to be checked before any member is touched, `_cubit` included.
    QPointer<PhraseRow> self(this);
    const QString text = _field->text().trimmed();
    std::exception_ptr failure;
    try {
        if (isDraft()) {
            QCoro::Task<void> adding = _cubit.addTerm(text);
            co_await adding;
            // The end of the task does not mean success, since the cubit reports refusals and
            // failed writes in its status.
            if (self && _cubit.state().updateStatus == AsyncCommandStatus::completed) {
                for (const Keyterm &entry : _cubit.state().vocabulary) {
                    // The key is made by the cubit, so the new entry is found by its trimmed text.
                    if (entry.term() == text) {
                        _committing = false;
                        // Replaces this row: nothing of it may be touched afterwards.
                        _draft->accepted(entry);
                        co_return;
                    }
                }
            }
        } else {
            QCoro::Task<void> updating = _cubit.updateTerm(_entry.key(), text);
            co_await updating;
            if (self && _cubit.state().updateStatus == AsyncCommandStatus::completed) {
                // From now on this is the text that a rejected input falls back to.
                _lastValidValue = text;
            }
        }
    } catch (...) {
        // Held back so that `_committing` is cleared first; otherwise a failed edit would leave
        // the row unable to commit again.
        failure = std::current_exception();
    }
    if (self) {
        _committing = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void PhraseRow::setError(std::optional<QString> message)
{
    if (!message) {
        // The old text stays in the label, which is why `errorMessage()` looks at visibility.
        _error->hide();
        return;
    }
    if (_error->message() != *message) {
        _error->setMessage(*message);
    }
    _error->show();
}

void PhraseRow::showTemporaryError(const QString &message)
{
    // Without this an earlier error's timer would hide the new message too soon: with errors at 0
    // and 3 seconds, the second would go at 4 instead of 7.
    _errorTimer.cancel();
    // A stored alpha changed to "a [b]" goes back to alpha. A draft has no valid value yet, so its
    // field is emptied.
    _field->setText(_lastValidValue);
    _field->setCursorPosition(int(_lastValidValue.size()));
    setError(message);
    QPointer<PhraseRow> self(this);
    _errorTimer = _clock.oneShot(kErrorShown, [self] {
        if (self) {
            self->setError(std::nullopt);
        }
    });
}

// --- DictionarySettingsView

DictionarySettingsView::DictionarySettingsView(VocabularyCubit &cubit, Clock &clock, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _clock(clock)
{
    setObjectName(QStringLiteral("DictionarySettingsView"));
    const Translations &t = textsAt(parent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    _add = new SettingsAddButton(t.common().settings().dictionary().addPhrase(), [this] { addPhrase(); }, this);
    _add->setObjectName(QStringLiteral("dictionary-add"));
    layout->addWidget(_add, 0, Qt::AlignRight);
    layout->addWidget(divider(this));
    _empty = new SettingsEmptyState(IconName::openBook, t.common().settings().dictionary().emptyState().title(),
                                    t.common().settings().dictionary().emptyState().description(), this);
    _empty->setObjectName(QStringLiteral("dictionary-empty-state"));
    layout->addWidget(_empty);
    _rowsLayout = new QVBoxLayout;
    _rowsLayout->setSpacing(0);
    layout->addLayout(_rowsLayout);
    _listError = new DictionaryValidationError(QString(), false, this);
    layout->addWidget(_listError);
    layout->addStretch(1);
    _states = _cubit.stream().listen([this](const VocabularyState &) { rebuild(); });
    // Shows the current state at once; the subscription above serves the later ones.
    rebuild();
}

void DictionarySettingsView::addPhrase()
{
    // Nothing is sent yet: the draft is an id at the end of `_order`, and `rebuild()` makes its
    // row. The counter only grows, so an id is not reused after its draft has gone.
    _order.append(kDraftPrefix + QString::number(_draftCounter++));
    rebuild();
}

void DictionarySettingsView::removeDraft(const QString &draftId)
{
    _order.removeAll(draftId);
    rebuild();
}

void DictionarySettingsView::replaceDraft(const QString &draftId, const Keyterm &entry)
{
    // The cubit's new state may already have made `rebuild()` append this key at the end. For k0,
    // draft-0, draft-1, new, the key is taken out first and then put in the draft's place, giving
    // k0, new, draft-1. The index is looked up after the removal because that can shift it.
    _order.removeAll(entry.key());
    const qsizetype at = _order.indexOf(draftId);
    if (at < 0) {
        // The draft has gone in the meantime, so the entry joins at the end.
        _order.append(entry.key());
    } else {
        _order[at] = entry.key();
    }
    rebuild();
}

void DictionarySettingsView::rebuild()
{
    const VocabularyState &state = _cubit.state();
    QMap<QString, Keyterm> byKey;
    for (const Keyterm &entry : state.vocabulary) {
        byKey.insert(entry.key(), entry);
    }
    // The order on screen is the view's own: ids that are still valid keep their place, drafts
    // survive, and new keys go to the end. With k0, draft-0, k1 on screen and k0, k2 in the state,
    // the result is k0, draft-0, k2.
    _order.removeIf([&](const QString &id) { return !id.startsWith(kDraftPrefix) && !byKey.contains(id); });
    for (const Keyterm &entry : state.vocabulary) {
        if (!_order.contains(entry.key())) {
            _order.append(entry.key());
        }
    }

    // A row that goes with the keyboard focus in it (also the focus the window keeps while
    // a dialog is open) hands it to the row then at its place, or to "Add" when none is left.
    QWidget *focused = window()->focusWidget();
    int focusedAt = -1;
    for (auto it = _rows.cbegin(); it != _rows.cend(); ++it) {
        if (it.value() && focused && it.value()->isAncestorOf(focused) && !_order.contains(it.key())) {
            focusedAt = _rowsLayout->indexOf(it.value());
        }
    }

    // Rows that left the order go; the others keep their widget (and so their text).
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (!_order.contains(it.key()) || !it.value()) {
            if (it.value()) {
                it.value()->hide();
                // Deletion is deferred because this can run inside a handler of that very row,
                // such as its delete button, its Escape key or its finished commit.
                it.value()->deleteLater();
            }
            it = _rows.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString &id : _order) {
        PhraseRow *row = _rows.value(id);
        if (id.startsWith(kDraftPrefix)) {
            if (!row) {
                PhraseRow::DraftCallbacks callbacks{
                    [this, id](const Keyterm &entry) { replaceDraft(id, entry); },
                    [this, id] { removeDraft(id); },
                };
                row = new PhraseRow(_cubit, _clock, Keyterm(QStringLiteral("dictionary-") + id, QString()),
                                    state.vocabulary, callbacks, this);
            } else {
                row->setEntry(Keyterm(QStringLiteral("dictionary-") + id, QString()), state.vocabulary);
            }
        } else if (!row) {
            row = new PhraseRow(_cubit, _clock, *byKey.constFind(id), state.vocabulary, std::nullopt, this);
        } else {
            row->setEntry(*byKey.constFind(id), state.vocabulary);
        }
        // The widget carries the same id as its place in `_order`, drafts included.
        row->setObjectName(id);
        _rows.insert(id, row);
    }
    // Lay the rows out in screen order without recreating them.
    for (const QString &id : _order) {
        // Taking the rows out first lets the next loop add them again in the right order. A row
        // just made is not in the layout yet, and removing it does nothing.
        _rowsLayout->removeWidget(_rows.value(id));
    }
    // Tab follows the rows as they stand: each field, then its delete button.
    QWidget *previous = _add;
    for (const QString &id : _order) {
        PhraseRow *row = _rows.value(id);
        _rowsLayout->addWidget(row);
        // A child added to a parent that is already visible stays hidden until it is shown.
        row->show();
        QWidget::setTabOrder(previous, row->field());
        QWidget::setTabOrder(row->field(), row->deleteButton());
        previous = row->deleteButton();
    }
    if (focusedAt >= 0) {
        // The clamp handles the last row: when index 2 of three goes, two are left and the focus
        // moves to index 1. It comes after the layout loop so that the target is already placed
        // and shown.
        QWidget *next = _order.isEmpty() ? _add : _rows.value(_order[qMin(focusedAt, int(_order.size()) - 1)])->field();
        next->setFocus(Qt::OtherFocusReason);
    }
    _empty->setVisible(_order.isEmpty());
    // Concerns failed edits alone; a failed load is shown by the status view around this list.
    const bool failed = state.updateStatus == AsyncCommandStatus::error && state.errorMessage;
    _listError->setMessage(failed ? *state.errorMessage : QString());
    _listError->setVisible(failed);
}

// --- DictionaryView

DictionaryView::DictionaryView(Clock &clock, QWidget *parent)
    : QWidget(parent), _cubit(ProviderScope::read<VocabularyCubit>(parent))
{
    setObjectName(QStringLiteral("DictionaryView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _title = new QLabel(this);
    applyTextStyle(_title, TextSlot::titleMedium);
    layout->addWidget(_title);
    _list = new DictionarySettingsView(_cubit, clock, this);
    _status = new AsyncStatusView(_list, this);
    layout->addWidget(_status, 1);
    // The label was created without text, and this callback is what fills it, so a change of
    // language can run it again.
    followTexts(this, [this] { _title->setText(textsAt(this).desktop().dictionary().title()); });
    _states = _cubit.stream().listen([this](const VocabularyState &) { render(); });
    render();
}

void DictionaryView::render()
{
    const VocabularyState &state = _cubit.state();
    // The retry captures the cubit and not the view, so it does not depend on `this`.
    VocabularyCubit *cubit = &_cubit;
    // The state has one message for loads and edits alike, so the fetch status goes along with it
    // to tell whether the load is what failed.
    _status->setStatus(state.fetchStatus, state.errorMessage,
                       [cubit] { spawn(cubit->load(), std::weak_ptr<ErrorReporter>(), QStringLiteral("DictionaryView")); });
}

} // namespace qv

/*
 * Shows the user's text snippets as a list and edits one at a time in a dialog, with
 * TextSnippetsCubit as the shared source of state. TextSnippetsView and an open SnippetEditor each
 * listen to the cubit's stream and redraw from its current state, so neither changes the list
 * itself. Add, save and delete go to the cubit as spawned tasks, and the list changes on screen
 * once a new state arrives. Since a changed list replaces its cards, callbacks that may outlive a
 * card hold copies of the snippet or its id instead of the card.
 */
#include "apps/desktop/features/text_snippets/view/text_snippets_view.h"

#include "apps/desktop/features/settings/widgets/settings_buttons.h"
#include "apps/desktop/features/settings/widgets/settings_card.h"
#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace qv {

namespace {

// A one-line label that cuts its text with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget *parent) : QLabel(parent), _full(std::move(text))
    {
        // Snippet text is the user's: shown as typed, never as markup.
        setTextFormat(Qt::PlainText);
        // With the Ignored policy below, this stops the layout from sizing the label by its text.
        // Otherwise a long snippet would widen the row instead of being cut.
        setMinimumWidth(1);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // The tooltip is rich text, unlike the label, so the user's text is escaped first. Line
        // breaks are turned into markup after that, because escaping would make that markup show
        // as text.
        setToolTip(QStringLiteral("<qt>%1</qt>").arg(_full.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The cut starts from the full text each time, not from what is shown, so a label that
        // grows gets its lost characters back. Line breaks become spaces to keep one line. The
        // label is blank until its first resize.
        QLabel::resizeEvent(event);
        QString line = _full;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        setText(fontMetrics().elidedText(line, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// Closes the editor once its save is done. The coroutine outlives the save() call that starts it,
// so it takes its parameters by value. The editor can be deleted during the wait, which turns the
// QPointer null, hence the test before it is used.
QCoro::Task<void> awaitSave(QPointer<SnippetEditor> editor, TextSnippetsCubit *cubit, QCoro::Task<void> saving)
{
    co_await saving;
    // Only the completion of this dialog's own step closes it; another step (a removal
    // still running when it opened) leaves the user's input alone.
    if (editor && cubit->state().updateStatus == AsyncCommandStatus::completed) {
        editor->accept();
    }
}

} // namespace

// --- SnippetEditor

namespace {
constexpr int kEditorWidth = 520;
constexpr int kEditorInset = 40;
constexpr int kEditorCornerRadius = 12;

} // namespace

// Needs a parent: font, palette, texts and theme are all read from it. An absent snippet means a
// new one, which gives the "add" title and empty fields.
SnippetEditor::SnippetEditor(TextSnippetsCubit &cubit, std::optional<TextSnippet> snippet, QWidget *parent)
    : DimmedDialog(parent), _cubit(cubit), _snippet(std::move(snippet))
{
    setObjectName(QStringLiteral("SnippetEditor"));
    // The window's font and palette, as for any view inside it.
    setAttribute(Qt::WA_WindowPropagation);
    setFont(parent->font());
    setPalette(parent->palette());
    setCornerRadius(kEditorCornerRadius);
    const Translations &t = textsAt(parent);
    setWindowTitle(_snippet ? t.desktop().textSnippets().edit() : t.desktop().textSnippets().add());
    // DimmedDialog paints the white card under it.
    _card = new QWidget(area());
    _card->setObjectName(QStringLiteral("SnippetEditorCard"));
    auto *layout = new QVBoxLayout(_card);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(8);
    auto *title = new QLabel(windowTitle(), _card);
    title->setObjectName(QStringLiteral("SnippetEditorTitle"));
    applyTextStyle(title, themeOf(parent).typography[TextSlot::titleMedium]);
    layout->addWidget(title);
    layout->addSpacing(8);
    auto *triggerLabel = new QLabel(t.desktop().textSnippets().trigger(), _card);
    layout->addWidget(triggerLabel);
    _trigger = new QLineEdit(_snippet ? _snippet->trigger : QString(), _card);
    _trigger->setObjectName(QStringLiteral("snippet-trigger"));
    layout->addWidget(_trigger);
    auto *textLabel = new QLabel(t.desktop().textSnippets().text(), _card);
    layout->addWidget(textLabel);
    _text = new QPlainTextEdit(_snippet ? _snippet->text : QString(), _card);
    _text->setObjectName(QStringLiteral("snippet-text"));
    // Tab leaves the field instead of typing a tab, so the keyboard can reach the buttons.
    _text->setTabChangesFocus(true);
    // The field keeps a fixed height whatever the text's length, and longer text scrolls. A line
    // spacing of 20 gives 20 * 6 + 16 = 136 pixels.
    const int lineHeight = _text->fontMetrics().lineSpacing();
    _text->setFixedHeight(lineHeight * 6 + 16);
    layout->addWidget(_text);
    // Enter in the voice command saves once there is a text to insert (the dialog's
    // default below), and before that moves on to the text: it never throws the input away.
    handleKeys(_trigger, [this](const QKeyEvent &event) {
        // Text of nothing but spaces or line breaks counts as empty here.
        if (!isPlainEnter(event) || !_text->toPlainText().trimmed().isEmpty()) {
            return false;
        }
        _text->setFocus(Qt::TabFocusReason);
        return true;
    });
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(t.app().cancel(), _card);
    _cancel->setObjectName(QStringLiteral("snippet-cancel"));
    setButtonVariant(_cancel, ButtonVariant::text);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    pressOnEnter(_cancel);
    buttons->addWidget(_cancel);
    _save = new QPushButton(t.app().save(), _card);
    _save->setObjectName(QStringLiteral("snippet-save"));
    setButtonVariant(_save, ButtonVariant::filled);
    connect(_save, &QPushButton::clicked, this, &SnippetEditor::save);
    pressOnEnter(_save);
    setDefaultButton(_save);
    buttons->addWidget(_save);
    layout->addLayout(buttons);
    // The listener handles later states, and the direct render() applies the present one. Without
    // it, Save would start enabled even if another update was already running.
    _states = _cubit.stream().listen([this](const TextSnippetsState &) { render(); });
    render();
    placeCard();
    _trigger->setFocus(Qt::OtherFocusReason);
}

// The card is centred and keeps kEditorInset free on each side. A dialog 400 wide gives min(520,
// 400 - 80) = 320 at x = 40, and one 1000 wide gives 520 at x = 240. The layout returns a negative
// height when its height does not depend on width, and then the size hint is used. The outer qMax
// calls keep a tiny window from giving a negative size.
QRect SnippetEditor::cardGeometry() const
{
    const int width = qMax(0, qMin(kEditorWidth, this->width() - 2 * kEditorInset));
    const int height = qMin(_card->layout()->heightForWidth(width) > 0 ? _card->layout()->heightForWidth(width)
                                                                       : _card->sizeHint().height(),
                            qMax(0, this->height() - 2 * kEditorInset));
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void SnippetEditor::placeCard()
{
    // There is nothing to place until the constructor has made the card.
    if (_card) {
        _card->setGeometry(cardGeometry());
    }
}

void SnippetEditor::render()
{
    _save->setEnabled(_cubit.state().updateStatus != AsyncCommandStatus::running);
}

void SnippetEditor::save()
{
    // One update at a time: this holds even if save() is reached by a way other than the disabled
    // button.
    if (_cubit.state().updateStatus == AsyncCommandStatus::running) {
        return;
    }
    // Stays empty for a new snippet, while an existing one passes its id so that the cubit can
    // tell the two apart.
    std::optional<QString> id;
    if (_snippet) {
        id = _snippet->id;
    }
    QCoro::Task<void> saving = _cubit.save(id, _text->toPlainText(), _trigger->text());
    spawn(awaitSave(QPointer<SnippetEditor>(this), &_cubit, std::move(saving)), std::weak_ptr<ErrorReporter>(),
          QStringLiteral("SnippetEditor"));
}

SnippetEditor *editSnippet(QWidget *context, TextSnippetsCubit &cubit, std::optional<TextSnippet> snippet)
{
    auto *editor = new SnippetEditor(cubit, std::move(snippet), context);
    editor->open();
    return editor;
}

// --- SnippetCard

SnippetCard::SnippetCard(TextSnippetsCubit &cubit, TextSnippet snippet,
                         std::function<void(const TextSnippet &)> onEdit, QWidget *parent)
    : QWidget(parent), _snippet(std::move(snippet))
{
    setObjectName(QStringLiteral("snippet-card-") + _snippet.id);
    const Translations &t = textsAt(parent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(12, 4, 8, 4);
    row->setSpacing(12);
    auto *trigger = new ElidedLabel(_snippet.trigger, content);
    trigger->setObjectName(QStringLiteral("snippet-card-trigger"));
    applyTextStyle(trigger, TextSlot::bodyMedium);
    // HexArgb keeps the colour's alpha, which the plain name would drop.
    trigger->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;")
                               .arg(SettingsTextColors::primary(parent).name(QColor::HexArgb)));
    auto *text = new ElidedLabel(_snippet.text, content);
    text->setObjectName(QStringLiteral("snippet-card-text"));
    applyTextStyle(text, TextSlot::bodyMedium);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(SettingsTextColors::secondary(parent).name(QColor::HexArgb)));
    // The labels ignore their own text width, so these factors alone divide the space: of 500 free
    // pixels the trigger gets 200 and the text 300.
    row->addWidget(trigger, 2);
    row->addWidget(text, 3);
    // The delete callback holds the cubit's address and a copy of the id, not the card, because
    // the removal it starts can lead to this card being replaced.
    TextSnippetsCubit *holder = &cubit;
    const QString id = _snippet.id;
    auto *remove = new SettingsIconButton(IconName::close, t.desktop().textSnippets().delete_(), [holder, id] {
        spawn(holder->remove(id), std::weak_ptr<ErrorReporter>(), QStringLiteral("SnippetCard"));
    }, content);
    remove->setObjectName(QStringLiteral("snippet-delete"));
    row->addWidget(remove);
    // Mouse and keyboard open the editor with the same copy of the snippet.
    const TextSnippet shown = _snippet;
    auto *card = new SettingsCard(content, [onEdit, shown] { onEdit(shown); }, this);
    card->setObjectName(QStringLiteral("snippet-edit"));
    pressableByKeyboard(card, [onEdit, shown] { onEdit(shown); });
    layout->addWidget(card);
}

// --- TextSnippetsView

TextSnippetsView::TextSnippetsView(QWidget *parent)
    : QWidget(parent), _cubit(ProviderScope::read<TextSnippetsCubit>(parent))
{
    setObjectName(QStringLiteral("TextSnippetsView"));
    const Translations &t = textsAt(parent);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    _title = new QLabel(t.desktop().textSnippets().title(), this);
    applyTextStyle(_title, TextSlot::titleMedium);
    layout->addWidget(_title);

    _content = new QWidget(this);
    auto *content = new QVBoxLayout(_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(12);
    _add = new SettingsAddButton(t.desktop().textSnippets().add(),
                                 [this] { editSnippet(this, _cubit, std::nullopt); }, _content);
    _add->setObjectName(QStringLiteral("snippet-add"));
    content->addWidget(_add, 0, Qt::AlignRight);
    auto *line = new QFrame(_content);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(themeOf(parent).divider.color.name(QColor::HexArgb)));
    content->addWidget(line);
    _empty = new SettingsEmptyState(IconName::textSnippet, t.desktop().textSnippets().empty(),
                                    t.desktop().textSnippets().emptyDescription(), _content);
    _empty->setObjectName(QStringLiteral("snippets-empty-state"));
    content->addWidget(_empty);
    // Cards get a layout of their own, so cards() and render() can walk and refill it without
    // touching the button, line or empty state.
    _cards = new QVBoxLayout;
    _cards->setSpacing(0);
    content->addLayout(_cards);
    content->addStretch(1);
    _status = new AsyncStatusView(_content, this);
    layout->addWidget(_status, 1);
    _states = _cubit.stream().listen([this](const TextSnippetsState &) { render(); });
    render();
}

// Returns the cards in layout order, which is the order of the state's snippets. Replaced cards
// leave the layout at once, so those still waiting for deletion are not in the list.
QList<SnippetCard *> TextSnippetsView::cards() const
{
    QList<SnippetCard *> list;
    for (int i = 0; i < _cards->count(); ++i) {
        if (auto *card = qobject_cast<SnippetCard *>(_cards->itemAt(i)->widget())) {
            list << card;
        }
    }
    return list;
}

void TextSnippetsView::render()
{
    const TextSnippetsState &state = _cubit.state();
    TextSnippetsCubit *cubit = &_cubit;
    // Set before the list is compared, since the fetch status can change while the snippets stay
    // the same.
    _status->setStatus(state.fetchStatus, state.errorMessage, [cubit] {
        spawn(cubit->load(), std::weak_ptr<ErrorReporter>(), QStringLiteral("TextSnippetsView"));
    });
    QList<SnippetCard *> old = cards();
    // Sizes are compared first, so the loop never indexes past the state's list. A changed order
    // counts as a difference too.
    bool same = old.size() == state.snippets.size();
    for (qsizetype i = 0; same && i < old.size(); ++i) {
        same = old[i]->snippet() == state.snippets[i];
    }
    if (same) {
        // An unchanged list keeps its cards and their focus. The first render with no snippets
        // also ends here, as 0 cards match 0 snippets, so the empty state must be set on this path
        // as well.
        _empty->setVisible(state.snippets.isEmpty());
        return;
    }
    // The keyboard focus (also the one the window keeps while the editor is open) goes with
    // its snippet, which a save moves to the end of the list; when the snippet is gone it
    // stays at the same place: on the card now there, or on "Add" when none is left.
    QWidget *focused = window()->focusWidget();
    // Stays -1 when no card has the focus, and then the focus is left alone. This is read before
    // the cards are hidden, because hiding a focused widget moves the focus. The part is kept by
    // object name, as the widget itself is about to go.
    qsizetype focusedCard = -1;
    QString focusedPart;
    QString focusedSnippet;
    for (qsizetype i = 0; i < old.size(); ++i) {
        if (focused && old[i]->isAncestorOf(focused)) {
            focusedCard = i;
            focusedPart = focused->objectName();
            focusedSnippet = old[i]->snippet().id;
        }
    }
    // Deletion is deferred because this can run inside a click on one of these cards. Until then
    // the card is out of the layout and hidden, so it does not show beside its replacement.
    for (SnippetCard *card : old) {
        _cards->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    for (const TextSnippet &snippet : state.snippets) {
        _cards->addWidget(new SnippetCard(
            _cubit, snippet, [this](const TextSnippet &shown) { editSnippet(this, _cubit, shown); }, _content));
    }
    _empty->setVisible(state.snippets.isEmpty());
    if (focusedCard >= 0) {
        const QList<SnippetCard *> now = cards();
        QWidget *next = _add;
        if (!now.isEmpty()) {
            // The old place is the fallback, limited to the last card. With A, B, C and B removed,
            // index 1 is now C; with C removed, min(2, 1) gives B. A card with the remembered id
            // takes precedence, wherever it has moved.
            SnippetCard *card = now[qMin(focusedCard, now.size() - 1)];
            for (SnippetCard *each : now) {
                if (each->snippet().id == focusedSnippet) {
                    card = each;
                }
            }
            // Focus returns to the same part, such as the delete button, or to the card's edit
            // area if no part has that name.
            next = card->findChild<QWidget *>(focusedPart);
            next = next ? next : card->findChild<QWidget *>(QStringLiteral("snippet-edit"));
        }
        next->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace qv

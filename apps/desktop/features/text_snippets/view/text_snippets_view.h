#pragma once

#include "packages/common/models/text_snippet.h"
#include "runtime/async/stream.h"

#include "packages/common/widgets/dimmed_dialog.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

class AsyncStatusView;
class SettingsEmptyState;
class TextSnippetsCubit;

// The add/edit dialog of one snippet, modal inside the window that opens it. It closes
// when its own Save has been stored; a rejected or failed Save leaves it open with the
// user's input.
class SnippetEditor : public DimmedDialog {
    Q_OBJECT

public:
    SnippetEditor(TextSnippetsCubit &cubit, std::optional<TextSnippet> snippet, QWidget *parent);

    QRect cardGeometry() const override;

    QLineEdit *triggerField() const { return _trigger; }
    QPlainTextEdit *textField() const { return _text; }
    QPushButton *saveButton() const { return _save; }
    QPushButton *cancelButton() const { return _cancel; }

protected:
    void placeCard() override;

private:
    void save();
    void render();

    TextSnippetsCubit &_cubit;
    QWidget *_card = nullptr;
    std::optional<TextSnippet> _snippet;
    QLineEdit *_trigger;
    QPlainTextEdit *_text;
    QPushButton *_cancel;
    QPushButton *_save;
    StreamSubscription _states;
};

// Opens the editor over `context` for `snippet` (a new one when absent). The editor
// lives as long as `context`: the page, not a card that the next list redraw replaces.
SnippetEditor *editSnippet(QWidget *context, TextSnippetsCubit &cubit, std::optional<TextSnippet> snippet);

// One snippet: trigger and text on one line each, a tap opens the editor, the delete
// button removes it at once.
class SnippetCard : public QWidget {
    Q_OBJECT

public:
    SnippetCard(TextSnippetsCubit &cubit, TextSnippet snippet, std::function<void(const TextSnippet &)> onEdit,
                QWidget *parent);
    const TextSnippet &snippet() const { return _snippet; }

private:
    TextSnippet _snippet;
};

// The Text snippets tab's page. Reads its TextSnippetsCubit from the scope above.
class TextSnippetsView : public QWidget {
    Q_OBJECT

public:
    explicit TextSnippetsView(QWidget *parent);

    QList<SnippetCard *> cards() const;

private:
    void render();

    TextSnippetsCubit &_cubit;
    QLabel *_title;
    AsyncStatusView *_status;
    QWidget *_content;
    QWidget *_add;
    SettingsEmptyState *_empty;
    QVBoxLayout *_cards;
    StreamSubscription _states;
};

} // namespace qv

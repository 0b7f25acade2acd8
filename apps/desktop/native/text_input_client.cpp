#include "text_input_client.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <algorithm>

namespace qv {

namespace {

using platform::TextRange;

// [start, end) of `proposed` within a text of `length` units; empty when outside.
std::pair<qsizetype, qsizetype> clipped(TextRange proposed, qsizetype length)
{
    const qsizetype start = std::clamp<qsizetype>(proposed.location, 0, length);
    const qsizetype end = std::clamp<qsizetype>(proposed.location + std::max<qint64>(proposed.length, 0), start, length);
    return {start, end};
}

class LineEditClient final : public TextInputClient {
public:
    explicit LineEditClient(QLineEdit *edit) : _edit(edit) {}

    TextRange selectedRange() const override
    {
        if (_edit->hasSelectedText()) {
            return {_edit->selectionStart(), _edit->selectionLength()};
        }
        return {_edit->cursorPosition(), 0};
    }

    std::optional<QString> substring(TextRange proposed) const override
    {
        if (_edit->echoMode() != QLineEdit::Normal) {
            return std::nullopt;
        }
        const QString text = _edit->text();
        const auto [start, end] = clipped(proposed, text.size());
        return text.mid(start, end - start);
    }

    void insertText(const QString &text) override { _edit->insert(text); }

private:
    QPointer<QLineEdit> _edit;
};

// QTextEdit and QPlainTextEdit: positions in the document count UTF-16 units, with one
// for each paragraph break, which reads as a line break.
template <typename Edit>
class DocumentClient final : public TextInputClient {
public:
    explicit DocumentClient(Edit *edit) : _edit(edit) {}

    TextRange selectedRange() const override
    {
        const QTextCursor cursor = _edit->textCursor();
        return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
    }

    std::optional<QString> substring(TextRange proposed) const override
    {
        QTextDocument *document = _edit->document();
        const auto [start, end] = clipped(proposed, document->characterCount() - 1);
        QTextCursor cursor(document);
        cursor.setPosition(int(start));
        cursor.setPosition(int(end), QTextCursor::KeepAnchor);
        return cursor.selection().toPlainText();
    }

    void insertText(const QString &text) override
    {
        QTextCursor cursor = _edit->textCursor();
        cursor.insertText(text);
        _edit->setTextCursor(cursor);
    }

private:
    QPointer<Edit> _edit;
};

std::unique_ptr<TextInputClient> clientOf(QWidget *widget)
{
    if (auto *line = qobject_cast<QLineEdit *>(widget); line && !line->isReadOnly()) {
        return std::make_unique<LineEditClient>(line);
    }
    if (auto *rich = qobject_cast<QTextEdit *>(widget); rich && !rich->isReadOnly()) {
        return std::make_unique<DocumentClient<QTextEdit>>(rich);
    }
    if (auto *plain = qobject_cast<QPlainTextEdit *>(widget); plain && !plain->isReadOnly()) {
        return std::make_unique<DocumentClient<QPlainTextEdit>>(plain);
    }
    return nullptr;
}

} // namespace

std::unique_ptr<TextInputClient> TextInputClient::forWidget(QWidget *widget)
{
    if (!widget) {
        return nullptr;
    }
    if (auto client = clientOf(widget)) {
        return client;
    }
    // A multi-line editor's viewport can hold the focus on its behalf.
    return clientOf(widget->parentWidget());
}

} // namespace qv

#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qv {

class TextSpan;
using TextSpanPtr = std::shared_ptr<const TextSpan>;

// An immutable piece of rich text: an optional text followed by child spans.
// Children are shared, so a span handed to a rich entry is placed as it is.
class TextSpan {
public:
    explicit TextSpan(std::optional<QString> text = std::nullopt, QList<TextSpanPtr> children = {})
        : _text(std::move(text)), _children(std::move(children))
    {
    }

    const std::optional<QString> &text() const { return _text; }
    const QList<TextSpanPtr> &children() const { return _children; }

    // The text of this span and all its descendants, in order.
    QString toPlainText() const
    {
        QString result = _text.value_or(QString());
        for (const TextSpanPtr &child : _children) {
            result += child->toPlainText();
        }
        return result;
    }

private:
    std::optional<QString> _text;
    QList<TextSpanPtr> _children;
};

inline TextSpanPtr makeTextSpan(const QString &text)
{
    return std::make_shared<const TextSpan>(text);
}

} // namespace qv

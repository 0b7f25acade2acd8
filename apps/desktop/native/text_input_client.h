#pragma once

#include "platform/accessibility/accessibility.h"

#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace qv {

// A text input of this application, addressed by UTF-16 ranges like any text client:
// what is selected, the text of a range, and typing over the selection.
class TextInputClient {
public:
    virtual ~TextInputClient() = default;

    // The editable text input `widget` is (or whose viewport it is); none for any other
    // widget, a read-only input included.
    static std::unique_ptr<TextInputClient> forWidget(QWidget *widget);

    // The selection; length 0 at the caret.
    virtual platform::TextRange selectedRange() const = 0;
    // The text of `proposed`, clipped to the text; none where the input does not give
    // its text away (a password field).
    virtual std::optional<QString> substring(platform::TextRange proposed) const = 0;
    // Replaces the selection, or inserts at the caret, as typing would.
    virtual void insertText(const QString &text) = 0;
};

} // namespace qv

#pragma once

#include "platform/accessibility/accessibility.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace qv {

namespace platform {
class Workspace;
}

// The element that has the keyboard focus in the frontmost application, read through
// the accessibility interface. Every read may find nothing.
class FocusedElement {
public:
    // How much text around the selection is read, on each side, in UTF-16 units.
    static constexpr qsizetype contextSize = 500;

    static std::optional<FocusedElement> current(const platform::Workspace &workspace,
                                                 platform::Accessibility &accessibility);

    std::optional<platform::TextRange> selectedRange() const;
    std::optional<QString> selectedText() const;
    // A terminal emulator's screen.
    bool isTerminal() const;
    // A password field.
    bool isSecure() const;
    // [text before the selection, text after it], each at most `contextSize` long.
    std::optional<std::pair<QString, QString>> textAround() const;

private:
    explicit FocusedElement(std::shared_ptr<platform::AccessibilityElement> element) : _element(std::move(element)) {}

    std::optional<QString> stringAttribute(const QString &name) const;

    std::shared_ptr<platform::AccessibilityElement> _element;
};

} // namespace qv

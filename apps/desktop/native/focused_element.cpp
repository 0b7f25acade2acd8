#include "focused_element.h"

#include "platform/workspace/workspace.h"

namespace qv {

using platform::AccessibilityAttribute::focusedElement;
using platform::AccessibilityAttribute::manualAccessibility;
using platform::AccessibilityAttribute::selectedText;
using platform::AccessibilityAttribute::selectedTextRange;
using platform::AccessibilityAttribute::value;

std::optional<FocusedElement> FocusedElement::current(const platform::Workspace &workspace,
                                                      platform::Accessibility &accessibility)
{
    // Where the window system cannot say which application is in front, the
    // accessibility interface may still know where the keyboard focus is.
    const auto frontmost = workspace.frontmostApplication();
    const auto application =
        frontmost ? accessibility.applicationElement(frontmost->pid) : accessibility.systemWideElement();
    if (!application) {
        return std::nullopt;
    }
    // Applications built on web views publish their text only when asked to; whether
    // this one listens does not matter.
    application->setAttribute(manualAccessibility(), true);
    const auto focused = application->copyAttribute(focusedElement());
    if (!focused || !std::holds_alternative<std::shared_ptr<platform::AccessibilityElement>>(*focused)) {
        return std::nullopt;
    }
    auto element = std::get<std::shared_ptr<platform::AccessibilityElement>>(*focused);
    if (!element) {
        return std::nullopt;
    }
    return FocusedElement(std::move(element));
}

std::optional<QString> FocusedElement::stringAttribute(const QString &name) const
{
    const auto read = _element->copyAttribute(name);
    if (!read || !std::holds_alternative<QString>(*read)) {
        return std::nullopt;
    }
    return std::get<QString>(*read);
}

bool FocusedElement::isTerminal() const
{
    return stringAttribute(platform::AccessibilityAttribute::role()) == platform::AccessibilityRole::terminal();
}

bool FocusedElement::isSecure() const
{
    return stringAttribute(platform::AccessibilityAttribute::subrole()) == platform::AccessibilityRole::secureTextField();
}

std::optional<platform::TextRange> FocusedElement::selectedRange() const
{
    const auto read = _element->copyAttribute(selectedTextRange());
    if (!read || !std::holds_alternative<platform::TextRange>(*read)) {
        return std::nullopt;
    }
    return std::get<platform::TextRange>(*read);
}

std::optional<QString> FocusedElement::selectedText() const
{
    if (const auto text = stringAttribute(platform::AccessibilityAttribute::selectedText()); text && !text->isEmpty()) {
        return text;
    }
    const auto range = selectedRange();
    if (!range || range->location < 0 || range->length <= 0) {
        return std::nullopt;
    }
    const auto whole = stringAttribute(value());
    if (!whole || whole->size() < range->location + range->length) {
        return std::nullopt;
    }
    return whole->mid(range->location, range->length);
}

std::optional<std::pair<QString, QString>> FocusedElement::textAround() const
{
    const auto range = selectedRange();
    if (!range || range->location < 0 || range->length < 0) {
        return std::nullopt;
    }
    const auto whole = stringAttribute(value());
    if (!whole) {
        return std::nullopt;
    }
    const qsizetype location = range->location;
    const qsizetype end = location + range->length;
    const qsizetype length = whole->size();
    if (length < end) {
        return std::nullopt;
    }
    const qsizetype start = std::max<qsizetype>(location - contextSize, 0);
    return std::pair{whole->mid(start, location - start), whole->mid(end, std::min(length - end, contextSize))};
}

} // namespace qv

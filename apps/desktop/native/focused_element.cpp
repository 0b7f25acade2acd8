/*
 * Finds the element that has the keyboard focus through the accessibility interface, reads its
 * kind, its selection and the text around it, and can write text over the selection. A
 * FocusedElement remembers the attributes it has fetched, so the methods that build on the same
 * range and value do not ask the application twice. FocusedElementReader asks for the frontmost
 * application on the caller's thread, then hands the accessibility work and its completion to
 * Accessibility::read as two callables that share their result through a shared pointer. Reads
 * asked for while one is under way join it, whereas each insertion runs by itself.
 */
#include "focused_element.h"

#include "platform/workspace/workspace.h"

#include <vector>

namespace qv {

using platform::AccessibilityAttribute::focusedElement;
using platform::AccessibilityAttribute::manualAccessibility;
using platform::AccessibilityAttribute::selectedText;
using platform::AccessibilityAttribute::selectedTextRange;
using platform::AccessibilityAttribute::value;

std::optional<FocusedElement> FocusedElement::current(std::optional<qint64> frontmost,
                                                      platform::Accessibility &accessibility)
{
    // Where the window system cannot say which application is in front, the
    // accessibility interface may still know where the keyboard focus is.
    const auto application = frontmost ? accessibility.applicationElement(*frontmost) : accessibility.systemWideElement();
    if (!application) {
        return std::nullopt;
    }
    // Applications built on web views publish their text only when asked to; whether
    // this one listens does not matter.
    application->setAttribute(manualAccessibility(), true);
    const auto focused = application->copyAttribute(focusedElement());
    // The attribute may be missing or of another type, and even the right type may carry a null
    // pointer, which is why that is checked separately below.
    if (!focused || !std::holds_alternative<std::shared_ptr<platform::AccessibilityElement>>(*focused)) {
        return std::nullopt;
    }
    auto element = std::get<std::shared_ptr<platform::AccessibilityElement>>(*focused);
    if (!element) {
        return std::nullopt;
    }
    return FocusedElement(std::move(element));
}

std::optional<FocusedElement> FocusedElement::current(const platform::Workspace &workspace,
                                                      platform::Accessibility &accessibility)
{
    const auto frontmost = workspace.frontmostApplication();
    // When no application is known to be in front, none is passed on, and the other overload then
    // starts from the system-wide element.
    return current(frontmost ? std::optional<qint64>(frontmost->pid) : std::nullopt, accessibility);
}

FocusedElementReading FocusedElement::read(std::optional<qint64> frontmost, platform::Accessibility &accessibility)
{
    FocusedElementReading reading;
    const auto element = current(frontmost, accessibility);
    if (!element) {
        return reading;
    }
    reading.found = true;
    reading.terminal = element->isTerminal();
    reading.secure = element->isSecure();
    reading.selectedRange = element->selectedRange();
    reading.selectedText = element->selectedText();
    reading.textAround = element->textAround();
    return reading;
}

const std::optional<platform::AccessibilityValue> &FocusedElement::attribute(const QString &name) const
{
    // A failed fetch is remembered too, so a missing attribute is not asked for again. The
    // reference returned points into `_read` and must not be kept across insertText, which clears
    // it.
    auto known = _read.find(name);
    if (known == _read.end()) {
        known = _read.emplace(name, _element->copyAttribute(name)).first;
    }
    return known->second;
}

std::optional<QString> FocusedElement::stringAttribute(const QString &name) const
{
    const auto &read = attribute(name);
    if (!read || !std::holds_alternative<QString>(*read)) {
        return std::nullopt;
    }
    return std::get<QString>(*read);
}

bool FocusedElement::isTerminal() const
{
    // An unreadable role compares unequal to the terminal role, so such an element counts as no
    // terminal.
    return stringAttribute(platform::AccessibilityAttribute::role()) == platform::AccessibilityRole::terminal();
}

bool FocusedElement::isSecure() const
{
    return stringAttribute(platform::AccessibilityAttribute::subrole()) == platform::AccessibilityRole::secureTextField();
}

std::optional<platform::TextRange> FocusedElement::selectedRange() const
{
    const auto &read = attribute(selectedTextRange());
    if (!read || !std::holds_alternative<platform::TextRange>(*read)) {
        return std::nullopt;
    }
    return std::get<platform::TextRange>(*read);
}

std::optional<QString> FocusedElement::selectedText() const
{
    // An empty string is treated like no answer, since the range and the whole value may still
    // yield the selection.
    if (const auto text = stringAttribute(platform::AccessibilityAttribute::selectedText()); text && !text->isEmpty()) {
        return text;
    }
    const auto range = selectedRange();
    if (!range || range->location < 0 || range->length <= 0) {
        return std::nullopt;
    }
    // For the value "hello world" and a range at 6 of length 5, the end is 11, which the size of
    // 11 just covers, and the result is "world". A range that reaches past the value gives none
    // instead of a shortened text, because the two then do not describe the same content.
    const auto whole = stringAttribute(value());
    if (!whole || whole->size() < range->location + range->length) {
        return std::nullopt;
    }
    return whole->mid(range->location, range->length);
}

bool FocusedElement::insertText(const QString &text)
{
    if (isSecure()) {
        return false;
    }
    // The write changes the value and the selection, so everything remembered is dropped first,
    // and later calls on this element fetch it afresh. Setting the selected text replaces the
    // selection.
    _read.clear();
    return _element->setAttribute(platform::AccessibilityAttribute::selectedText(), text);
}

std::optional<std::pair<QString, QString>> FocusedElement::textAround() const
{
    const auto range = selectedRange();
    // Unlike in selectedText(), a length of 0 is fine here: a bare caret has text around it as
    // well.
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
    // Both sides are clipped to the value. If contextSize were 4, a caret at 6 in "hello world"
    // would give start 2 and the pair "llo " and "worl"; with the caret at 0 the first part is
    // empty.
    const qsizetype start = std::max<qsizetype>(location - contextSize, 0);
    return std::pair{whole->mid(start, location - start), whole->mid(end, std::min(length - end, contextSize))};
}

} // namespace qv

namespace qv {

// One read under way: the result that the work fills in, and the callers to be answered with it.
// `_underWay` holds it behind a second shared pointer, so the completion can tell through a weak
// pointer whether the reader still exists.
struct FocusedElementReader::Pending {
    FocusedElementReading reading;
    std::vector<Done> waiting;
};

FocusedElementReader::FocusedElementReader(const platform::Workspace &workspace, platform::Accessibility &accessibility)
    : _workspace(workspace)
    , _accessibility(accessibility)
    , _underWay(std::make_shared<std::shared_ptr<Pending>>())
{
}

// A read under way is not stopped. Its completion owns the Pending, so when it runs it still
// answers those waiting, and merely finds `_underWay` gone.
FocusedElementReader::~FocusedElementReader() = default;

void FocusedElementReader::read(Done done)
{
    // A caller that joins gets the result of a read that began before its request.
    if (*_underWay) {
        (*_underWay)->waiting.push_back(std::move(done));
        return;
    }
    auto pending = std::make_shared<Pending>();
    pending->waiting.push_back(std::move(done));
    *_underWay = pending;
    // Which application is in front is the window system's to say, here on this thread.
    const auto frontmost = _workspace.frontmostApplication();
    const std::optional<qint64> pid = frontmost ? std::optional<qint64>(frontmost->pid) : std::nullopt;
    // Bound to a local so that the work does not capture `this`, as the reader may be destroyed
    // before it runs. The accessibility object itself must outlive the work.
    platform::Accessibility &accessibility = _accessibility;
    _accessibility.read([pending, pid, &accessibility] { pending->reading = FocusedElement::read(pid, accessibility); },
                        [pending, underWay = std::weak_ptr(_underWay)] {
                            // The slot is emptied before anyone is answered; otherwise a read
                            // requested from within an answer would join this finished one and
                            // never be called back.
                            if (const auto reader = underWay.lock(); reader && *reader == pending) {
                                reader->reset();
                            }
                            // A request made by an answer starts a read of its own.
                            for (Done &answer : std::exchange(pending->waiting, {})) {
                                answer(pending->reading);
                            }
                        });
}

void FocusedElementReader::insert(const QString &text,
                                  std::function<void(AccessibleInsertion, const FocusedElementReading &)> done)
{
    // Starts as refused, which therefore stands both when no focused element is found and when the
    // element does not accept the text.
    struct Outcome {
        AccessibleInsertion insertion = AccessibleInsertion::refused;
        FocusedElementReading reading;
    };
    auto outcome = std::make_shared<Outcome>();
    const auto frontmost = _workspace.frontmostApplication();
    const std::optional<qint64> pid = frontmost ? std::optional<qint64>(frontmost->pid) : std::nullopt;
    platform::Accessibility &accessibility = _accessibility;
    _accessibility.read(
        [outcome, pid, text, &accessibility] {
            auto element = FocusedElement::current(pid, accessibility);
            if (!element) {
                return;
            }
            outcome->reading.found = true;
            outcome->reading.terminal = element->isTerminal();
            outcome->reading.secure = element->isSecure();
            // insertText turns a secure field down as well, but returns the same false as for a
            // failed write; checking here lets the caller tell the two apart. The selection and
            // the text around it are not read for an insertion.
            if (outcome->reading.secure) {
                outcome->insertion = AccessibleInsertion::secure;
            } else if (element->insertText(text)) {
                outcome->insertion = AccessibleInsertion::inserted;
            }
        },
        [outcome, done = std::move(done)] { done(outcome->insertion, outcome->reading); });
}

} // namespace qv

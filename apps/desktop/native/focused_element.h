#pragma once

#include "platform/accessibility/accessibility.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace qv {

namespace platform {
class Workspace;
}

// What one read of the focused element found: all that the selection and the text
// around the caret ask of it. Nothing found when no element has the keyboard focus or
// accessibility gives none.
struct FocusedElementReading {
    bool found = false;
    // A terminal emulator's screen.
    bool terminal = false;
    // A password field.
    bool secure = false;
    std::optional<platform::TextRange> selectedRange;
    std::optional<QString> selectedText;
    // [text before the selection, text after it].
    std::optional<std::pair<QString, QString>> textAround;
};

// What an insertion through the accessibility interface came to.
enum class AccessibleInsertion {
    inserted,
    // The focused element is a password field: nothing was put into it.
    secure,
    // No element has the focus, or it does not take text this way.
    refused,
};

// The element that has the keyboard focus in the frontmost application, read through
// the accessibility interface. Every read may find nothing; each attribute is asked at
// most once.
class FocusedElement {
public:
    // How much text around the selection is read, on each side, in UTF-16 units.
    static constexpr qsizetype contextSize = 500;

    // `frontmost`: the process of the frontmost application, none where the window
    // system does not say (then the accessibility interface's own idea of the focus).
    static std::optional<FocusedElement> current(std::optional<qint64> frontmost,
                                                 platform::Accessibility &accessibility);
    static std::optional<FocusedElement> current(const platform::Workspace &workspace,
                                                 platform::Accessibility &accessibility);
    // Everything at once, for the reads of `Accessibility::read`.
    static FocusedElementReading read(std::optional<qint64> frontmost, platform::Accessibility &accessibility);

    std::optional<platform::TextRange> selectedRange() const;
    std::optional<QString> selectedText() const;
    bool isTerminal() const;
    // A password field.
    bool isSecure() const;
    // [text before the selection, text after it], each at most `contextSize` long.
    std::optional<std::pair<QString, QString>> textAround() const;
    // Puts `text` in place of the selection, or at the caret; false when the element
    // does not take it (a password field never does).
    bool insertText(const QString &text);

private:
    explicit FocusedElement(std::shared_ptr<platform::AccessibilityElement> element) : _element(std::move(element)) {}

    const std::optional<platform::AccessibilityValue> &attribute(const QString &name) const;
    std::optional<QString> stringAttribute(const QString &name) const;

    std::shared_ptr<platform::AccessibilityElement> _element;
    mutable std::map<QString, std::optional<platform::AccessibilityValue>> _read;
};

// Reads the focused element of the frontmost other application where the accessibility
// interface reads (on a desktop, off this thread), so that nothing here waits for
// another application. A request made while a read is under way is answered by that
// read: the selection and the context asked for at one dictation start come from one
// read, under one deadline.
class FocusedElementReader {
public:
    using Done = std::function<void(const FocusedElementReading &)>;

    FocusedElementReader(const platform::Workspace &workspace, platform::Accessibility &accessibility);
    ~FocusedElementReader();
    FocusedElementReader(const FocusedElementReader &) = delete;
    FocusedElementReader &operator=(const FocusedElementReader &) = delete;

    // Calls `done` once, at once or on a later turn, with what was read.
    void read(Done done);
    // Inserts `text` into the focused element where the accessibility interface reads
    // and writes, then calls `done` once, on a later turn, with the outcome and what the
    // element is (found, terminal, password field; nothing else is read).
    void insert(const QString &text, std::function<void(AccessibleInsertion, const FocusedElementReading &)> done);

private:
    struct Pending;

    const platform::Workspace &_workspace;
    platform::Accessibility &_accessibility;
    // The read under way, if any; shared with its answer, which clears it.
    std::shared_ptr<std::shared_ptr<Pending>> _underWay;
};

} // namespace qv

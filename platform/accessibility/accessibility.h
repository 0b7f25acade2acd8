#pragma once

#include "runtime/async/stream.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qv::platform {

// A range of text in UTF-16 code units.
struct TextRange {
    qint64 location = 0;
    qint64 length = 0;

    friend bool operator==(const TextRange &, const TextRange &) = default;
};

class AccessibilityElement;

// What an attribute holds: text, a range, a flag, a number or another element.
using AccessibilityValue = std::variant<QString, TextRange, bool, double, std::shared_ptr<AccessibilityElement>>;

// Attribute names as the accessibility interface spells them.
namespace AccessibilityAttribute {
inline QString focusedElement() { return QStringLiteral("AXFocusedUIElement"); }
inline QString manualAccessibility() { return QStringLiteral("AXManualAccessibility"); }
inline QString role() { return QStringLiteral("AXRole"); }
inline QString subrole() { return QStringLiteral("AXSubrole"); }
inline QString value() { return QStringLiteral("AXValue"); }
inline QString selectedText() { return QStringLiteral("AXSelectedText"); }
inline QString selectedTextRange() { return QStringLiteral("AXSelectedTextRange"); }
} // namespace AccessibilityAttribute

// Role and subrole values the host looks at.
namespace AccessibilityRole {
inline QString textField() { return QStringLiteral("AXTextField"); }
inline QString textArea() { return QStringLiteral("AXTextArea"); }
// A terminal emulator's screen: Control-C there interrupts the running program.
inline QString terminal() { return QStringLiteral("AXTerminal"); }
inline QString secureTextField() { return QStringLiteral("AXSecureTextField"); } // a subrole
} // namespace AccessibilityRole

// One user-interface element of some application, read and written by attribute.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;

    // The attribute's current value; none when the copy fails (no such attribute, no
    // access, the application does not answer).
    virtual std::optional<AccessibilityValue> copyAttribute(const QString &name) const = 0;
    // False when the element refuses the write.
    virtual bool setAttribute(const QString &name, const AccessibilityValue &value) = 0;
};

// The accessibility interface of the session's applications.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The element of the application with process id `pid`; none when the system offers
    // no accessibility at all.
    virtual std::shared_ptr<AccessibilityElement> applicationElement(qint64 pid) = 0;
    // The whole session's element, whose focused element is the one of whichever other
    // application has the keyboard: for when the window system does not say which
    // application is in front. None where there is no such element.
    virtual std::shared_ptr<AccessibilityElement> systemWideElement() { return nullptr; }
    // The process of each other application whose element takes the keyboard focus, as
    // the application announces it; never this application's. Broadcast, delivered on
    // the thread that made this interface. None where nothing is announced.
    virtual std::optional<Stream<qint64>> focusedApplications() { return std::nullopt; }

    // Runs `read` where this interface's elements are read, then `done` on the calling
    // thread. Elements are looked up and read only inside `read`. Here both run at once;
    // an interface whose applications may be slow to answer reads on a thread of its
    // own, under one deadline per `read`, and answers on a later turn of the caller's
    // event loop (never when it goes first).
    virtual void read(std::function<void()> read, std::function<void()> done)
    {
        read();
        done();
    }
};

} // namespace qv::platform

#pragma once

// Replies of the desktop's accessibility bus (AT-SPI over D-Bus), decoded in one place
// for everything that reads another process's accessible tree.

#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace qv::platform::atspi {

// An accessible object: the bus connection that serves it and its object path.
struct ObjectReference {
    QString service;
    QString path;

    friend bool operator==(const ObjectReference &, const ObjectReference &) = default;
};

// The path of "no object" in references.
inline constexpr const char *kNullPath = "/org/a11y/atspi/null";

// Bits of an element's state set.
inline constexpr int kStateActive = 1;
inline constexpr int kStateDefunct = 6;
inline constexpr int kStateEditable = 7;
inline constexpr int kStateFocused = 12;
inline constexpr int kStateShowing = 25;
inline constexpr int kStateManagesDescendants = 31;

// The words of a GetState answer (an array of 32-bit words, bit n of the set is bit n % 32
// of word n / 32), whether it came as a D-Bus argument or already as a list.
QList<uint> stateWords(const QVariant &reply);
// Whether bit `state` is set in the words of a state set.
bool hasState(const QList<uint> &words, int state);

// The references of a GetChildren answer (an array of (so)).
std::vector<ObjectReference> objectReferences(const QVariant &reply);
// The one reference of a GetChildAtIndex answer (a (so) structure).
ObjectReference objectReference(const QVariant &reply);

// The value inside an org.freedesktop.DBus.Properties.Get answer.
QVariant propertyValue(const QVariant &reply);

} // namespace qv::platform::atspi

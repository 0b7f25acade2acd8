#pragma once

#include "runtime/async/stream.h"

#include <utility>

namespace qv {

// A value that tells its listeners when it changes. Writing an equal value tells
// nobody; listeners run synchronously inside setValue, in the order they subscribed.
template <typename T>
class ValueNotifier {
public:
    explicit ValueNotifier(T initial)
        : _value(std::move(initial)), _changes(StreamController<T>::broadcast(Delivery::Sync))
    {
    }
    ValueNotifier(const ValueNotifier &) = delete;
    ValueNotifier &operator=(const ValueNotifier &) = delete;

    const T &value() const { return _value; }

    void setValue(T value)
    {
        if (value == _value) {
            return;
        }
        if (_changes.isClosed()) {
            throw StateError("A ValueNotifier was used after being disposed.");
        }
        _value = std::move(value);
        // A copy goes out, so a listener that writes again does not change what the
        // listeners after it see for this change.
        _changes.add(_value);
    }

    // Every later value; done after dispose().
    Stream<T> changes() const { return _changes.stream(); }

    // Ends the stream; a later setValue with a new value throws StateError and changes nothing.
    void dispose() { _changes.close(); }

private:
    T _value;
    StreamController<T> _changes;
};

} // namespace qv

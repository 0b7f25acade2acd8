#pragma once

#include "runtime/async/cubit.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

namespace qv {

// A view asked for an object that no scope above it provides.
class ProviderNotFoundError : public Error {
public:
    explicit ProviderNotFoundError(const QString &typeName);
};

// An object's creation needed the object itself.
class ProviderCycleError : public Error {
public:
    explicit ProviderCycleError(const QString &typeName);
};

// Makes objects available to the views below it. Each object is created when
// something first reads it (or at once, when its entry says so) and released when the
// scope goes: everything below the scope first, then this scope's objects, last listed
// first. Releasing starts an object's disposal without waiting for it, in that order.
class ProviderScope : public QWidget {
    Q_OBJECT

public:
    enum class Creation { onFirstRead, atOnce };

    // One provided object: how to make it (the scope is where it may read the objects
    // it needs, its own earlier entries and the scopes above) and how to let it go.
    struct Entry {
        std::type_index type;
        QString typeName;
        std::function<std::shared_ptr<void>(ProviderScope &)> create;
        std::function<void(std::shared_ptr<void>)> release;
        Creation creation = Creation::onFirstRead;
    };

    // Creates the entries marked atOnce, in order, before it returns; their failure
    // propagates. `parent` places the scope in its tree first, so that these creations
    // can read the scopes above.
    ProviderScope(std::vector<Entry> entries, QWidget *parent);
    ~ProviderScope() override;

    // The view below the scope, filling it; replaces (and deletes) the one before.
    void setContent(QWidget *content);
    QWidget *content() const { return _content; }

    // The object of type T from the nearest scope at or above `from` that provides it,
    // created now if it was not yet; ProviderNotFoundError when no scope does.
    template <typename T>
    static T &read(const QWidget *from)
    {
        return *static_cast<T *>(find(from, typeid(T), typeName<T>()));
    }

    // The same object, shared: for an object that must outlive the scope while something
    // it made (an asynchronous disposal) still uses it.
    template <typename T>
    static std::shared_ptr<T> readShared(const QWidget *from)
    {
        return std::static_pointer_cast<T>(findShared(from, typeid(T), typeName<T>()));
    }

    // Whether this scope has made its T.
    template <typename T>
    bool isCreated() const
    {
        for (const Slot &slot : _slots) {
            if (slot.entry.type == typeid(T)) {
                return slot.object != nullptr;
            }
        }
        return false;
    }

    // Releases everything now: the content, then the objects; the scope stays empty.
    void releaseAll();

    template <typename T>
    static QString typeName()
    {
        return detail::unqualifiedTypeName(typeid(T));
    }

private:
    struct Slot {
        Entry entry;
        std::shared_ptr<void> object;
        bool creating = false;
    };

    static void *find(const QWidget *from, std::type_index type, const QString &name);
    static std::shared_ptr<void> findShared(const QWidget *from, std::type_index type, const QString &name);
    // This scope's object of `type`, made on demand; nullptr when it provides none.
    std::shared_ptr<void> lookup(std::type_index type);

    std::vector<Slot> _slots;
    QWidget *_content = nullptr;
};

// An entry that makes a T with `create` and, when the scope goes, hands it to `release`.
template <typename T>
ProviderScope::Entry provide(std::function<std::shared_ptr<T>(ProviderScope &)> create,
                             std::function<void(std::shared_ptr<T>)> release = {},
                             ProviderScope::Creation creation = ProviderScope::Creation::onFirstRead)
{
    ProviderScope::Entry entry{typeid(T), ProviderScope::typeName<T>(), {}, {}, creation};
    entry.create = [create = std::move(create)](ProviderScope &scope) -> std::shared_ptr<void> { return create(scope); };
    if (release) {
        entry.release = [release = std::move(release)](std::shared_ptr<void> object) {
            release(std::static_pointer_cast<T>(std::move(object)));
        };
    }
    return entry;
}

namespace detail {
template <typename T>
QCoro::Task<void> closeKeeping(std::shared_ptr<T> object)
{
    co_await object->close();
}
template <typename T>
QCoro::Task<void> disposeKeeping(std::shared_ptr<T> object)
{
    co_await object->dispose();
}
} // namespace detail

// Releases a state holder by starting its close(); it lives until that is done.
template <typename T>
std::function<void(std::shared_ptr<T>)> closeOnRelease(std::weak_ptr<ErrorReporter> errors)
{
    return [errors](std::shared_ptr<T> object) {
        spawn(detail::closeKeeping(std::move(object)), errors, ProviderScope::typeName<T>());
    };
}

// Releases an object by starting its asynchronous dispose(); it lives until that is done.
template <typename T>
std::function<void(std::shared_ptr<T>)> disposeOnRelease(std::weak_ptr<ErrorReporter> errors)
{
    return [errors](std::shared_ptr<T> object) {
        spawn(detail::disposeKeeping(std::move(object)), errors, ProviderScope::typeName<T>());
    };
}

} // namespace qv

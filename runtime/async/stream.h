#pragma once

#include "runtime/async/state_error.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// When listeners see an event: inside add()/addError()/close() (Sync), or on a
// later turn of the Qt event loop (Async).
enum class Delivery {
    Sync,
    Async,
};

template <typename T>
class Stream;
template <typename T>
class StreamController;
template <typename T>
class StreamEmitter;

namespace detail {

class SubscriptionHandle {
public:
    virtual ~SubscriptionHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// Runs `work` on a later turn of the Qt event loop (needs a Qt application).
void postLater(std::function<void()> work);

// What went wrong inside a stream, for the log line when no reporter takes it.
enum class StreamFailure {
    Listener,       // a listener callback threw; the emitter and the other listeners go on
    Hook,           // a listen/cancel hook of the controller threw
    UnhandledError, // an error event reached a listener without an error callback
};

// Hands the failure to `reporter`, or logs it when there is none (or it is gone, or it fails).
void reportStreamFailure(const std::weak_ptr<ErrorReporter> &reporter, std::exception_ptr error,
                         StreamFailure kind) noexcept;

struct StreamErrorEvent {
    std::exception_ptr error;
};
struct StreamDoneEvent {};

template <typename T>
using StreamEvent = std::variant<T, StreamErrorEvent, StreamDoneEvent>;

inline constexpr std::size_t allEvents = std::numeric_limits<std::size_t>::max();

template <typename T>
class StreamCore;

template <typename T>
class StreamListener final : public SubscriptionHandle, public std::enable_shared_from_this<StreamListener<T>> {
public:
    StreamListener(std::function<void(const T &)> onData, std::function<void(std::exception_ptr)> onError,
                   std::function<void()> onDone, std::weak_ptr<StreamCore<T>> core)
        : _onData(std::move(onData)), _onError(std::move(onError)), _onDone(std::move(onDone)), _core(std::move(core))
    {
    }

    void cancel() override
    {
        if (!_active) {
            return;
        }
        stop();
        if (auto core = _core.lock()) {
            core->detach(this);
        }
    }

    bool isActive() const override { return _active; }
    bool isDraining() const { return _draining; }

    void push(StreamEvent<T> event)
    {
        if (_active) {
            _pending.push_back(std::move(event));
        }
    }

    // Delivers up to `limit` queued events, oldest first, stopping as soon as
    // the subscription is cancelled (also from inside one of its callbacks).
    void drain(std::size_t limit)
    {
        auto keepAlive = this->shared_from_this();
        const bool outermost = !_draining;
        _draining = true;
        while (_active && limit > 0 && !_pending.empty()) {
            StreamEvent<T> event = std::move(_pending.front());
            _pending.pop_front();
            --limit;
            deliver(event);
        }
        if (outermost) {
            _draining = false;
        }
    }

private:
    void stop()
    {
        _active = false;
        _pending.clear();
        releaseCallbacksIfIdle();
    }

    // Dropping the callbacks on cancel frees what they capture; never while one runs.
    void releaseCallbacksIfIdle()
    {
        if (_callbackDepth == 0) {
            _onData = nullptr;
            _onError = nullptr;
            _onDone = nullptr;
        }
    }

    void deliver(StreamEvent<T> &event)
    {
        ++_callbackDepth;
        try {
            if (event.index() == 0) {
                if (_onData) {
                    _onData(std::get<0>(event));
                }
            } else if (event.index() == 1) {
                auto error = std::get<1>(event).error;
                if (_onError) {
                    _onError(error);
                } else {
                    report(error, StreamFailure::UnhandledError);
                }
            } else {
                auto onDone = std::move(_onDone);
                _active = false;
                _pending.clear();
                if (auto core = _core.lock()) {
                    core->detach(this);
                }
                if (onDone) {
                    onDone();
                }
            }
        } catch (...) {
            report(std::current_exception(), StreamFailure::Listener);
        }
        --_callbackDepth;
        if (!_active) {
            releaseCallbacksIfIdle();
        }
    }

    void report(std::exception_ptr error, StreamFailure kind)
    {
        std::weak_ptr<ErrorReporter> reporter;
        if (auto core = _core.lock()) {
            reporter = core->reporter;
        }
        reportStreamFailure(reporter, error, kind);
    }

    std::function<void(const T &)> _onData;
    std::function<void(std::exception_ptr)> _onError;
    std::function<void()> _onDone;
    std::weak_ptr<StreamCore<T>> _core;
    std::deque<StreamEvent<T>> _pending;
    bool _active = true;
    bool _draining = false;
    int _callbackDepth = 0;
};

} // namespace detail

// A listener's handle. Cancels on destruction: after cancel() returns no
// callback of this subscription runs again, even for events already queued.
class [[nodiscard]] StreamSubscription {
public:
    StreamSubscription() = default;
    explicit StreamSubscription(std::shared_ptr<detail::SubscriptionHandle> handle) : _handle(std::move(handle)) {}
    StreamSubscription(const StreamSubscription &) = delete;
    StreamSubscription &operator=(const StreamSubscription &) = delete;
    StreamSubscription(StreamSubscription &&other) noexcept = default;
    StreamSubscription &operator=(StreamSubscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            _handle = std::move(other._handle);
        }
        return *this;
    }
    ~StreamSubscription() { cancel(); }

    void cancel()
    {
        if (auto handle = std::move(_handle)) {
            handle->cancel();
        }
    }

    // False once cancelled, after the done event, or for an empty handle.
    bool isActive() const { return _handle && _handle->isActive(); }

private:
    std::shared_ptr<detail::SubscriptionHandle> _handle;
};

namespace detail {

template <typename T>
class StreamCore final : public std::enable_shared_from_this<StreamCore<T>> {
public:
    StreamCore(bool broadcast, Delivery delivery) : _broadcast(broadcast), _delivery(delivery) {}

    bool isBroadcast() const { return _broadcast; }
    bool isClosed() const { return _closed; }
    bool hasListener() const { return !_listeners.empty(); }

    // Every listener that arrives / the last listener leaving (cancel or done).
    std::function<void()> onListen;
    std::function<void()> onCancel;
    // A listener arriving while nobody listens (never once closed) / the last of those leaving:
    // the two always come in pairs, so a producer starts once and stops once.
    std::function<void()> onFirstListener;
    std::function<void()> onLastListenerGone;
    // Where listener and hook failures go; empty: they are logged.
    std::weak_ptr<ErrorReporter> reporter;

    void add(StreamEvent<T> event)
    {
        if (_closed) {
            throw StateError("Cannot add new events after calling close.");
        }
        dispatch(std::move(event));
    }

    void close()
    {
        if (_closed) {
            return;
        }
        _closed = true;
        dispatch(StreamEvent<T>(std::in_place_index<2>));
    }

    StreamSubscription listen(std::function<void(const T &)> onData, std::function<void(std::exception_ptr)> onError,
                              std::function<void()> onDone)
    {
        if (!_broadcast && _listenedOnce) {
            throw StateError("Stream has already been listened to.");
        }
        auto listener = std::make_shared<StreamListener<T>>(std::move(onData), std::move(onError), std::move(onDone),
                                                            this->weak_from_this());
        const auto keepAlive = this->shared_from_this();
        _listenedOnce = true;
        _listeners.push_back(listener);

        // What was waiting for this listener arrives on a later turn, so listen()
        // never calls back before the caller holds its subscription.
        std::size_t waiting = 0;
        if (!_broadcast) {
            waiting = _buffer.size();
            for (auto &event : _buffer) {
                listener->push(std::move(event));
            }
            _buffer.clear();
        } else if (_closed) {
            listener->push(StreamEvent<T>(std::in_place_index<2>));
            waiting = 1;
        }
        if (waiting > 0) {
            scheduleDrain(listener, _delivery == Delivery::Sync ? allEvents : waiting);
        }
        // An ended stream has nothing left to produce: its late listeners only see done.
        const bool first = !_producing && !_closed;
        if (first) {
            _producing = true;
        }
        runHook(onListen);
        if (first) {
            runHook(onFirstListener);
        }
        return StreamSubscription(listener);
    }

    void detach(StreamListener<T> *listener)
    {
        auto found = std::find_if(_listeners.begin(), _listeners.end(),
                                  [listener](const auto &candidate) { return candidate.get() == listener; });
        if (found == _listeners.end()) {
            return;
        }
        _listeners.erase(found);
        if (!_listeners.empty()) {
            return;
        }
        runHook(onCancel);
        if (_producing) {
            _producing = false;
            runHook(onLastListenerGone);
        }
    }

private:
    void dispatch(StreamEvent<T> event)
    {
        // A callback may destroy the controller and every stream handle.
        const auto keepAlive = this->shared_from_this();
        if (!_broadcast && !_listenedOnce) {
            _buffer.push_back(std::move(event));
            return;
        }
        // Listeners that join during delivery do not see this event.
        // Queue for everyone before calling anyone back, so an event that a callback
        // adds cannot overtake this one at a listener further down the list.
        const auto targets = _listeners;
        for (const auto &listener : targets) {
            listener->push(event);
        }
        for (const auto &listener : targets) {
            if (!listener->isActive()) {
                continue;
            }
            if (_delivery == Delivery::Async) {
                scheduleDrain(listener, 1);
            } else if (!listener->isDraining()) {
                // A listener busy in a callback gets this event right after it returns.
                listener->drain(allEvents);
            }
        }
    }

    static void scheduleDrain(const std::shared_ptr<StreamListener<T>> &listener, std::size_t limit)
    {
        std::weak_ptr<StreamListener<T>> weak = listener;
        postLater([weak, limit] {
            if (auto alive = weak.lock()) {
                alive->drain(limit);
            }
        });
    }

    void runHook(const std::function<void()> &hook)
    {
        if (!hook) {
            return;
        }
        // A copy: the hook may replace itself, or end the owner of what it captured.
        auto copy = hook;
        try {
            copy();
        } catch (...) {
            reportStreamFailure(reporter, std::current_exception(), StreamFailure::Hook);
        }
    }

    const bool _broadcast;
    const Delivery _delivery;
    bool _closed = false;
    bool _listenedOnce = false;
    bool _producing = false;
    std::vector<std::shared_ptr<StreamListener<T>>> _listeners;
    std::deque<StreamEvent<T>> _buffer;
};

template <typename T>
struct FirstWaiter {
    std::optional<T> value;
    std::exception_ptr error;
    bool settled = false;
    std::coroutine_handle<> awaiting;

    void settle()
    {
        settled = true;
        if (auto handle = std::exchange(awaiting, {})) {
            // Resume on a later turn rather than inside the emitter's add().
            postLater([handle] { handle.resume(); });
        }
    }
};

// Constructed and named before co_await: g++ 12 double-destroys awaiters that
// are brace-initialised temporaries inside a co_await expression.
template <typename T>
struct FirstAwaiter {
    explicit FirstAwaiter(std::shared_ptr<FirstWaiter<T>> w) : waiter(std::move(w)) {}
    std::shared_ptr<FirstWaiter<T>> waiter;
    bool await_ready() const noexcept { return waiter->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->awaiting = handle; }
    void await_resume() const noexcept {}
};

} // namespace detail

// The listening side of a StreamController. Copies share one source; a stream
// may outlive its controller (it then simply receives nothing more).
template <typename T>
class Stream {
public:
    // Callbacks run on the event-loop thread; onDone ends the subscription.
    // An error event without onError is logged.
    [[nodiscard]] StreamSubscription listen(std::function<void(const T &)> onData,
                                            std::function<void(std::exception_ptr)> onError = {},
                                            std::function<void()> onDone = {}) const
    {
        return _core->listen(std::move(onData), std::move(onError), std::move(onDone));
    }

    bool isBroadcast() const { return _core->isBroadcast(); }

    // The next element; throws the first error event, or StateError when the
    // stream closes empty. Resumes its awaiter on a later turn.
    QCoro::Task<T> first() const
    {
        auto waiter = std::make_shared<detail::FirstWaiter<T>>();
        StreamSubscription subscription = listen(
            [waiter](const T &value) {
                if (!waiter->settled) {
                    waiter->value = value;
                    waiter->settle();
                }
            },
            [waiter](std::exception_ptr error) {
                if (!waiter->settled) {
                    waiter->error = error;
                    waiter->settle();
                }
            },
            [waiter] {
                if (!waiter->settled) {
                    waiter->error = std::make_exception_ptr(StateError("The stream closed without an element."));
                    waiter->settle();
                }
            });
        detail::FirstAwaiter<T> arrival(waiter);
        co_await arrival;
        subscription.cancel();
        if (waiter->error) {
            std::rethrow_exception(waiter->error);
        }
        co_return std::move(*waiter->value);
    }

private:
    friend class StreamController<T>;
    friend class StreamEmitter<T>;
    explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : _core(std::move(core)) {}

    std::shared_ptr<detail::StreamCore<T>> _core;
};

// The emitting side. Broadcast streams accept any number of listeners and drop
// events nobody listens to; single-listener streams accept one listener ever
// and keep the events added before it arrives.
//
// Failures inside the stream (a listener callback or hook that throws, an error
// event nobody handles) go to the controller's ErrorReporter when it has one, and
// are logged otherwise; the emitter and the other listeners go on either way.
template <typename T>
class StreamController {
public:
    // Single-listener, later-turn delivery.
    StreamController() : StreamController(false, Delivery::Async) {}

    static StreamController broadcast(Delivery delivery = Delivery::Sync, std::weak_ptr<ErrorReporter> reporter = {})
    {
        return StreamController(true, delivery, std::move(reporter));
    }
    static StreamController single(Delivery delivery = Delivery::Async, std::weak_ptr<ErrorReporter> reporter = {})
    {
        return StreamController(false, delivery, std::move(reporter));
    }

    StreamController(const StreamController &) = delete;
    StreamController &operator=(const StreamController &) = delete;
    StreamController(StreamController &&) noexcept = default;
    StreamController &operator=(StreamController &&other) noexcept
    {
        if (this != &other) {
            releaseHooks();
            _core = std::move(other._core);
        }
        return *this;
    }
    // Streams handed out stay valid; the owner's hooks are never called again.
    ~StreamController() { releaseHooks(); }

    Stream<T> stream() const { return Stream<T>(_core); }

    void add(T value) { _core->add(detail::StreamEvent<T>(std::in_place_index<0>, std::move(value))); }
    void addError(std::exception_ptr error)
    {
        _core->add(detail::StreamEvent<T>(std::in_place_index<1>, detail::StreamErrorEvent{error}));
    }
    // Sends done to the listeners; a second close does nothing.
    void close() { _core->close(); }

    bool isClosed() const { return _core->isClosed(); }
    bool hasListener() const { return _core->hasListener(); }
    bool isBroadcast() const { return _core->isBroadcast(); }

    // Called when any listener arrives / when the last listener leaves (cancel or done).
    void setOnListen(std::function<void()> hook) { _core->onListen = std::move(hook); }
    void setOnCancel(std::function<void()> hook) { _core->onCancel = std::move(hook); }

    // The producer's pair: onFirstListener when a listener arrives while nobody listens,
    // onLastListenerGone when the last one leaves (cancel or done). A second listener
    // never restarts the producer, and a closed stream never starts it again.
    void setOnFirstListener(std::function<void()> hook) { _core->onFirstListener = std::move(hook); }
    void setOnLastListenerGone(std::function<void()> hook) { _core->onLastListenerGone = std::move(hook); }

    // Where listener and hook failures go from now on; an empty pointer logs them.
    void setErrorReporter(std::weak_ptr<ErrorReporter> reporter) { _core->reporter = std::move(reporter); }

    // Adds to this controller's stream without keeping it alive.
    StreamEmitter<T> emitter() const { return StreamEmitter<T>(_core); }

    // Gives the stream to its handles: the hooks stay set and now live exactly as long as
    // the stream, so a producer that its own hooks own (adding through an emitter()) goes
    // away with the last handle. Leaves this controller empty: only destroy or assign it.
    [[nodiscard]] Stream<T> release() &&
    {
        Stream<T> stream(std::move(_core));
        return stream;
    }

private:
    StreamController(bool broadcast, Delivery delivery, std::weak_ptr<ErrorReporter> reporter = {})
        : _core(std::make_shared<detail::StreamCore<T>>(broadcast, delivery))
    {
        _core->reporter = std::move(reporter);
    }

    void releaseHooks()
    {
        if (_core) {
            _core->onListen = nullptr;
            _core->onCancel = nullptr;
            _core->onFirstListener = nullptr;
            _core->onLastListenerGone = nullptr;
        }
    }

    std::shared_ptr<detail::StreamCore<T>> _core;
};

// A weak handle on a controller's stream, for producers that must not keep it alive:
// each call does nothing once every controller and stream handle is gone.
template <typename T>
class StreamEmitter {
public:
    StreamEmitter() = default;

    // Like the controller's: adding after close throws StateError.
    void add(T value) const
    {
        if (auto core = _core.lock()) {
            core->add(detail::StreamEvent<T>(std::in_place_index<0>, std::move(value)));
        }
    }
    void addError(std::exception_ptr error) const
    {
        if (auto core = _core.lock()) {
            core->add(detail::StreamEvent<T>(std::in_place_index<1>, detail::StreamErrorEvent{error}));
        }
    }
    void close() const
    {
        if (auto core = _core.lock()) {
            core->close();
        }
    }

    // A stream that is gone counts as closed.
    bool isClosed() const
    {
        auto core = _core.lock();
        return !core || core->isClosed();
    }
    bool hasListener() const
    {
        auto core = _core.lock();
        return core && core->hasListener();
    }

    // A strong handle while the stream still exists, for a producer that must keep it
    // alive while it runs; nullopt once it is gone.
    std::optional<Stream<T>> stream() const
    {
        if (auto core = _core.lock()) {
            return Stream<T>(std::move(core));
        }
        return std::nullopt;
    }

private:
    friend class StreamController<T>;
    explicit StreamEmitter(std::weak_ptr<detail::StreamCore<T>> core) : _core(std::move(core)) {}

    std::weak_ptr<detail::StreamCore<T>> _core;
};

} // namespace qv

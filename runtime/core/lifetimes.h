#pragma once

// The rules every coroutine in quorvane follows, written once here.
//
// QCoro tasks start eagerly and are never cancelled, so a coroutine can resume after
// whatever started it, or whatever it reads, is gone.
//
// 1. Never resume into a dead owner. A member coroutine of a QObject keeps a
//    QPointer to its object and checks it after every co_await before it touches a
//    member; when the object is gone it ends, with an error when a caller waits for
//    its value. An owner that is no QObject (a channel) instead completes or drops the
//    resumptions it holds when it goes away, so its callers are never resumed into it
//    (how calls end with ChannelClosed: ChannelEndpoint, runtime/channels/binary_messenger.h).
// 2. Across a co_await, hold only what the frame owns (parameters taken by value,
//    locals) or what rule 1 guards; a reference into another object may dangle.
// 3. A task nobody awaits starts through qv::spawn (runtime/async/spawn.h). It holds
//    its ErrorReporter by std::weak_ptr, so whoever owns a reporter holds it in a
//    std::shared_ptr and hands out weak references.
// 4. g++ 12 destroys some temporaries in a co_await expression twice: a braced
//    temporary (an aggregate or an awaiter) and a lambda temporary, also one that is
//    converted to a std::function argument. Build such values in a named local first
//    and co_await (or pass) the name.
//    g++ 12 also moves from a `co_return` operand that is not a plain local
//    (`co_return **_cache;` empties the cache): copy such a value into a named local.
// 5. QCoro::sleepFor resumes from inside its own timer's signal: wait with
//    qv::laterTurn() (runtime/core/later_turn.h) or the injected qv::Clock instead.

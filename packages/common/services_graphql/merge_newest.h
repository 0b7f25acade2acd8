#pragma once

#include "runtime/async/clock.h"
#include "runtime/values/date_time.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv {

namespace detail {

// True when `a` denotes a later instant than `b` (offsets applied).
inline bool isLaterInstant(const DateTime &a, const DateTime &b)
{
    return std::pair(a.epochSeconds(), a.nanosecond()) > std::pair(b.epochSeconds(), b.nanosecond());
}

template <typename T>
QList<T> mergeNewest(const QList<T> &current, const QList<T> &fetched, const std::function<QString(const T &)> &keyOf,
                     const std::function<std::optional<DateTime>(const T &)> &updatedAtOf,
                     const std::function<std::optional<DateTime>(const T &)> *createdAtOf, Clock::TimePoint now)
{
    // An insertion-ordered map: entries keep their positions; a removed one is left empty.
    QList<std::optional<T>> entries;
    QHash<QString, qsizetype> positions;
    for (const T &item : current) {
        const QString key = keyOf(item);
        if (const auto found = positions.constFind(key); found != positions.cend()) {
            entries[*found] = item;
        } else {
            positions.insert(key, entries.size());
            entries.append(item);
        }
    }

    if (createdAtOf) {
        QSet<QString> fetchedKeys;
        for (const T &item : fetched) {
            fetchedKeys.insert(keyOf(item));
        }
        // The index may not list a record created moments ago yet: keep it for ten minutes.
        const DateTime cutoff = DateTime::fromTimePoint(now - std::chrono::seconds(600));
        for (auto it = positions.begin(); it != positions.end();) {
            const std::optional<DateTime> createdAt = (*createdAtOf)(*entries[it.value()]);
            const bool recent = createdAt && isLaterInstant(*createdAt, cutoff);
            if (!fetchedKeys.contains(it.key()) && !recent) {
                entries[it.value()].reset();
                it = positions.erase(it);
            } else {
                ++it;
            }
        }
    }

    for (const T &item : fetched) {
        const QString key = keyOf(item);
        const auto found = positions.constFind(key);
        if (found == positions.cend()) {
            positions.insert(key, entries.size());
            entries.append(item);
            continue;
        }
        const std::optional<DateTime> oldTime = updatedAtOf ? updatedAtOf(*entries[*found]) : std::nullopt;
        const std::optional<DateTime> newTime = updatedAtOf ? updatedAtOf(item) : std::nullopt;
        if (oldTime && newTime && isLaterInstant(*oldTime, *newTime)) {
            continue; // the cached copy is newer than what the server listed
        }
        entries[*found] = item;
    }

    QList<T> merged;
    merged.reserve(positions.size());
    for (const std::optional<T> &slot : entries) {
        if (slot) {
            merged.append(*slot);
        }
    }
    return merged;
}

} // namespace detail

// Written so that lambdas convert: T comes from the lists alone.
template <typename T>
using KeyOf = std::type_identity_t<std::function<QString(const T &)>>;
template <typename T>
using TimeOf = std::type_identity_t<std::function<std::optional<DateTime>(const T &)>>;


// Reconciles a cached list with fetched items, by key and update time: a fetched item
// replaces the cached one of its key unless both have update times and the cached one is
// later (equal times take the fetched item); new keys go to the end, replaced keys keep
// their place. `updatedAtOf` may be empty (no update times: the fetched item always wins).
// This form never drops a cached item: use it when the fetched items are not the whole list.
template <typename T>
QList<T> mergeNewest(const QList<T> &current, const QList<T> &fetched, const KeyOf<T> &keyOf,
                     const TimeOf<T> &updatedAtOf)
{
    return detail::mergeNewest<T>(current, fetched, keyOf, updatedAtOf, nullptr, Clock::TimePoint());
}

// The same when `fetched` is the complete list: a cached item the list lacks is dropped,
// unless it was created less than 600 s before `now` (the injected clock's time).
template <typename T>
QList<T> mergeNewest(const QList<T> &current, const QList<T> &fetched, const KeyOf<T> &keyOf,
                     const TimeOf<T> &updatedAtOf,
                     const TimeOf<T> &createdAtOf, Clock::TimePoint now)
{
    return detail::mergeNewest<T>(current, fetched, keyOf, updatedAtOf, &createdAtOf, now);
}

} // namespace qv

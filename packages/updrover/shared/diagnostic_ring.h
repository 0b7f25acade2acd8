#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>

namespace qv::updrover::shared {

// The bounded in-memory log behind both sides' update diagnostics: the newest entries,
// oldest first, and how many older ones were dropped since construction or clear().
template <typename Entry>
class DiagnosticRing {
public:
    static constexpr std::int64_t defaultCapacity = 80;

    // A capacity below 1 keeps one entry: the newest is always there to read.
    explicit DiagnosticRing(std::int64_t capacity = defaultCapacity) : _capacity(std::max<std::int64_t>(1, capacity)) {}

    void record(Entry entry)
    {
        if (std::int64_t(_entries.size()) == _capacity) {
            _entries.pop_front();
            ++_droppedCount;
        }
        _entries.push_back(std::move(entry));
    }

    void clear()
    {
        _entries.clear();
        _droppedCount = 0;
    }

    const std::deque<Entry> &entries() const { return _entries; }
    std::int64_t droppedCount() const { return _droppedCount; }
    std::int64_t capacity() const { return _capacity; }

private:
    std::int64_t _capacity;
    std::deque<Entry> _entries;
    std::int64_t _droppedCount = 0;
};

} // namespace qv::updrover::shared

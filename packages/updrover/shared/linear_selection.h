#pragma once

#include <iterator>

namespace qv::updrover::shared {

// The best element found in one pass: the first element starts as best, and each later
// candidate takes its place when `replaces(candidate, best)` holds. Needs no ordering
// properties, so a version comparison that is not a strict weak ordering (build numbers
// next to semantic versions) gives a defined answer, where std::sort or std::max_element
// would be undefined. Ties go to the earlier element unless `replaces` accepts equals.
template <std::forward_iterator Iterator, typename Replaces>
Iterator selectInOnePass(Iterator first, Iterator last, Replaces replaces)
{
    Iterator best = first;
    if (first == last) {
        return last;
    }
    for (Iterator candidate = std::next(first); candidate != last; ++candidate) {
        if (replaces(*candidate, *best)) {
            best = candidate;
        }
    }
    return best;
}

} // namespace qv::updrover::shared

// The span of changed rows or columns, searched the way both frame optimisers (APNG and animated GIF) do.
#pragma once

#include <utility>

namespace zel {

// Over the indexes 0..n-1, where `differs(i)` tells whether index i changed: the end is one past the last
// changed index among n-1 down to 1 (`no_end` when none of those changed), the start the first changed index
// below the end (end - 1 when none changed). Answers {start, end}. Index 0 alone never moves the end, so the
// span of a frame that did not change is the one-index span before `no_end`.
template <class Differs> std::pair<int, int> changed_span(int n, int no_end, Differs&& differs) {
    int end = no_end;
    for (int i = n - 1; i >= 1; --i) {
        if (differs(i)) {
            end = i + 1;
            break;
        }
    }
    int start = end - 1;
    for (int i = 0; i < end; ++i) {
        if (differs(i)) {
            start = i;
            break;
        }
    }
    return {start, end};
}

} // namespace zel

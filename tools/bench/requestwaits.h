// The times requests took while something else ran (a policy applied, a patch
// installed): the longest, and the 99.9th percentile beside it.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <vector>

// The requests' times, in seconds.
struct Waits {
    std::vector<double> times;

    void Add(double seconds) { times.push_back(seconds); }
    size_t requests() const { return times.size(); }
    double longest() const {
        return times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    }
    // The time that all but one in a thousand stay within: a machine shared
    // with other work adds stalls of its own to the longest.
    double Percentile999() {
        if (times.empty()) return 0;
        const size_t at = times.size() * 999 / 1000;
        std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(at), times.end());
        return times[at];
    }
};

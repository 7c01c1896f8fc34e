// Minimum, median and maximum of a bench's rounds (all zero when there are none).
#pragma once

#include <algorithm>
#include <vector>

namespace qovbench {

struct Stats {
    double min, median, max;
};

inline Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0, 0};
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

} // namespace qovbench

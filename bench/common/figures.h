#pragma once

// Summaries of measured samples.

#include <algorithm>
#include <vector>

namespace halvern::bench {

// The value below which a share `p` (0 to 1) of the samples lie; -1 without samples.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

inline double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

inline double maximum(const std::vector<double> &values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

} // namespace halvern::bench

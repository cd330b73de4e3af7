// Medians with their spread, for the benchmarks that run their own rounds of
// "ours against a peer": every round times both sides one after the other
// (which goes first alternates), and the summary gives each side's median
// with quartiles and extremes, and the median of the round-by-round ratios.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace kivbench {

struct Spread {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
    size_t count = 0;
};

// Quantiles by linear interpolation between the two nearest ranks.
inline Spread Summarise(std::vector<double> v)
{
    Spread s;
    s.count = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        double pos = q * static_cast<double>(v.size() - 1);
        size_t lo = static_cast<size_t>(pos);
        size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    s.median = at(0.5);
    s.q1 = at(0.25);
    s.q3 = at(0.75);
    s.min = v.front();
    s.max = v.back();
    return s;
}

// "median [q1, q3] (min max)" with the values multiplied by scale.
inline void PrintSpread(const char *label, const Spread &s, double scale, const char *unit)
{
    printf("  %-34s %9.3f %s [%.3f, %.3f] (min %.3f, max %.3f)\n", label, s.median * scale, unit, s.q1 * scale,
           s.q3 * scale, s.min * scale, s.max * scale);
}

// Both sides of a comparison, round by round.
struct Pairs {
    std::vector<double> ours, peer, ratio;

    void Add(double a, double b)
    {
        ours.push_back(a);
        peer.push_back(b);
        ratio.push_back(a / b);
    }
};

}  // namespace kivbench

#pragma once

// Figures over the rounds of a paired benchmark: the median and the spread around it.
#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::bench {

struct Spread {
    double median = 0, low = 0, high = 0; // low and high: the lowest and highest round
};

inline Spread spread(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// "median [lowest-highest]", with `digits` decimals.
inline std::string format_spread(const std::vector<double>& values, int digits = 1) {
    Spread s = spread(values);
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", s.median, digits, s.low, digits, s.high, digits);
}

// The number of an "--name=N" argument when `arg` is one, else `fallback`.
inline int option_value(std::string_view arg, std::string_view name, int fallback) {
    return arg.starts_with(name) ? std::stoi(std::string(arg.substr(name.size()))) : fallback;
}

} // namespace tarnwick::bench

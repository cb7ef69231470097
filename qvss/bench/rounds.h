// The spread of a benchmark's rounds: their median and range.
#pragma once

#include <algorithm>
#include <vector>

namespace qvbench {

struct Spread {
  double median = 0, lo = 0, hi = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

}  // namespace qvbench

// Quantiles of a weighted sample: with the values sorted, x_(1) <= ... <= x_(S), and weights
// w_(k) summing to 1, the quantile at probability t interpolates linearly between the points
// (M_k, x_(k)), M_k = w_(1) + ... + w_(k-1) + w_(k) / 2 the midpoints of the cumulative
// weights, and is x_(1) below M_1 and x_(S) above M_S. The two points around t are found by
// selection (std::nth_element on halving ranges), not by sorting: O(S) expected work per
// probability.
#ifndef TAVRIN_WEIGHTED_QUANTILES_H
#define TAVRIN_WEIGHTED_QUANTILES_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavrin {

// A value of the sample with its weight.
struct WeightedValue {
  double value, weight;
  bool operator<(const WeightedValue& other) const { return value < other.value; }
};

// The quantile at probability t of a weighted sample (S >= 1 items, in any order; the
// selection reorders them).
inline double weighted_quantile(std::vector<WeightedValue>& items, double t) {
  const std::size_t S = items.size();
  const auto at = [&items](std::size_t k) { return items.begin() + std::ptrdiff_t(k); };
  // Invariant: the items at [lo, hi) are those of sorted positions lo, ..., hi - 1, `before`
  // is the weight of the items below lo, and the item at hi, if hi < S, is that of sorted
  // position hi (the pivot that ended the range).
  std::size_t lo = 0, hi = S;
  double before = 0.0;
  while (hi - lo > 32) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(at(lo), at(mid), at(hi));
    double left = 0.0;
    for (std::size_t k = lo; k < mid; ++k) left += items[k].weight;
    if (before + left + items[mid].weight / 2 <= t) {
      lo = mid;
      before += left;
    } else {
      hi = mid;
    }
  }
  std::sort(at(lo), at(hi));
  // The last midpoint at or below t and the next one: the first is in [lo, hi), the second at
  // most at hi, whose midpoint is above t.
  double midpoint = before + items[lo].weight / 2;
  if (midpoint > t) return items[lo].value;  // only when lo = 0: below the first midpoint
  double cumulative = before + items[lo].weight;
  for (std::size_t k = lo; k + 1 < S; ++k) {
    const double next = cumulative + items[k + 1].weight / 2;
    if (next > t) {
      const double x0 = items[k].value, x1 = items[k + 1].value;
      return next > midpoint ? x0 + (t - midpoint) / (next - midpoint) * (x1 - x0) : x1;
    }
    midpoint = next;
    cumulative += items[k + 1].weight;
  }
  return items[S - 1].value;
}

}  // namespace tavrin

#endif

// Quantiles of a weighted sample: with the values sorted, x_(1) <= ... <= x_(S), and weights
// w_(k) summing to 1, the quantile at probability t interpolates linearly between the points
// (M_k, x_(k)), M_k = w_(1) + ... + w_(k-1) + w_(k) / 2 the midpoints of the cumulative
// weights, and is x_(1) below M_1 and x_(S) above M_S. Nothing is sorted but the few values
// around each t: one pass bins the values by equal widths between two quantiles of a
// subsample and adds the weights of each bin, and a second takes out, for every t, the bin
// whose weights span t and the nearest non-empty bins on either side, which hold the items
// whose midpoints enclose t. The bins only decide how few values are sorted, never the result.
#ifndef TAVRIN_WEIGHTED_QUANTILES_H
#define TAVRIN_WEIGHTED_QUANTILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

// A value of the sample with its weight.
struct WeightedValue {
  double value, weight;
  bool operator<(const WeightedValue& other) const { return value < other.value; }
};

namespace quantile_detail {

// The quantile at t from the sorted items of a run of consecutive sorted positions, `before`
// the weight of the items below the run, given that the run holds the last item whose midpoint
// is at or below t (unless no item's is) and the first one whose midpoint is above t (unless
// no item's is).
inline double from_sorted_run(const std::vector<WeightedValue>& run, long double before,
                              double t) {
  const std::size_t size = run.size();
  long double midpoint = before + run[0].weight / 2;
  if (midpoint > t) return run[0].value;  // below the first midpoint of all
  long double cumulative = before + run[0].weight;
  for (std::size_t k = 0; k + 1 < size; ++k) {
    const long double next = cumulative + run[k + 1].weight / 2;
    if (next > t) {
      const double x0 = run[k].value, x1 = run[k + 1].value;
      return next > midpoint ? x0 + double((t - midpoint) / (next - midpoint)) * (x1 - x0) : x1;
    }
    midpoint = next;
    cumulative += run[k + 1].weight;
  }
  return run[size - 1].value;  // above the last midpoint of all
}

constexpr std::size_t kBins = 1024;
constexpr std::size_t kSubsample = 1024;

}  // namespace quantile_detail

// The quantiles at the `count` probabilities t (in any order) of a weighted sample (S >= 1
// items with finite values, in any order), into out.
inline void weighted_quantiles(const std::vector<WeightedValue>& items, const double* t,
                               std::size_t count, double* out) {
  using namespace quantile_detail;
  const std::size_t S = items.size();
  // Bin 0 takes the values below `low`, bin kBins + 1 those at or above `high`, where low and
  // high are about the 0.5% and 99.5% points of a subsample.
  const std::size_t stride = std::max<std::size_t>(1, S / kSubsample);
  std::vector<double> subsample;
  for (std::size_t i = 0; i < S; i += stride) subsample.push_back(items[i].value);
  std::sort(subsample.begin(), subsample.end());
  const std::size_t margin = subsample.size() / 200;
  const double low = subsample[margin], high = subsample[subsample.size() - 1 - margin];
  const double per_width = high > low ? double(kBins) / (high - low) : 0.0;
  const auto bin_of = [&](double x) {
    if (x < low) return std::uint16_t(0);
    if (x >= high) return std::uint16_t(kBins + 1);
    return std::uint16_t(std::min(kBins, std::size_t((x - low) * per_width) + 1));
  };
  std::vector<std::uint16_t> bin(S);
  std::vector<std::size_t> in_bin(kBins + 2, 0);
  std::vector<double> bin_weight(kBins + 2, 0.0);
  double largest = items[0].value;
  for (std::size_t i = 0; i < S; ++i) {
    largest = std::max(largest, items[i].value);
    bin[i] = bin_of(items[i].value);
    ++in_bin[bin[i]];
    bin_weight[bin[i]] += items[i].weight;
  }
  // below[b]: the weight of bins 0, ..., b - 1, in extended precision, as are the sums along
  // a run: the midpoints are differences of such sums, which near t = 1 can differ by little
  // more than their rounding.
  std::vector<long double> below(kBins + 3, 0.0L);
  for (std::size_t b = 0; b < kBins + 2; ++b) below[b + 1] = below[b] + bin_weight[b];

  // For each probability below 1 the bins [first, last] to take out: the bin whose weights span
  // t holds the item m whose weight spans it; the items before and after m, whose midpoints
  // are the nearest to t below or above if m's is not, are in that bin or in the nearest
  // non-empty bins before and after it. (Every midpoint is at most 1, so that t = 1 gives the
  // largest value, which sums of the weights in any order could miss by a rounding.)
  std::vector<std::size_t> first(count), last(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (t[k] >= 1.0) continue;
    std::size_t spanning = kBins + 1;
    while (spanning > 0 && (in_bin[spanning] == 0 || below[spanning] > t[k])) --spanning;
    std::size_t lo = spanning, hi = spanning;
    while (lo > 0 && (lo == spanning || in_bin[lo] == 0)) --lo;
    if (in_bin[lo] == 0) lo = spanning;
    while (hi < kBins + 1 && (hi == spanning || in_bin[hi] == 0)) ++hi;
    if (in_bin[hi] == 0) hi = spanning;
    first[k] = lo;
    last[k] = hi;
  }
  // Ranges of bins that overlap or touch join one run; one pass takes out the items of all runs.
  constexpr std::size_t kNone = ~std::size_t(0);
  std::vector<std::size_t> run_of(kBins + 2, kNone);
  for (std::size_t k = 0; k < count; ++k) {
    if (t[k] >= 1.0) continue;
    for (std::size_t b = first[k]; b <= last[k]; ++b) run_of[b] = 0;
  }
  std::vector<std::size_t> run_start;  // the first bin of each run
  for (std::size_t b = 0; b < kBins + 2; ++b) {
    if (run_of[b] == kNone) continue;
    if (b == 0 || run_of[b - 1] == kNone) run_start.push_back(b);
    run_of[b] = run_start.size() - 1;
  }
  std::vector<std::vector<WeightedValue>> runs(run_start.size());
  for (std::size_t i = 0; i < S; ++i) {
    const std::size_t r = run_of[bin[i]];
    if (r != kNone) runs[r].push_back(items[i]);
  }
  for (std::vector<WeightedValue>& run : runs) std::sort(run.begin(), run.end());
  for (std::size_t k = 0; k < count; ++k) {
    if (t[k] >= 1.0) {
      out[k] = largest;
      continue;
    }
    // The run holds the bins from run_start[r] on; the bins before first[k] in it hold items
    // below those of first[k], and so does the scan.
    const std::size_t r = run_of[first[k]];
    out[k] = from_sorted_run(runs[r], below[run_start[r]], t[k]);
  }
}

}  // namespace tavrin

#endif

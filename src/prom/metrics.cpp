// Instruments: counters keep whole-number adds in an integer so the common increment is a single
// atomic add; histograms keep per-bucket counts and derive the cumulative form when read.
#include "prom/metrics.h"

#include <algorithm>
#include <cmath>

namespace prom {

namespace {

std::shared_ptr<const Desc> makeDesc(std::string name, std::string help, MetricType type,
                                     std::string label = {}, std::vector<double> buckets = {}) {
  // +Inf is implied, so {1, 5, +Inf} is stored as {1, 5}. Left in, it would be listed as a finite
  // bucket and the text format would write the +Inf line twice.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  return std::make_shared<const Desc>(
      Desc{std::move(name), std::move(help), type, std::move(label), std::move(buckets)});
}

// The family starts without series; the single instruments add exactly one, with no labels.
MetricFamily familyOf(const Desc& d) {
  return MetricFamily{d.name, d.help, d.type, {}};
}

}  // namespace

void Counter::Add(double v) {
  // Written as a negation so that NaN, for which each comparison is false, is refused too.
  if (!(v >= 0)) return;
  // Whole numbers up to 2^53 convert exactly; they stay in the integer part.
  if (v <= 9007199254740992.0 && v == std::floor(v)) {
    whole_.fetch_add(uint64_t(v), std::memory_order_relaxed);
    return;
  }
  // The whole of v goes here, not just its fractional part: Add(3) and Add(2.5) leave 3 in whole_
  // and 2.5 in fraction_, and Value gives 5.5. Infinity and whole numbers above 2^53 also land
  // here.
  fraction_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::Value() const {
  // The two loads are separate, so a read during updates may include an add to one part and miss
  // one to the other.
  return double(whole_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

void Counter::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = familyOf(*desc_);
  Write(f.metrics.emplace_back());
  out.push_back(std::move(f));
}

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = familyOf(*desc_);
  Write(f.metrics.emplace_back());
  out.push_back(std::move(f));
}

// One slot more than there are bounds, for +Inf. desc_ is declared before counts_ and so is
// already set when the array size is read from it.
Histogram::Histogram(std::shared_ptr<const Desc> desc)
    : desc_(std::move(desc)), counts_(new std::atomic<uint64_t>[desc_->buckets.size() + 1]) {
  for (size_t i = 0; i <= desc_->buckets.size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // With bounds {1, 5}, a value of 5 gives index 1 and 5.1 gives index 2, the +Inf slot. NaN needs
  // its own case, as lower_bound would put it at index 0.
  const auto& bounds = desc_->buckets;
  // The first bound >= v: bounds include their value. NaN belongs to no finite bucket.
  size_t i = std::isnan(v) ? bounds.size()
                           : size_t(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // One NaN observation makes the sum NaN for good, while the counts stay usable.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Write(Metric& m) const {
  const auto& bounds = desc_->buckets;
  m.buckets.resize(bounds.size());
  // Observe touches a single slot, and the running total is built here: counts 2, 3, 1 over bounds
  // {1, 5} give buckets 2 and 5 and a sampleCount of 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); i++) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets[i] = Bucket{bounds[i], cumulative};
  }
  cumulative += counts_[bounds.size()].load(std::memory_order_relaxed);
  m.sampleCount = cumulative;
  m.sampleSum = sum_.load(std::memory_order_relaxed);
}

void Histogram::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f = familyOf(*desc_);
  Write(f.metrics.emplace_back());
  out.push_back(std::move(f));
}

std::shared_ptr<Counter> NewCounter(std::string name, std::string help) {
  return std::make_shared<Counter>(makeDesc(std::move(name), std::move(help), MetricType::Counter));
}

std::shared_ptr<Gauge> NewGauge(std::string name, std::string help) {
  return std::make_shared<Gauge>(makeDesc(std::move(name), std::move(help), MetricType::Gauge));
}

std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help, std::vector<double> buckets) {
  return std::make_shared<Histogram>(
      makeDesc(std::move(name), std::move(help), MetricType::Histogram, {}, std::move(buckets)));
}

// The vector passes this one Desc on to each child it creates, so all its series share name, help
// and type.
std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::string label) {
  return std::make_shared<CounterVec>(
      makeDesc(std::move(name), std::move(help), MetricType::Counter, std::move(label)));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::string label) {
  return std::make_shared<GaugeVec>(
      makeDesc(std::move(name), std::move(help), MetricType::Gauge, std::move(label)));
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::string label,
                                              std::vector<double> buckets) {
  // Children read their bounds from the shared Desc, so all series of the vector have the same
  // buckets.
  return std::make_shared<HistogramVec>(makeDesc(std::move(name), std::move(help), MetricType::Histogram,
                                                 std::move(label), std::move(buckets)));
}

}  // namespace prom

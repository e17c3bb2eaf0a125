// Metric instruments (counters, gauges, fixed-bucket histograms, one-label vectors of them) and
// the plain snapshot records that a scrape gathers from them and the exposition formats write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace prom {

enum class MetricType { Counter, Gauge, Histogram, Untyped };

// ---- Snapshot records: what a scrape sees. ----

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  double upperBound = 0;         // inclusive; the +Inf bucket is never listed (it is sampleCount)
  uint64_t cumulativeCount = 0;  // observations <= upperBound
};

// One series (counter, gauge, untyped) or one histogram with its buckets, sum and count.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metrics;  // sorted by label values
};

// What a collector promises to expose, checked once when it is registered.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::string labelName;        // vectors only
  std::vector<double> buckets;  // histograms only: increasing upper bounds, +Inf implied
};

// Anything a registry can gather. Collect may run on many scrapes at once with updates going on.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the collector's families; a family without series may be appended and is dropped.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---- Instruments. Updates are lock-free atomics; reads see each value whole. ----

// A value that only goes up. Whole-number adds (the usual case) are one atomic add.
class Counter : public Collector {
 public:
  explicit Counter(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; a negative or NaN v is ignored, since a counter must never go down.
  void Add(double v);
  double Value() const;

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::shared_ptr<const Desc> desc_;
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

// A value that is set, or moved up and down.
class Gauge : public Collector {
 public:
  explicit Gauge(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::shared_ptr<const Desc> desc_;
  std::atomic<double> v_{0};
};

// Counts observations into fixed buckets whose upper bounds include their value.
class Histogram : public Collector {
 public:
  explicit Histogram(std::shared_ptr<const Desc> desc);
  void Observe(double v);
  // The count is the sum of the buckets at the moment of reading, so _count always equals the
  // +Inf bucket even while observations land; the sum may trail by the observations in flight.
  void Write(Metric& m) const;

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last is +Inf
  std::atomic<double> sum_{0};
};

// Instruments of one name told apart by the value of one label. A series exists from the first
// time its label value is used; series are never removed.
template <class T>
class Vec : public Collector {
 public:
  explicit Vec(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
  // The instrument for this label value, created on first use. The reference stays valid for
  // the life of the vector.
  T& With(std::string_view labelValue);

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::shared_ptr<const Desc> desc_;
  mutable base::SharedMutex mu_;  // updates take it shared, first use exclusive
  std::map<std::string, std::unique_ptr<T>, std::less<>> children_ GUARDED_BY(mu_);
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<Counter> NewCounter(std::string name, std::string help);
std::shared_ptr<Gauge> NewGauge(std::string name, std::string help);
// buckets: increasing upper bounds; a trailing +Inf may be given and is implied otherwise.
std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help, std::vector<double> buckets);
std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::string label);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::string label);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::string label,
                                              std::vector<double> buckets);

// ---- Template members. ----

template <class T>
T& Vec<T>::With(std::string_view labelValue) {
  {
    base::ReaderLock lk(mu_);
    auto it = children_.find(labelValue);
    if (it != children_.end()) return *it->second;
  }
  base::WriterLock lk(mu_);
  auto it = children_.find(labelValue);
  if (it == children_.end())
    it = children_.emplace(std::string(labelValue), std::make_unique<T>(desc_)).first;
  return *it->second;
}

template <class T>
void Vec<T>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f{desc_->name, desc_->help, desc_->type, {}};
  {
    base::ReaderLock lk(mu_);
    f.metrics.reserve(children_.size());
    for (const auto& [value, child] : children_) {
      Metric& m = f.metrics.emplace_back();
      m.labels.push_back({desc_->labelName, value});
      child->Write(m);
    }
  }
  out.push_back(std::move(f));
}

}  // namespace prom

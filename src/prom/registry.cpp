// Registry: checks names once at registration so that a scrape never has to, and gathers
// without holding its lock while collectors run.
#include "prom/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "prom/process_collector.h"

namespace prom {

namespace {

// Digits are allowed from the second character on, so "http_2xx" passes and "2xx" fails. Plain
// ASCII ranges keep the locale out of the decision.
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading "__", which Prometheus reserves for
// internal labels.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Every field counts, so two collectors that differ only in help text or in one bucket bound are
// not the same.
bool sameDesc(const Desc& a, const Desc& b) {
  return a.name == b.name && a.help == b.help && a.type == b.type && a.labelName == b.labelName &&
         a.buckets == b.buckets;
}

// Sort key for one series. The NUL after each name and value keeps the pieces apart: a="bc" and
// ab="c" would both read "abc" without it.
std::string labelsKey(const Metric& m) {
  std::string k;
  for (const auto& l : m.labels) {
    k += l.name;
    k += '\0';
    k += l.value;
    k += '\0';
  }
  return k;
}

}  // namespace

// A histogram "lat" takes lat, lat_bucket, lat_sum and lat_count, so a later counter named
// "lat_count" is refused as a duplicate.
std::vector<std::string> SeriesNames(const Desc& d) {
  if (d.type != MetricType::Histogram) return {d.name};
  return {d.name, d.name + "_bucket", d.name + "_sum", d.name + "_count"};
}

// Only reads names_, so a failure leaves the registry as it was. descs is filled even then.
base::Status Registry::check(const Collector& c, std::vector<Desc>& descs) const {
  descs = c.Describe();
  // Names taken by this collector's own earlier descriptions; names_ cannot show them, as Register
  // adds to it only after the whole check.
  std::set<std::string, std::less<>> own;
  for (const Desc& d : descs) {
    if (!validMetricName(d.name)) return base::Fail("invalid metric name \"" + d.name + "\"");
    if (!d.labelName.empty()) {
      if (!validLabelName(d.labelName))
        return base::Fail("invalid label name \"" + d.labelName + "\" in metric \"" + d.name + "\"");
      // The text format puts each bucket's upper bound in "le".
      if (d.type == MetricType::Histogram && d.labelName == "le")
        return base::Fail("histogram \"" + d.name + "\" cannot use the label \"le\"");
    }
    if (d.type == MetricType::Histogram) {
      for (size_t i = 0; i < d.buckets.size(); i++) {
        // NaN is tested by itself because the first bound has no predecessor to compare with.
        // Bounds 0.1, 0.5, 0.5 fail at i = 2.
        if (std::isnan(d.buckets[i]) || (i > 0 && !(d.buckets[i - 1] < d.buckets[i])))
          return base::Fail("histogram \"" + d.name + "\" needs strictly increasing bucket bounds");
      }
    }
    for (auto& n : SeriesNames(d)) {
      if (names_.contains(n) || !own.insert(n).second)
        return base::Fail("duplicate metrics collector registration attempted: \"" + n + "\"");
    }
  }
  return base::Ok();
}

base::Status Registry::Register(std::shared_ptr<Collector> c) {
  base::MutexLock lk(mu_);
  std::vector<Desc> descs;
  if (auto st = check(*c, descs); !st) return st;
  for (const Desc& d : descs)
    for (auto& n : SeriesNames(d)) names_.insert(std::move(n));
  // The descriptions are kept so that RegisterOrExisting can compare against them later.
  collectors_.emplace_back(std::move(c), std::move(descs));
  return base::Ok();
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto st = Register(std::move(c)); !st) {
    base::AbortWithStderrLine("register metrics: " + st.error().Message());
  }
}

// Descriptions are compared in order; the same set in another order finds no match and goes on to
// Register. The inner block ends before that call because Register takes mu_ itself.
base::Result<std::shared_ptr<Collector>> Registry::RegisterOrExisting(std::shared_ptr<Collector> c) {
  {
    base::MutexLock lk(mu_);
    std::vector<Desc> descs = c->Describe();
    for (const auto& [existing, have] : collectors_) {
      if (have.size() == descs.size() && std::equal(have.begin(), have.end(), descs.begin(), sameDesc))
        return existing;
    }
  }
  // A concurrent registration of the same collector can slip in here; Register then fails on
  // the name, which is what a caller racing itself should see.
  if (auto st = Register(c); !st) return std::unexpected(st.error());
  return c;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    base::MutexLock lk(mu_);
    cs.reserve(collectors_.size());
    // The copied pointers keep the collectors alive once the lock is released.
    for (const auto& entry : collectors_) cs.push_back(entry.first);
  }
  std::vector<MetricFamily> out;
  out.reserve(cs.size() + 8);
  for (const auto& c : cs) c->Collect(out);
  std::erase_if(out, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(out.begin(), out.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (auto& f : out) {
    if (f.metrics.size() < 2) continue;
    // Stable, so series with equal labels stay in the order they were collected.
    std::stable_sort(f.metrics.begin(), f.metrics.end(),
                     [](const Metric& a, const Metric& b) { return labelsKey(a) < labelsKey(b); });
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: instruments may still be updated by threads running during exit.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->MustRegister(NewProcessCollector());
    return reg;
  }();
  return *r;
}

}  // namespace prom

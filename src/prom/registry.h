// A set of collectors gathered together on each scrape, and the process-wide default registry
// (which carries the process collector from its first use).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "prom/metrics.h"

namespace prom {

class Registry {
 public:
  // Adds a collector. Fails when a name or label is not valid for Prometheus, histogram bounds
  // are not increasing, or a series name it would expose is already taken in this registry.
  base::Status Register(std::shared_ptr<Collector> c);
  // Register, or ends the process with the reason on standard error: a wiring mistake that must
  // stop the service at start.
  void MustRegister(std::shared_ptr<Collector> c);
  // Like Register, but when a collector with exactly the same descriptions is already there,
  // returns that one instead of failing (for wiring that may run more than once).
  base::Result<std::shared_ptr<Collector>> RegisterOrExisting(std::shared_ptr<Collector> c);

  // Every registered family with at least one series, sorted by name.
  std::vector<MetricFamily> Gather() const;

 private:
  base::Status check(const Collector& c, std::vector<Desc>& descs) const REQUIRES(mu_);

  mutable base::Mutex mu_;  // never held while collecting
  std::vector<std::pair<std::shared_ptr<Collector>, std::vector<Desc>>> collectors_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> names_
      GUARDED_BY(mu_);  // every series name taken, with histogram suffixes
};

// The process-wide registry; the process collector is registered in it on first use.
Registry& DefaultRegistry();

// Series names a family of that type writes in the text format (histograms add _bucket, _sum, _count).
std::vector<std::string> SeriesNames(const Desc& d);

}  // namespace prom

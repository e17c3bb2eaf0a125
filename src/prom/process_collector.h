// The standard process series (CPU time, file descriptors, memory, start time, network bytes),
// read from /proc on each scrape.
#pragma once

#include <memory>

#include "prom/metrics.h"

namespace prom {

// A collector of the nine process_* series. A series whose /proc source cannot be read is left
// out of that scrape rather than failing the whole scrape.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace prom

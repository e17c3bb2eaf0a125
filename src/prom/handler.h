// The scrape handler: gathers a registry and answers in the format and encoding the scraper
// asks for, counting its own scrapes.
#pragma once

#include "net/http.h"
#include "prom/registry.h"

namespace prom {

// Name and help texts of the handler's own instruments, registered in the registry it serves.
inline constexpr const char* kScrapesName = "promhttp_metric_handler_requests_total";
inline constexpr const char* kScrapesHelp = "Total number of scrapes by HTTP status code.";
inline constexpr const char* kInFlightName = "promhttp_metric_handler_requests_in_flight";
inline constexpr const char* kInFlightHelp = "Current number of scrapes being served.";

// A handler for any method that answers with the registry's families: text format unless the
// Accept header prefers delimited protocol buffers, gzip when Accept-Encoding allows it. It
// never blocks and sets no time-out or concurrency limit. Registers the scrape counter (label
// "code", with "200", "500" and "503" present from the start) and the in-flight gauge in the
// registry on first call; later calls for the same registry share them.
net::Handler MetricsHandler(Registry& registry = DefaultRegistry());

}  // namespace prom

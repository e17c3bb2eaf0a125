// Scrape handler. All work is in memory (gathering, encoding, compressing), so it may run on an
// io thread.
#include "prom/handler.h"

#include <strings.h>

#include <memory>

#include "base/log.h"
#include "prom/exposition.h"

namespace prom {

namespace {

// Every field of that name, joined as one list (a header may arrive split over several fields).
std::string headerList(const net::Headers& h, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : h.All()) {
    // Equal sizes are checked first, so the comparison covers both names in full and no prefix can
    // match.
    if (k.size() != name.size() || ::strncasecmp(k.data(), name.data(), k.size()) != 0) continue;
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

template <class T>
std::shared_ptr<T> registerShared(Registry& reg, std::shared_ptr<T> c) {
  auto r = reg.RegisterOrExisting(c);
  if (!r) {
    base::AbortWithStderrLine("register metrics: " + r.error().Message());
  }
  // The registry may hand back an earlier collector under this name. If it is of another type it
  // cannot be shared, and the process stops at start-up.
  auto typed = std::dynamic_pointer_cast<T>(*r);
  if (!typed) {
    base::AbortWithStderrLine(std::string("register metrics: \"") + c->Describe()[0].name + "\" is taken");
  }
  return typed;
}

}  // namespace

net::Handler MetricsHandler(Registry& registry) {
  auto scrapes = registerShared(registry, NewCounterVec(kScrapesName, kScrapesHelp, "code"));
  auto inFlight = registerShared(registry, NewGauge(kInFlightName, kInFlightHelp));
  // The pointers spare a label lookup on each scrape. They stay valid because the handler's
  // captured scrapes keeps the vector alive.
  Counter* ok = &scrapes->With("200");
  Counter* failed = &scrapes->With("500");
  // Only creates the series, so that it is exposed as 0.
  scrapes->With("503");

  // The registry is captured by reference and must outlive the handler.
  return [&registry, scrapes, inFlight, ok, failed](net::ResponseWriter& w, net::Request& r) {
    // Raised before gathering, so a scrape sees itself in this gauge. Lower takes it down again on
    // each way out.
    inFlight->Inc();
    struct Lower {
      Gauge& g;
      ~Lower() { g.Dec(); }
    } lower{*inFlight};

    Format format = NegotiateFormat(headerList(r.headers, "Accept"));
    std::string body = Encode(registry.Gather(), format);
    net::Headers& h = w.Header();
    h.Add("Vary", "Accept-Encoding");
    if (AcceptsGzip(headerList(r.headers, "Accept-Encoding"))) {
      auto z = Gzip(body);
      if (!z) {
        net::Error(w, "An error has occurred while serving metrics.", 500);
        failed->Inc();
        return;
      }
      body = std::move(*z);
      // Set only once compression has succeeded, so the error reply above is not labelled as gzip.
      h.Set("Content-Encoding", "gzip");
    }
    h.Set("Content-Type", ContentType(format));
    w.WriteHeader(200);
    w.Write(body);
    // Counted after gathering, so a scrape shows up first in the next one.
    ok->Inc();
  };
}

}  // namespace prom

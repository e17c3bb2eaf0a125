// The console's files served from memory, with the headers that keep the page's own code the
// only code it runs and let browsers revalidate it cheaply.
#include "relay/console.h"

#include <string_view>

#include "base/strings.h"
#include "relay/console_assets.h"

namespace relay {

namespace {

constexpr std::string_view kPrefix = "/console/";

std::string_view contentType(std::string_view name) {
  auto ext = [&](std::string_view e) { return name.ends_with(e); };
  if (ext(".html")) return "text/html; charset=utf-8";
  if (ext(".css")) return "text/css; charset=utf-8";
  if (ext(".js")) return "text/javascript; charset=utf-8";
  if (ext(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const console::Asset* find(std::string_view name) {
  if (name.empty()) name = "index.html";
  for (const auto& a : console::Assets())
    if (a.name == name) return &a;
  return nullptr;
}

// Whether an If-None-Match value names etag: "*", or a comma-separated list of tags, weak ones
// included (a GET compares weakly).
bool matches(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = base::TrimBlanks(ifNoneMatch.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void RegisterConsole(net::Router& router) {
  router.Handle("GET /console/", ServeConsole, net::Inline);
}

void ServeConsole(net::ResponseWriter& w, net::Request& r) {
  std::string_view path = r.path;
  const console::Asset* asset = path.starts_with(kPrefix) ? find(path.substr(kPrefix.size())) : nullptr;
  if (!asset) {
    net::Error(w, "404 page not found", 404);
    return;
  }
  net::Headers& h = w.Header();
  h.Set("Content-Security-Policy", kConsoleCSP);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  // Revalidated on every load, so a new binary's page is seen at once; a 304 costs no body.
  h.Set("Cache-Control", "no-cache");
  h.Set("ETag", asset->etag);
  if (matches(r.headers.Get("If-None-Match"), asset->etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", contentType(asset->name));
  w.WriteHeader(200);
  w.Write(asset->data);
}

}  // namespace relay

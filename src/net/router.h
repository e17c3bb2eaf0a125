// Request router of one listener: patterns of an optional method and a path, the most specific
// pattern wins; the router itself answers redirects to clean paths, 404 and 405.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace net {

// Marks a route whose handler is cheap and never blocks (no blocking store call, no outbound
// HTTP, no blocking body read), so that HttpServer may run it on its I/O thread instead of
// handing it to the server's blocking pool. Such a handler reads a body with
// Request::body->ReadAsync after deferring its reply; ReadAll fails there.
struct InlineTag {
  explicit constexpr InlineTag() = default;
};
inline constexpr InlineTag Inline{};

// Patterns are "[METHOD ]PATH". The method is matched exactly, except that GET also matches
// HEAD; without a method every method matches. PATH segments are literals, "{name}" (one
// non-empty segment, handed to the handler as r.params["name"]), or as the last segment
// "{name...}" (the rest of the path) or "{$}" (nothing: the path ends in that slash). A PATH
// ending in "/" matches every path below it, so "/" matches every path. Of the patterns that
// match a request the most specific wins (a literal beats a wildcard, a method beats none).
//
// Before matching, a path not in clean form (empty, "." or ".." segments) is redirected with 301
// to its clean form, query kept; so is "/tree" when only "/tree/" exists. No match: 405 "Method
// Not Allowed" with a sorted Allow header (HEAD wherever GET) when the path matches under another
// method, else 404 "404 page not found", both as the plain-text error reply.
//
// Register every route before serving; afterwards the router is read-only and safe for
// concurrent use.
//
// To let HttpServer run Inline routes on its I/O threads, give it router.AsHandler() as its
// handler; any other wrapping still works but runs every request on the blocking pool.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers h for pattern. An invalid pattern, or one that is equivalent to or conflicts with
  // an earlier one (neither more specific than the other), is a programming error: the process
  // writes the reason to standard error and aborts.
  void Handle(std::string_view pattern, Handler h);
  void Handle(std::string_view pattern, Handler h, InlineTag);

  // The outcome of routing one request: a registered handler or one of the router's own replies.
  struct Selection {
    enum class Kind { Route, Redirect, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;  // Kind::Route
    bool isInline = true;              // own replies are always cheap
    std::string extra;                 // Location (Redirect) or Allow (MethodNotAllowed)
  };
  // Routes r and fills r.params with the wildcards of the matched pattern.
  Selection Select(Request& r) const;
  // Runs what Select chose.
  void Serve(const Selection& s, ResponseWriter& w, Request& r) const;
  // Select then Serve.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A Handler that serves through this router (see the note above the class).
  Handler AsHandler() const;

  struct Pattern;  // internal: one parsed pattern

 private:
  const Pattern* match(std::string_view method, std::string_view path, Request* r) const;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

// The callable that Router::AsHandler wraps; HttpServer recognises it to reach Select.
struct RouterHandler {
  const Router* router;
  void operator()(ResponseWriter& w, Request& r) const { router->ServeHTTP(w, r); }
};

// Request helpers shared by the router and the server.
// The path as sent (still percent-encoded): from r.target, or r.path escaped when no target.
std::string EscapedPath(const Request& r);
// The clean form of a slash path: no empty, "." or ".." segments, trailing slash kept, "" -> "/".
std::string CleanPath(std::string_view p);
// Percent-decodes a URL path; fails on a malformed escape.
base::Result<std::string> UnescapePath(std::string_view s);

}  // namespace net

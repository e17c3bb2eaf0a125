// Router: which handler a request reaches, the router's own 301, 404 and 405 replies, and
// patterns refused at registration.
#include "net/router.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {

using Recorder = testsupport::RecordingWriter;

// A handler that answers with its own name and the wildcards it got.
net::Handler named(std::string name) {
  // The lambda holds its own copy of the name, so the handler stays valid after named returns. A
  // route without wildcards answers with the bare tag; DELETE /admin/queue/messages/42 answers
  // "deleteMessage id=42". No status is set here, so the cases that expect 200 rely on a plain
  // Write giving it.
  return [name](net::ResponseWriter& w, net::Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

// Holds copies, because the recorder that produced the reply lives only as long as one call of
// serve. The field order matters: serve fills the struct by position.
struct Result {
  int status;
  std::string body;
  std::string allow;
  std::string location;
};

// Cuts the target at the first '?': "/docs?page=2" gives path "/docs" and rawQuery "page=2".
// Without a '?', find returns npos, substr takes the whole target and rawQuery is left alone. The
// path is passed on still escaped, so decoding "%2F" or "%20" is left to the router under test.
Result serve(const net::Router& router, std::string method, std::string target) {
  net::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  Recorder w;
  router.ServeHTTP(w, r);
  return {w.status, w.body, std::string(w.headers.Get("Allow")), std::string(w.headers.Get("Location"))};
}

// The three routers of the service, handlers replaced by name tags.
struct ServiceRouters : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so SetUp registers into empty routers;
  // registering the same pattern twice in one router would abort.
  net::Router webhook, admin, metrics;
  void SetUp() override {
    webhook.Handle("GET /health", named("health"), net::Inline);
    webhook.Handle("GET /ready", named("ready"));
    // Having no method, this takes whatever the two GET patterns above leave over: POST /health
    // reaches the webhook handler instead of getting a 405. The admin router has no such pattern,
    // so there a wrong method gives 405 and an unknown path 404.
    webhook.Handle("/", named("webhook"));
    admin.Handle("GET /health", named("health"), net::Inline);
    admin.Handle("GET /ready", named("ready"));
    admin.Handle("GET /admin/queue/stats", named("getQueueStats"));
    admin.Handle("GET /admin/queue/messages", named("listMessages"));
    admin.Handle("DELETE /admin/queue/messages/{id}", named("deleteMessage"));
    admin.Handle("GET /admin/deadletters", named("listDeadLetters"));
    admin.Handle("POST /admin/deadletters/replay", named("replayAllDeadLetters"));
    // The literal "replay" above is registered for POST only. DELETE /admin/deadletters/replay
    // therefore matches the DELETE {id} pattern with id=replay, and a GET there is refused with
    // the methods of both patterns, "DELETE, POST".
    admin.Handle("POST /admin/deadletters/replay/{id}", named("replayDeadLetter"));
    admin.Handle("DELETE /admin/deadletters", named("purgeDeadLetters"));
    admin.Handle("DELETE /admin/deadletters/{id}", named("deleteDeadLetter"));
    admin.Handle("GET /admin/circuit", named("getCircuitState"));
    admin.Handle("POST /admin/circuit/reset", named("resetCircuit"));
    admin.Handle("POST /admin/test-forward", named("testForward"));
    metrics.Handle("/metrics", named("metrics"));
  }
};

TEST_F(ServiceRouters, RoutesAndOwnReplies) {
  struct Case {
    const net::Router* router;
    const char* method;
    const char* target;
    int status;
    const char* body;  // handler tag or reply text
    const char* allow;
  };
  // The expected Allow value joins the methods of every pattern matching the path, in alphabetical
  // order, with HEAD added wherever GET is registered: /admin/deadletters has GET and DELETE,
  // hence "DELETE, GET, HEAD". A {id} wildcard takes exactly one non-empty segment, so
  // ".../messages/" and ".../messages/1/2" are 404, while "a%2Fb" is still one segment and arrives
  // as "a/b".
  const Case cases[] = {
      // Webhook listener: health routes, everything else to the webhook handler.
      {&webhook, "GET", "/health", 200, "health", ""},
      {&webhook, "HEAD", "/health", 200, "health", ""},
      {&webhook, "POST", "/health", 200, "webhook", ""},
      {&webhook, "PUT", "/ready", 200, "webhook", ""},
      {&webhook, "POST", "/webhook?source=x", 200, "webhook", ""},
      {&webhook, "DELETE", "/any/deep/path", 200, "webhook", ""},
      {&webhook, "GET", "/", 200, "webhook", ""},
      // Admin listener.
      {&admin, "HEAD", "/health", 200, "health", ""},
      {&admin, "POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {&admin, "PUT", "/admin/deadletters", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {&admin, "POST", "/admin/deadletters", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {&admin, "GET", "/admin/circuit/reset", 405, "Method Not Allowed\n", "POST"},
      {&admin, "POST", "/admin/queue/stats", 405, "Method Not Allowed\n", "GET, HEAD"},
      {&admin, "GET", "/admin/deadletters/replay", 405, "Method Not Allowed\n", "DELETE, POST"},
      {&admin, "POST", "/admin/deadletters/replay", 200, "replayAllDeadLetters", ""},
      {&admin, "DELETE", "/admin/deadletters/replay", 200, "deleteDeadLetter id=replay", ""},
      {&admin, "POST", "/admin/deadletters/replay/17", 200, "replayDeadLetter id=17", ""},
      {&admin, "DELETE", "/admin/queue/messages/42", 200, "deleteMessage id=42", ""},
      {&admin, "DELETE", "/admin/queue/messages/a%2Fb", 200, "deleteMessage id=a/b", ""},
      {&admin, "DELETE", "/admin/queue/messages/", 404, "404 page not found\n", ""},
      {&admin, "DELETE", "/admin/queue/messages/1/2", 404, "404 page not found\n", ""},
      {&admin, "GET", "/admin/nothing", 404, "404 page not found\n", ""},
      {&admin, "GET", "/", 404, "404 page not found\n", ""},
      {&admin, "GET", "/Health", 404, "404 page not found\n", ""},
      // Metrics listener: that one path, any method.
      {&metrics, "GET", "/metrics", 200, "metrics", ""},
      {&metrics, "POST", "/metrics", 200, "metrics", ""},
      {&metrics, "GET", "/", 404, "404 page not found\n", ""},
      {&metrics, "GET", "/metrics/", 404, "404 page not found\n", ""},
      {&metrics, "GET", "/health", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    // The rows share the same EXPECT lines, so the trace is what tells which request failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Result r = serve(*c.router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.allow, c.allow);
  }
}

// Everything is sent to the webhook router, whose "/" pattern would accept any of these paths; a
// 301 thus shows that the redirect comes before the catch-all handler.
TEST_F(ServiceRouters, UncleanPathsRedirectWithQueryKept) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "//health", "/health"},      {"GET", "/./health?x=1&y=2", "/health?x=1&y=2"},
      {"POST", "/webhook//", "/webhook/"}, {"POST", "/a/../webhook?source=x", "/webhook?source=x"},
      {"GET", "/../../health", "/health"}, {"GET", "/admin/./queue/stats", "/admin/queue/stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Result r = serve(webhook, c.method, c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.location, c.location);
  }
  // A GET gets the small HTML body, other methods none.
  EXPECT_EQ(serve(webhook, "GET", "//health").body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(serve(webhook, "POST", "//health").body, "");
}

// Patterns are registered roughly from general to specific, so a router that took the first match
// would answer "root" throughout. GET /a/b fits five of them, and the one that also names the
// method wins; PUT rules that one out and leaves the plain literal.
TEST(Router, MostSpecificPatternWins) {
  net::Router r;
  r.Handle("/", named("root"));
  r.Handle("/a/", named("tree"));
  r.Handle("/a/{x}", named("wild"));
  r.Handle("/a/b", named("literal"));
  r.Handle("GET /a/b", named("get-literal"));
  r.Handle("/a/{$}", named("exact-dir"));
  r.Handle("/files/{rest...}", named("files"));
  EXPECT_EQ(serve(r, "GET", "/a/b").body, "get-literal");
  EXPECT_EQ(serve(r, "HEAD", "/a/b").body, "get-literal");
  EXPECT_EQ(serve(r, "PUT", "/a/b").body, "literal");
  EXPECT_EQ(serve(r, "PUT", "/a/c").body, "wild x=c");
  // Two segments are too many for {x}, so the subtree pattern "/a/" takes the request.
  EXPECT_EQ(serve(r, "PUT", "/a/c/d").body, "tree");
  // {$} matches only the path ending at that slash, which makes it narrower than the subtree
  // "/a/"; {x} does not take an empty segment.
  EXPECT_EQ(serve(r, "PUT", "/a/").body, "exact-dir");
  EXPECT_EQ(serve(r, "PUT", "/zzz").body, "root");
  EXPECT_EQ(serve(r, "GET", "/files/x/y%20z").body, "files rest=x/y z");
}

TEST(Router, SubtreeWithoutSlashRedirects) {
  net::Router r;
  r.Handle("/docs/", named("docs"));
  // Nothing is registered for "/docs" itself; the slash has to go in before the query, not after
  // it.
  Result res = serve(r, "GET", "/docs?page=2");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.location, "/docs/?page=2");
  EXPECT_EQ(serve(r, "GET", "/docs/intro").body, "docs");
}

TEST(Router, SelectReportsInlineRoutesOnly) {
  net::Router r;
  r.Handle("GET /health", named("health"), net::Inline);
  r.Handle("/", named("slow"));
  // Only the target changes between the first two answers and path is never filled in, so Select
  // has to work from the target. HEAD finds the inline route registered for GET.
  net::Request req;
  req.method = "HEAD";
  req.target = "/health";
  EXPECT_TRUE(r.Select(req).isInline);
  req.target = "/other";
  EXPECT_FALSE(r.Select(req).isInline);
  net::Router empty;
  EXPECT_EQ(empty.Select(req).kind, net::Router::Selection::Kind::NotFound);
  // The router's own 404 counts as inline, although no route was registered with net::Inline.
  EXPECT_TRUE(empty.Select(req).isInline);
}

TEST(RouterDeathTest, BadOrConflictingPatternsAbort) {
  // This style runs each death statement in a freshly started test process, so the abort ends only
  // that child; its error output is matched against the given text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        net::Router r;
        r.Handle("/a/{x}", named("x"));
        r.Handle("/a/{y}", named("y"));
      },
      "conflicts with pattern");
  // Both patterns match GET /a/b, yet neither is more specific: the first is narrower in its
  // method and first segment, the second in its last segment.
  EXPECT_DEATH(
      {
        net::Router r;
        r.Handle("GET /a/{x}", named("x"));
        r.Handle("/{y}/b", named("y"));
      },
      "conflicts with pattern");
  EXPECT_DEATH(
      {
        net::Router r;
        r.Handle("/x", named("x"));
        r.Handle("/x", named("x"));
      },
      "conflicts with pattern");
  EXPECT_DEATH({ net::Router().Handle("health", named("h")); }, "invalid pattern");
  EXPECT_DEATH({ net::Router().Handle("/a//b", named("h")); }, "invalid pattern");
  EXPECT_DEATH({ net::Router().Handle("/a/{x}{y}", named("h")); }, "invalid pattern");
  // A {x...} wildcard takes the whole rest of the path, so nothing may follow it.
  EXPECT_DEATH({ net::Router().Handle("/a/{x...}/b", named("h")); }, "invalid pattern");
}

TEST(RouterHelpers, CleanPath) {
  // A trailing slash survives, but a final "." or ".." does not create one: "/a/b/.." gives "/a",
  // "/a/b/../" gives "/a/". Going above the root stays at the root, and "..." is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/../a", "/a"},      {"a/b", "/a/b"},
      {"/a/b/.", "/a/b"},  {"/abc/..", "/"},     {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::CleanPath(in), out) << in;
}

TEST(RouterHelpers, UnescapePath) {
  // '+' stays a plus sign, since only percent escapes are decoded. Cut-off or non-hex escapes
  // yield no value instead of being passed through.
  EXPECT_EQ(net::UnescapePath("/a%20b%2F+").value(), "/a b/+");
  EXPECT_FALSE(net::UnescapePath("/a%2").has_value());
  EXPECT_FALSE(net::UnescapePath("/a%zz").has_value());
  EXPECT_FALSE(net::UnescapePath("%").has_value());
}

}  // namespace

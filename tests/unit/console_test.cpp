// The console's file handler: which names it serves, with which headers, and when a browser's
// copy is still good (If-None-Match), through the admin router as the relay registers it.
#include "relay/console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/router.h"
#include "relay/console_assets.h"
#include "support/recording_writer.h"

namespace {

using Recorder = testsupport::RecordingWriter;

// Drives the console's file handler through a real router and checks what a recording writer
// captured. `serve` builds a GET request whose target and path are the same string, hands it to
// the router and returns the recorder; an empty tag argument means an unconditional request, as
// the header is then left out. The fixture registers the console on a new router for each test, so
// no routing state passes between tests. Expected tags are not written down: the tests read them
// from a first answer and send them back in a second.
Recorder serve(const net::Router& router, std::string path, std::string ifNoneMatch = "") {
  net::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  if (!ifNoneMatch.empty()) r.headers.Set("If-None-Match", ifNoneMatch);
  Recorder w;
  router.ServeHTTP(w, r);
  return w;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // The router member is constructed before this body runs, so it is ready to take the
  // registration.
  ConsoleTest() { relay::RegisterConsole(router); }
  net::Router router;
};

TEST_F(ConsoleTest, ServesEachFileWithItsTypeAndTheSecurityHeaders) {
  struct Case {
    std::string path, type, startsWith;
  };
  for (const Case& c : {Case{"/console/", "text/html; charset=utf-8", "<!doctype html>"},
                        Case{"/console/index.html", "text/html; charset=utf-8", "<!doctype html>"},
                        Case{"/console/console.js", "text/javascript; charset=utf-8", "//"},
                        Case{"/console/console.css", "text/css; charset=utf-8", "/*"},
                        Case{"/console/icon.svg", "image/svg+xml", "<!--"}}) {
    SCOPED_TRACE(c.path);
    Recorder w = serve(router, c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    // The opening characters tell the files apart, so contents swapped under correct types would
    // still fail.
    EXPECT_TRUE(w.body.starts_with(c.startsWith)) << w.body.substr(0, 40);
    EXPECT_EQ(w.headers.Get("Content-Security-Policy"), relay::kConsoleCSP);
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
    EXPECT_FALSE(w.headers.Get("ETag").empty());
  }
}

TEST_F(ConsoleTest, TheFolderWithoutItsSlashIsRedirectedAndUnknownNamesAreNotFound) {
  Recorder w = serve(router, "/console");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/console/");
  // An unknown name, a path below an existing file and another letter case: only the exact name is
  // served.
  for (std::string path : {"/console/missing.js", "/console/console.js/x", "/console/CONSOLE.JS"}) {
    SCOPED_TRACE(path);
    Recorder nf = serve(router, path);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
    EXPECT_TRUE(nf.headers.Get("Content-Security-Policy").empty());
  }
}

TEST_F(ConsoleTest, AnIfNoneMatchThatNamesTheFilesTagAnswers304WithoutBody) {
  const std::string etag(serve(router, "/console/console.js").headers.Get("ETag"));
  // The unquoted case below cuts off the first and last character, which needs both quotes and
  // something between them.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  const std::string other(serve(router, "/console/console.css").headers.Get("ETag"));
  ASSERT_NE(etag, other);
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // The weak form `W/` and `*` match as well, and one match in a list is enough, with or without
  // spaces around the comma. The tag without its quotes, or with a character after them, is no
  // match and gets the full file.
  for (const Case& c :
       {Case{etag, 304}, Case{"W/" + etag, 304}, Case{"*", 304}, Case{other + ", " + etag, 304},
        Case{other + ",W/" + etag + " ", 304}, Case{other, 200}, Case{etag.substr(1, etag.size() - 2), 200},
        Case{etag + "x", 200}}) {
    SCOPED_TRACE(c.ifNoneMatch);
    Recorder w = serve(router, "/console/console.js", c.ifNoneMatch);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("ETag"), etag);
    if (c.status == 304) {
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST(ConsoleAssets, EveryFileHasATypeOfItsOwnAndADistinctTag) {
  std::set<std::string_view> tags;
  for (const auto& a : relay::console::Assets()) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(a.data.empty());
    // `second` is false when the set already holds this tag, that is, when two files share one.
    EXPECT_TRUE(tags.insert(a.etag).second);
    net::Router router;
    relay::RegisterConsole(router);
    EXPECT_NE(serve(router, "/console/" + std::string(a.name)).headers.Get("Content-Type"),
              "application/octet-stream");
  }
}

}  // namespace

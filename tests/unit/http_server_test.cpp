// HttpServer over real loopback sockets: keep-alive, HEAD, 100-continue, strict parsing,
// time-outs, shutdown, TLS with a generated certificate, bind errors, peer addresses.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/router.h"
#include "support/latch.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DoRequest;
using testsupport::RawConn;
using testsupport::RawResponse;
using testsupport::TestServer;

// Everything the echo handler saw, one "key=value" line each.
std::string describe(const net::Request& r, const std::string& body) {
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.rawQuery +
                    "\ncl=" + std::to_string(r.contentLength) + "\nremote=" + r.remoteAddr +
                    "\ntls=" + (r.tls ? "1" : "0") + "\n";
  for (const auto& [k, v] : r.headers.All()) out += "h:" + k + "=" + v + "\n";
  out += "body=" + body;
  return out;
}

std::string field(const std::string& text, const std::string& key) {
  size_t p = text.find(key + "=");
  if (p == std::string::npos) return "<none>";
  p += key.size() + 1;
  return text.substr(p, text.find('\n', p) - p);
}

// The routes most tests use, with counters of what reached a handler.
// More than the loopback socket's buffers can hold on both sides together.
const std::string& hugeBody() {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < (24u << 20); ++i) b += std::to_string(i) + ";";
    return b;
  }();
  return body;
}

struct Routes {
  testsupport::Count handled;
  std::atomic<int> stored{0};
  net::Router router;

  Routes() {
    router.Handle(
        "GET /health",
        [](net::ResponseWriter& w, net::Request&) { net::WriteJSON(w, 200, "{\"status\":\"ok\"}"); },
        net::Inline);
    // Reads the whole body, like the intake handler, and "stores" only what read cleanly.
    router.Handle("/", [this](net::ResponseWriter& w, net::Request& r) {
      ++handled;
      auto body = r.body->ReadAll(1 << 20);
      if (!body) {
        net::Error(w, "failed to read body: " + body.error().Message(), 400);
        return;
      }
      ++stored;
      w.Write(describe(r, *body));
    });
    router.Handle("POST /noread", [this](net::ResponseWriter& w, net::Request&) {
      ++handled;
      w.Write("unread");
    });
    router.Handle("POST /first10", [](net::ResponseWriter& w, net::Request& r) {
      auto body = r.body->ReadAll(10);
      w.Write(body ? *body : "error: " + body.error().Message());
    });
    router.Handle("GET /accept", [](net::ResponseWriter& w, net::Request&) {
      w.WriteHeader(202);
      w.Write("Accepted");
    });
    router.Handle("GET /big", [](net::ResponseWriter& w, net::Request&) {
      std::string body;
      for (int i = 0; i < 20000; ++i) body += std::to_string(i % 10) + "abcd";
      w.Write(body);
    });
    router.Handle("GET /huge", [](net::ResponseWriter& w, net::Request&) { w.Write(hugeBody()); });
    router.Handle("GET /panic",
                  [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
    // Reads the body without a thread of its own, as the intake does: the connection reads it
    // and calls back, and the reply is deferred until then.
    router.Handle(
        "POST /async",
        [this](net::ResponseWriter& w, net::Request& r) {
          ++handled;
          net::Resume resume = w.Defer();
          r.body->ReadAsync(4 << 20,
                            [this, &w, resume = std::move(resume)](base::Result<std::string> b) mutable {
                              if (b) ++stored;
                              resume([&w, b = std::move(b)] {
                                if (!b) {
                                  net::Error(w, "failed to read body: " + b.error().Message(), 400);
                                  return;
                                }
                                w.Write("len=" + std::to_string(b->size()) +
                                        "\nhash=" + std::to_string(std::hash<std::string>{}(*b)));
                              });
                            });
        },
        net::Inline);
    router.Handle(
        "POST /inline-read",
        [](net::ResponseWriter& w, net::Request& r) {
          auto body = r.body->ReadAll(100);
          w.Write(body ? "read" : body.error().Message());
        },
        net::Inline);
  }
};

net::ServerOptions plainOptions(Routes& routes, std::string addr = "127.0.0.1:0") {
  net::ServerOptions o;
  o.addr = std::move(addr);
  o.readTimeout = 10s;
  o.writeTimeout = 10s;
  o.handler = routes.router.AsHandler();
  return o;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  Routes routes;
};

TEST_F(HttpServerTest, KeepAliveRepliesWithLengthDateAndDefaultType) {
  TestServer s(plainOptions(routes));
  ASSERT_TRUE(s.listening());
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(get("/accept")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->reason, "Accepted");
    EXPECT_EQ(r->body, "Accepted");
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Get("Content-Length"), "8");
    EXPECT_TRUE(r->Has("Date"));
    EXPECT_FALSE(r->Has("Connection"));
  }
  // A large reply, sent from its own buffer, arrives whole on the same connection.
  ASSERT_TRUE(c->Send(get("/big")));
  auto big = c->ReadResponse();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 100000u);
  EXPECT_EQ(big->body.substr(99990), "8abcd9abcd");

  // A client that asks for close gets it announced and done.
  ASSERT_TRUE(c->Send("GET /accept HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed(2s));

  // HTTP/1.0 keeps the connection only when asked to.
  auto old = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->Send("GET /accept HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = old->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "keep-alive");
  ASSERT_TRUE(old->Send("GET /accept HTTP/1.0\r\n\r\n"));
  r = old->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(old->WaitClosed(2s));
}

TEST_F(HttpServerTest, RequestFieldsReachTheHandler) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /web%68ook/a%20b?x=1&y=%41 HTTP/1.1\r\nHost: test\r\nX-B: 2\r\nx-a: 1\r\n"
              "Content-Length: 5\r\n\r\nhello"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "method"), "POST");
  EXPECT_EQ(field(r->body, "path"), "/webhook/a b");
  EXPECT_EQ(field(r->body, "query"), "x=1&y=%41");
  EXPECT_EQ(field(r->body, "cl"), "5");
  EXPECT_EQ(field(r->body, "tls"), "0");
  EXPECT_EQ(field(r->body, "body"), "hello");
  EXPECT_NE(r->body.find("h:Host=test\nh:X-B=2\nh:x-a=1\n"), std::string::npos) << r->body;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c->Fd(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(field(r->body, "remote"), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

  // Chunked: no declared length, body decoded.
  ASSERT_TRUE(
      c->Send("POST /x HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "cl"), "-1");
  EXPECT_EQ(field(r->body, "body"), "hello world");
}

TEST_F(HttpServerTest, HeadGetsHeadersWithoutBody) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD /health HTTP/1.1\r\nHost: test\r\n\r\n" + get("/health")));
  auto head = c->ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "16");
  EXPECT_EQ(head->Get("Content-Type"), "application/json");
  // Had the HEAD reply carried a body, this would read it as the next status line.
  auto full = c->ReadResponse();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "{\"status\":\"ok\"}\n");
}

TEST_F(HttpServerTest, RouterRepliesOverTheWire) {
  net::Router admin;
  admin.Handle(
      "GET /health", [](net::ResponseWriter& w, net::Request&) { w.Write("ok"); }, net::Inline);
  net::ServerOptions o = plainOptions(routes);
  o.handler = admin.AsHandler();
  TestServer s(std::move(o));
  auto r = DoRequest("127.0.0.1", s.port(), "POST", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Get("Allow"), "GET, HEAD");
  EXPECT_EQ(r->body, "Method Not Allowed\n");
  EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff");
  r = DoRequest("127.0.0.1", s.port(), "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  r = DoRequest("127.0.0.1", s.port(), "GET", "/a//b/./health?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Get("Location"), "/a/b/health?x=1");
  r = DoRequest("127.0.0.1", s.port(), "OPTIONS", "*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Length"), "0");
}

TEST_F(HttpServerTest, PipelinedRequestsAnswerInOrder) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nA" + get("/health") +
                      "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nB"));
  auto r1 = c->ReadResponse(), r2 = c->ReadResponse(), r3 = c->ReadResponse();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(field(r1->body, "path"), "/one");
  EXPECT_EQ(field(r1->body, "body"), "A");
  EXPECT_EQ(r2->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(field(r3->body, "path"), "/two");
  EXPECT_EQ(field(r3->body, "body"), "B");
}

// A connection waits for its next request without re-arming the socket: a request that arrives
// while the one before is still being answered, and one that comes after a pause, are read.
TEST_F(HttpServerTest, NextRequestIsReadWhetherItCameEarlyOrLate) {
  // Each round's /slow stays in its handler until the next request has been sent.
  constexpr int kRounds = 3;
  std::array<testsupport::Latch, kRounds> entered, release;
  std::atomic<int> calls{0};
  routes.router.Handle("GET /slow", [&](net::ResponseWriter& w, net::Request&) {
    int round = calls++;
    entered[size_t(round)].CountDown();
    release[size_t(round)].Wait();
    w.Write("slow");
  });
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  for (size_t round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(c->Send(get("/slow")));
    ASSERT_TRUE(entered[round].Wait());
    ASSERT_TRUE(c->Send(get("/health")));
    release[round].CountDown();
    auto r1 = c->ReadResponse(), r2 = c->ReadResponse();
    ASSERT_TRUE(r1 && r2) << "round " << round;
    EXPECT_EQ(r1->body, "slow");
    EXPECT_EQ(r2->body, "{\"status\":\"ok\"}\n");
    // Idle before the next round. Nothing outside the server tells when the connection waits
    // again, so this one is a pause.
    std::this_thread::sleep_for(50ms);
  }
}

// Requests a strict HTTP/1.1 server must refuse before any handler runs.
TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  TestServer s(plainOptions(routes));
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::string big(1100 * 1024, 'a');
  const Case cases[] = {
      {"header line without colon", "POST / HTTP/1.1\r\nHost: t\r\nNoColon\r\nContent-Length: 1\r\n\r\nx",
       400},
      {"white space before colon", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length : 1\r\n\r\nx", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +1\r\n\r\nx", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\nx", 400},
      {"non-numeric length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\nx", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       400},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxx", 400},
      {"unknown coding before chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
      {"coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
      {"no Host", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"two Hosts", "POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 1\r\n\r\nx", 400},
      {"request line without version", "POST /\r\nHost: t\r\n\r\n", 400},
      {"request line with extra part", "POST / HTTP/1.1 extra\r\nHost: t\r\n\r\n", 400},
      {"unknown version", "POST / HTTP/3.7\r\nHost: t\r\n\r\n", 400},
      {"space in target", "POST /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape in path", "POST /%zz HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 400},
      {"relative target", "POST webhook HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 400},
      {"control byte in value",
       std::string("POST / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\nContent-Length: 1\r\n\r\nx"), 400},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
       417},
      // A proxy in front may read a folded field otherwise than we would.
      {"obsolete line folding",
       "POST / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n  more\r\nContent-Length: 1\r\n\r\nx", 400},
      {"folded transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
      {"folded with a tab", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\t1\r\n\r\nx", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial("127.0.0.1", s.port());
    ASSERT_TRUE(conn);
    conn->Send(c.bytes);
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(3s));
  }
  EXPECT_EQ(routes.handled.load(), 0);
  EXPECT_EQ(routes.stored.load(), 0);
  // The listener is unharmed.
  auto r = DoRequest("127.0.0.1", s.port(), "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, MalformedChunksFailTheBodyReadAndClose) {
  TestServer s(plainOptions(routes));
  const char* bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",      // not a hexadecimal size
      "5\r\nhelloXX0\r\n\r\n",         // no CRLF after the data
      "-5\r\nhello\r\n0\r\n\r\n",      // signed size
      "5 \r\nhello\r\n0\r\n\r\n\r\n",  // white space after the size
      "1\r\nhel\n\n",                  // no CRLF after the data, and nothing more
      "1\r\nhe\r\n\n",                 // the CRLF one byte late, and nothing more
  };
  // Whole, and a byte at a time: a fault is found as soon as its bytes are in, however they came.
  for (bool pieces : {false, true})
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(body) + (pieces ? " (in pieces)" : ""));
      auto c = RawConn::Dial("127.0.0.1", s.port());
      ASSERT_TRUE(c);
      const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!pieces) {
        ASSERT_TRUE(c->Send(head + body));
      } else {
        ASSERT_TRUE(c->Send(head));
        for (const char* b = body; *b; ++b) {
          std::this_thread::sleep_for(2ms);
          if (!c->Send(std::string(1, *b))) break;  // refused before the end: the server closed
        }
      }
      auto r = c->ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "failed to read body: malformed chunked encoding\n");
      EXPECT_EQ(r->Get("Connection"), "close");
      EXPECT_TRUE(c->WaitClosed(3s));
    }
  EXPECT_EQ(routes.stored.load(), 0);
}

TEST_F(HttpServerTest, ExpectContinueSentWhenTheHandlerReads) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c->ReadResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c->Send("hello"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "body"), "hello");
  EXPECT_FALSE(r->Has("Connection"));

  // A handler that never reads: no 100 Continue, and the connection ends after the reply since
  // the client may or may not send the body now.
  ASSERT_TRUE(
      c->Send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "unread");
  EXPECT_EQ(r->Get("Connection"), "close");
}

TEST_F(HttpServerTest, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  // A small rest is skipped and the connection reused.
  ASSERT_TRUE(c->Send(
      "POST /first10 HTTP/1.1\r\nHost: t\r\nContent-Length: 30\r\n\r\n0123456789abcdefghijklmnopqrst"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->Has("Connection"));
  ASSERT_TRUE(c->Send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/health")));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unread");
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A large rest is not read: the reply says close, and arrives whole although the client is
  // still sending.
  std::string big(4 << 20, 'x');
  auto c2 = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c2);
  std::thread sender([&] {
    c2->Send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\n\r\n" + big);
  });
  r = c2->ReadResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unread");
  EXPECT_EQ(r->Get("Connection"), "close");
}

TEST_F(HttpServerTest, InlineHandlersCannotReadBodies) {
  TestServer s(plainOptions(routes));
  auto r = DoRequest("127.0.0.1", s.port(), "POST", "/inline-read", "", "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "http: request body read from an inline handler");
}

// An inline handler defers its reply, has the connection read its body and finishes the reply
// from another thread; keep-alive and the order of replies are unchanged, and a client that goes
// away ends the context of a request that waits for its reply.
TEST_F(HttpServerTest, InlineHandlersDeferTheirReplies) {
  std::mutex mu;
  std::vector<net::Resume> parked;
  std::vector<base::Context> parkedCtx;
  testsupport::Latch parkedOne;
  net::Router r;
  r.Handle(
      "POST /later",
      [&](net::ResponseWriter& w, net::Request& req) {
        net::Resume resume = w.Defer();
        ASSERT_TRUE(resume);
        req.body->ReadAsync(100, [&w, resume = std::move(resume)](base::Result<std::string> body) mutable {
          std::string text = body ? *body : "failed";
          std::thread([&w, text, resume = std::move(resume)]() mutable {
            resume([&w, text] {
              w.WriteHeader(202);
              w.Write(text);
            });
          }).detach();
        });
      },
      net::Inline);
  r.Handle(
      "POST /park",
      [&](net::ResponseWriter& w, net::Request& req) {
        std::lock_guard lk(mu);
        parked.push_back(w.Defer());
        parkedCtx.push_back(req.ctx);
        parkedOne.CountDown();
      },
      net::Inline);
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  TestServer s(std::move(o));

  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /later HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
              "POST /later HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nde"));
  for (std::string want : {"abc", "de"}) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 202);
    EXPECT_EQ(resp->body, want);
  }
  // A body announced with 100-continue is asked for, then read.
  ASSERT_TRUE(
      c->Send("POST /later HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 100);
  ASSERT_TRUE(c->Send("fg"));
  resp = c->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "fg");

  auto p = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send("POST /park HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(parkedOne.Wait(3s));
  base::Context ctx;
  {
    std::lock_guard lk(mu);
    ctx = parkedCtx[0];
  }
  p->Close();
  ASSERT_TRUE(ctx.WaitFor(3s));
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  std::lock_guard lk(mu);
  parked[0]([] {});
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

std::string pattern(size_t n) {
  std::string b(n, 'x');
  for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7 + i / 26) % 26);
  return b;
}

std::string chunkedEncoding(const std::string& body, size_t chunk) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += chunk) {
    size_t n = std::min(chunk, body.size() - i);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(i, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A POST of body to /async, framed by length or chunked.
std::string asyncPost(const std::string& body, bool chunked) {
  if (chunked)
    return "POST /async HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedEncoding(body, 1000);
  return "POST /async HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string asyncReply(const std::string& body) {
  return "len=" + std::to_string(body.size()) + "\nhash=" + std::to_string(std::hash<std::string>{}(body));
}

// Sends a request whole, or (slow) its first bytes, then the rest in pieces a little apart, as a
// slow client would.
bool sendAtPace(RawConn& c, const std::string& bytes, bool slow) {
  if (!slow) return c.Send(bytes);
  size_t first = bytes.find("\r\n\r\n") + 5;
  if (!c.Send(std::string_view(bytes).substr(0, first))) return false;
  size_t step = (bytes.size() - first) / 3 + 1;
  for (size_t at = first; at < bytes.size(); at += step) {
    std::this_thread::sleep_for(10ms);
    if (!c.Send(std::string_view(bytes).substr(at, step))) return false;
  }
  return true;
}

// Bodies of every size and both framings, arriving with the head or in pieces, reach a handler
// that reads asynchronously whole, and the connection serves the next request after each.
void checkAsyncBodies(uint16_t port, bool tls, std::initializer_list<size_t> sizes) {
  auto c = RawConn::Dial("127.0.0.1", port, tls);
  ASSERT_TRUE(c);
  for (size_t size : sizes) {
    for (bool chunked : {false, true}) {
      for (bool slow : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " length") + (slow ? " slow" : ""));
        std::string body = pattern(size);
        ASSERT_TRUE(sendAtPace(*c, asyncPost(body, chunked), slow));
        auto r = c->ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, asyncReply(body));
        EXPECT_FALSE(r->Has("Connection"));
      }
    }
  }
}

// A head that arrives in pieces, split anywhere (after the request line, inside a field, one
// byte at a time), is read as if it had come whole.
TEST_F(HttpServerTest, HeadsArrivingInPiecesAreRead) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  const std::string req = "POST /async HTTP/1.1\r\nHost: t\r\nX-Long: abcdef\r\nContent-Length: 3\r\n\r\nxyz";
  for (size_t cut : {size_t(5), size_t(22), size_t(23), size_t(30), size_t(40), req.size() - 3}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(c->Send(req.substr(0, cut)));
    std::this_thread::sleep_for(20ms);  // let the server read the first piece on its own
    ASSERT_TRUE(c->Send(req.substr(cut)));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, asyncReply("xyz"));
  }
  for (char ch : req) {
    ASSERT_TRUE(c->Send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, asyncReply("xyz"));
}

TEST_F(HttpServerTest, AsyncBodiesOfEverySizeAndPace) {
  TestServer s(plainOptions(routes));
  checkAsyncBodies(s.port(), false, {0, 1, 1000, 4096, 16 << 10, 256 << 10, 1 << 20});
  // A body past the reader's limit: it gets the limit, the rest is too much to skip.
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  std::string big = pattern((5 << 20) + 10);
  std::thread sender([&] { c->Send(asyncPost(big, true)); });
  auto r = c->ReadResponse(false, 10s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, asyncReply(big.substr(0, 4 << 20)));
  EXPECT_EQ(r->Get("Connection"), "close");
}

// A slow body costs its connection a buffer and a timer, never a thread: two hundred connections
// that each hold a body half sent leave the thread count as it was, other requests are answered
// meanwhile, and each body is read once its rest arrives.
TEST_F(HttpServerTest, SlowBodiesTakeNoThread) {
  constexpr int kSlow = 200;
  TestServer s(plainOptions(routes));
  auto warm = DoRequest("127.0.0.1", s.port(), "POST", "/async", "", "warm");
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->body, asyncReply("warm"));
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<std::string> bodies, requests;
  for (int i = 0; i < kSlow; ++i) {
    bodies.push_back(pattern(100 + size_t(i)));
    requests.push_back(asyncPost(bodies.back(), i % 2 == 1));
    conns.push_back(RawConn::Dial("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back());
    size_t head = requests.back().find("\r\n\r\n") + 4;
    ASSERT_TRUE(conns.back()->Send(std::string_view(requests.back()).substr(0, head + 2)));
  }
  ASSERT_TRUE(routes.handled.WaitFor(kSlow + 1));
  ASSERT_EQ(routes.handled.load(), kSlow + 1) << "every handler runs and waits for its body";
  EXPECT_EQ(threadCount(), before);
  auto health = DoRequest("127.0.0.1", s.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto pooled = DoRequest("127.0.0.1", s.port(), "POST", "/x", "", "pool");
  ASSERT_TRUE(pooled);
  EXPECT_EQ(field(pooled->body, "body"), "pool");
  EXPECT_EQ(routes.stored.load(), 2) << "no slow body was taken for whole";
  for (int i = 0; i < kSlow; ++i) {
    size_t head = requests[size_t(i)].find("\r\n\r\n") + 4;
    ASSERT_TRUE(conns[size_t(i)]->Send(std::string_view(requests[size_t(i)]).substr(head + 2)));
  }
  for (int i = 0; i < kSlow; ++i) {
    auto r = conns[size_t(i)]->ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, asyncReply(bodies[size_t(i)])) << i;
  }
}

// Handlers that are not inline share a pool of a few threads with a bounded queue; past it a
// request is refused at once instead of waiting or starting another thread.
TEST_F(HttpServerTest, FullPoolRefusesWith503) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int entered = 0;
  net::Router r;
  r.Handle("GET /block", [&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    w.Write("done");
  });
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  o.handlerThreads = 1;
  o.handlerQueue = 0;
  TestServer s(std::move(o));
  auto running = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->Send(get("/block")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered == 1; }));
  }
  auto refused = DoRequest("127.0.0.1", s.port(), "GET", "/block");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto resp = running->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done");
  // The answer can reach the client a moment before the handler's thread is back in the pool.
  auto again = DoRequest("127.0.0.1", s.port(), "GET", "/block");
  for (int i = 0; i < 500 && again && again->status == 503; ++i) {
    std::this_thread::sleep_for(10ms);
    again = DoRequest("127.0.0.1", s.port(), "GET", "/block");
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "done");
}

// A request with a folded field is refused, and says why.
TEST_F(HttpServerTest, FoldedFieldsAreRefused) {
  TestServer s(plainOptions(routes));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(
      "POST /async HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "400 Bad Request: obsolete line folding");
  EXPECT_EQ(routes.handled.load(), 0);
}

TEST_F(HttpServerTest, ReadTimeoutBoundsHeaderBodyAndIdleTime) {
  net::ServerOptions o = plainOptions(routes);
  o.readTimeout = 300ms;
  TestServer s(std::move(o));
  using Clock = std::chrono::steady_clock;

  // A client that trickles its header is cut off when the whole request's time is up.
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  auto start = Clock::now();
  std::string header = "GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  c->Send(header);
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    if (!c->Send("a")) break;
    closed = c->WaitClosed(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 1500ms);

  // An idle kept-alive connection is closed after the read time-out.
  auto idle = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(get("/health")));
  ASSERT_TRUE(idle->ReadResponse());
  start = Clock::now();
  EXPECT_TRUE(idle->WaitClosed(3s));
  EXPECT_GE(Clock::now() - start, 200ms);

  // A body that does not arrive in time fails the handler's read; its reply still goes out.
  auto slow = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = slow->ReadResponse(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "failed to read body: i/o timeout\n");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_EQ(routes.stored.load(), 0);
}

TEST_F(HttpServerTest, WriteTimeoutCountsFromTheEndOfTheHeader) {
  net::Router r;
  r.Handle("/", [](net::ResponseWriter& w, net::Request& req) {
    req.ctx.WaitFor(400ms);  // slow work, longer than the write time-out
    w.Write("late");
  });
  net::ServerOptions o = plainOptions(routes);
  o.writeTimeout = 150ms;
  o.handler = r.AsHandler();
  TestServer s(std::move(o));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(get("/")));
  bool timedOut = true;
  std::string got = c->ReadUntilClose(3s, &timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(got, "");
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::promise<void> entered;
  net::Router r;
  r.Handle("GET /busy", [&](net::ResponseWriter& w, net::Request&) {
    entered.set_value();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    w.Write("done");
  });
  r.Handle(
      "GET /health", [](net::ResponseWriter& w, net::Request&) { w.Write("ok"); }, net::Inline);
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  TestServer s(std::move(o));

  auto idle = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(get("/health")));
  ASSERT_TRUE(idle->ReadResponse());
  auto busy = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(get("/busy")));
  entered.get_future().wait();

  std::promise<base::Status> shutdown;
  std::thread stopper([&] { shutdown.set_value(s.Stop(10s)); });
  EXPECT_TRUE(idle->WaitClosed(3s));
  // No new connections once shutdown began.
  for (int i = 0; i < 100; ++i) {
    if (!RawConn::Dial("127.0.0.1", s.port())) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(RawConn::Dial("127.0.0.1", s.port()));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto resp = busy->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->Get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(shutdown.get_future().get().has_value());
  EXPECT_TRUE(s.result().has_value());
}

// Connections that wait for their next request never make a shutdown fail, even one whose
// deadline has passed before it starts (another listener may have used up a shared deadline).
TEST_F(HttpServerTest, IdleConnectionsDoNotFailALateShutdown) {
  TestServer s(plainOptions(routes));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(RawConn::Dial("127.0.0.1", s.port()));
    ASSERT_TRUE(idle.back());
    ASSERT_TRUE(idle.back()->Send(get("/health")));
    ASSERT_TRUE(idle.back()->ReadResponse());
  }
  auto st = s.Stop(0s);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(3s));
  EXPECT_EQ(s.srv().ConnectionCount(), 0u);
}

TEST_F(HttpServerTest, ShutdownDeadlineGivesUpBusyRequests) {
  std::promise<std::string> ctxEnd;
  std::promise<void> entered;
  net::Router r;
  r.Handle("GET /busy", [&](net::ResponseWriter& w, net::Request& req) {
    entered.set_value();
    bool ended = req.ctx.WaitFor(10s);
    ctxEnd.set_value(ended ? req.ctx.Err()->Message() : "still running");
    w.Write("late");
  });
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  TestServer s(std::move(o));
  auto busy = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(get("/busy")));
  entered.get_future().wait();
  auto st = s.Stop(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(st.error().IsDeadlineExceeded());
  EXPECT_TRUE(s.result().has_value());  // ListenAndServe ended because of Shutdown
  auto f = ctxEnd.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  // The request still finishes on its own.
  auto resp = busy->ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "late");
}

TEST_F(HttpServerTest, ShutdownBeforeServingEndsServingAtOnce) {
  net::HttpServer srv(plainOptions(routes));
  ASSERT_TRUE(srv.Shutdown(base::Context::Background()).has_value());
  EXPECT_TRUE(srv.ListenAndServe().has_value());
}

TEST_F(HttpServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::promise<std::string> ctxEnd;
  std::promise<void> entered;
  net::Router r;
  r.Handle("POST /wait", [&](net::ResponseWriter& w, net::Request& req) {
    auto body = req.body->ReadAll(100);
    entered.set_value();
    bool ended = req.ctx.WaitFor(5s);
    ctxEnd.set_value(ended ? req.ctx.Err()->Message() : "still running");
    w.Write(body.value_or(""));
  });
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  TestServer s(std::move(o));
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
  entered.get_future().wait();
  c->Close();
  auto f = ctxEnd.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST_F(HttpServerTest, AbruptDisconnectFailsTheBodyRead) {
  std::promise<std::string> readResult;
  net::Router r;
  r.Handle("POST /upload", [&](net::ResponseWriter& w, net::Request& req) {
    auto body = req.body->ReadAll(1000);
    readResult.set_value(body ? "read " + std::to_string(body->size()) : body.error().Message());
    w.Write("x");
  });
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  TestServer s(std::move(o));
  for (const char* framing :
       {"Content-Length: 100\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n64\r\nabc"}) {
    SCOPED_TRACE(framing);
    readResult = {};
    auto c = RawConn::Dial("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(std::string("POST /upload HTTP/1.1\r\nHost: t\r\n") + framing));
    c->Close();
    auto f = readResult.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get(), "unexpected EOF");
  }
  auto resp = DoRequest("127.0.0.1", s.port(), "GET", "/health");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);  // the listener lives on
}

// A kept-alive client that sends its next request and at once half-closes or resets: the end of
// stream (or the reset) comes with the request's last bytes, so no further readiness event
// announces it. It must still be seen at once, whether the request was whole (answer, then
// close) or cut short (the body read fails), not at the read deadline.
void checkEndOfStreamRightAfterTheNextRequest(net::ServerOptions o, bool tls) {
  // OpenSSL's client answers the server's closing alert on the socket it has shut for writing.
  ::signal(SIGPIPE, SIG_IGN);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> readResult;
  net::Router r;
  r.Handle("GET /health", [](net::ResponseWriter& w, net::Request&) { w.Write("ok"); });
  r.Handle("POST /upload", [&](net::ResponseWriter& w, net::Request& req) {
    auto body = req.body->ReadAll(1000);
    std::lock_guard lk(mu);
    readResult = body ? "read " + std::to_string(body->size()) : body.error().Message();
    cv.notify_all();
    w.Write("x");
  });
  o.handler = r.AsHandler();
  TestServer s(std::move(o));
  struct Case {
    const char* name;
    std::string request;
    bool reset;              // the client resets the connection instead of closing its side
    const char* readResult;  // what the handler's body read gave: "" when it does not read,
                             // null for any failure
  };
  const std::string cutShort = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc";
  const Case cases[] = {
      {"whole request", get("/health"), false, ""},
      {"whole body", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", false, "read 3"},
      {"body cut short", cutShort, false, "unexpected EOF"},
      {"chunk cut short", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc",
       false, "unexpected EOF"},
      {"body cut short by a reset", cutShort, true, nullptr},
  };
  for (const Case& c : cases) {
    // The server reads the request and the end of stream together most of the time; a few
    // rounds make it all but certain.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      {
        std::lock_guard lk(mu);
        readResult.reset();
      }
      auto conn = RawConn::Dial("127.0.0.1", s.port(), tls);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Send(get("/health")));
      ASSERT_TRUE(conn->ReadResponse());
      std::this_thread::sleep_for(5ms);  // the connection waits for its next request
      ASSERT_TRUE(conn->Send(c.request));
      auto start = std::chrono::steady_clock::now();
      if (c.reset) {
        linger l{1, 0};
        ASSERT_EQ(::setsockopt(conn->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
        conn->Close();
      } else {
        ASSERT_EQ(::shutdown(conn->Fd(), SHUT_WR), 0);
        bool timedOut = false;
        std::string rest = conn->ReadUntilClose(3s, &timedOut);
        EXPECT_FALSE(timedOut) << "still open after " << rest.size() << " bytes";
        if (std::string_view(c.readResult) != "unexpected EOF") {
          EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest;
        }
      }
      std::unique_lock lk(mu);
      if (c.readResult && *c.readResult == 0) continue;  // nothing read the body
      EXPECT_TRUE(cv.wait_for(lk, 3s, [&] { return readResult.has_value(); })) << "the body read still waits";
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
      if (!readResult) continue;
      if (c.readResult) {
        EXPECT_EQ(*readResult, c.readResult);
      } else {
        EXPECT_FALSE(readResult->starts_with("read ")) << *readResult;
      }
    }
  }
}

TEST_F(HttpServerTest, EndOfStreamRightAfterTheNextRequestIsSeenAtOnce) {
  checkEndOfStreamRightAfterTheNextRequest(plainOptions(routes), false);  // a 10 s read deadline
}

TEST_F(HttpServerTest, HandlersRunConcurrently) {
  constexpr int kClients = 64;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  net::Router r;
  r.Handle("GET /meet", [&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lk, 10s, [&] { return arrived >= kClients; });
    w.Write(all ? "met" : "alone");
  });
  net::ServerOptions o = plainOptions(routes);
  o.handler = r.AsHandler();
  o.handlerThreads = kClients;
  TestServer s(std::move(o));
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      auto resp = DoRequest("127.0.0.1", s.port(), "GET", "/meet");
      return resp ? resp->body : "no reply";
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), "met");
}

TEST_F(HttpServerTest, HandlerExceptionClosesOnlyThatConnection) {
  TestServer s(plainOptions(routes));
  auto other = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(other);
  testing::internal::CaptureStderr();
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(get("/panic")));
  bool timedOut = true;
  EXPECT_EQ(c->ReadUntilClose(3s, &timedOut), "");
  EXPECT_FALSE(timedOut);
  ASSERT_TRUE(base::FlushStderr(5s));  // the lines go out on a writer thread of their own
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;
  ASSERT_TRUE(other->Send(get("/health")));
  auto r = other->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, TakenPortGivesBindError) {
  TestServer first(plainOptions(routes));
  ASSERT_TRUE(first.listening());
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  net::HttpServer second(plainOptions(routes, addr));
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr + ": bind: address already in use");

  net::HttpServer bad(plainOptions(routes, "127.0.0.1"));
  st = bad.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST_F(HttpServerTest, DualStackListenerReportsPlainIPv4Peers) {
  TestServer s(plainOptions(routes, ":0"));
  ASSERT_TRUE(s.listening());
  auto c = RawConn::Dial("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c->Fd(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(field(r->body, "remote"), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

  auto c6 = RawConn::Dial("::1", s.port());
  if (!c6) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(c6->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  r = c6->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "remote").rfind("[::1]:", 0), 0u) << r->body;
}

// A reply larger than the socket's buffers, to a client that starts reading only later: the
// server's writes wait for room and go on where they stopped, and the request pipelined after
// it is served in turn.
void checkReplyThatFillsTheSocket(const net::ServerOptions& o, bool tls) {
  TestServer s(o);
  ASSERT_TRUE(s.listening());
  auto c = RawConn::Dial("127.0.0.1", s.port(), tls, tls ? "http/1.1" : "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(get("/huge") + get("/health")));
  std::this_thread::sleep_for(300ms);
  auto huge = c->ReadResponse(false, 10s);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body.size(), hugeBody().size());
  EXPECT_TRUE(huge->body == hugeBody()) << "the reply's bytes differ";
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, AReplyThatFillsTheSocketWaitsForRoom) {
  checkReplyThatFillsTheSocket(plainOptions(routes), false);
}

class HttpServerTlsTest : public HttpServerTest {
 protected:
  void SetUp() override { cert = testsupport::MakeSelfSignedCert(dir.path()); }
  net::ServerOptions tlsOptions(std::string addr = "127.0.0.1:0") {
    net::ServerOptions o = plainOptions(routes, std::move(addr));
    o.tls = true;
    o.certFile = cert.cert;
    o.keyFile = cert.key;
    return o;
  }
  testsupport::TempDir dir;
  testsupport::CertFiles cert;
};

TEST_F(HttpServerTlsTest, HandshakeAndRequestsOverTls) {
  TestServer s(tlsOptions());
  ASSERT_TRUE(s.listening());
  auto c = RawConn::Dial("127.0.0.1", s.port(), true, "http/1.1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Alpn(), "http/1.1");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(field(r->body, "tls"), "1");
    EXPECT_EQ(field(r->body, "body"), "abc");
  }
  ASSERT_TRUE(c->Send(get("/big")));
  auto big = c->ReadResponse();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 100000u);
  EXPECT_EQ(big->body.substr(99990), "8abcd9abcd");

  // A client that offers only a protocol we do not speak is still served, without ALPN.
  auto other = RawConn::Dial("127.0.0.1", s.port(), true, "spdy/3");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Alpn(), "");
  ASSERT_TRUE(other->Send(get("/health")));
  auto r = other->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTlsTest, AReplyThatFillsTheSocketWaitsForRoom) {
  checkReplyThatFillsTheSocket(tlsOptions(), true);
}

TEST_F(HttpServerTlsTest, AsyncBodiesOfEverySizeAndPace) {
  TestServer s(tlsOptions());
  checkAsyncBodies(s.port(), true, {0, 1, 16 << 10, 256 << 10});
}

// Over TLS too: the end of stream comes without close_notify, right after the request's record.
TEST_F(HttpServerTlsTest, EndOfStreamRightAfterTheNextRequestIsSeenAtOnce) {
  checkEndOfStreamRightAfterTheNextRequest(tlsOptions(), true);
}

TEST_F(HttpServerTlsTest, GarbageAndPlainHttpDoNotHarmTheListener) {
  TestServer s(tlsOptions());
  testing::internal::CaptureStderr();
  {
    auto c = RawConn::Dial("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    c->Send(std::string("\x16\x03\x01\x00\x05hello garbage that is no handshake", 40));
    bool timedOut = true;
    c->ReadUntilClose(3s, &timedOut);  // perhaps an alert, then the end
    EXPECT_FALSE(timedOut);
  }
  {
    auto c = RawConn::Dial("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    c->Close();  // gone before the handshake
  }
  {
    auto c = RawConn::Dial("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(get("/health")));
    bool timedOut = true;
    EXPECT_EQ(c->ReadUntilClose(3s, &timedOut),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  auto c = RawConn::Dial("127.0.0.1", s.port(), true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(get("/health")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(base::FlushStderr(5s));  // the lines go out on a writer thread of their own
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
}

// Reloads swap the context while other threads accept and handshake with it: every handshake
// still succeeds, with whichever certificate it found, and every reload takes.
TEST_F(HttpServerTlsTest, ReloadsRaceNoHandshake) {
  auto other = testsupport::MakeSelfSignedCert(dir.path(), "other");
  auto copyOver = [](const testsupport::CertFiles& from, const testsupport::CertFiles& to) {
    std::filesystem::copy_file(from.cert, to.cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from.key, to.key, std::filesystem::copy_options::overwrite_existing);
  };
  testsupport::CertFiles live{dir.file("live.pem"), dir.file("live-key.pem")};
  copyOver(cert, live);
  net::ServerOptions o = tlsOptions();
  o.certFile = live.cert;
  o.keyFile = live.key;
  TestServer s(o);
  ASSERT_TRUE(s.listening());

  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto r = DoRequest("127.0.0.1", s.port(), "GET", "/health", "", "", true);
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  std::thread watcher([&] {
    for (auto& c : clients) c.join();
    done = true;
  });
  int reloads = 0;
  while (!done.load()) {
    copyOver(reloads % 2 ? cert : other, live);
    auto st = s.srv().ReloadTLS();
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) break;
    ++reloads;
  }
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(reloads, 0);
}

TEST_F(HttpServerTlsTest, ReloadNeedsATlsListenerThatServes) {
  net::HttpServer notYet(tlsOptions());
  auto st = notYet.ReloadTLS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tls: the listener is not serving");

  net::HttpServer plain(plainOptions(routes));
  st = plain.ReloadTLS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tls: the listener does not use TLS");

  TestServer s(tlsOptions());
  ASSERT_TRUE(s.listening());
  EXPECT_TRUE(s.srv().ReloadTLS());
  ASSERT_TRUE(s.Stop());
  st = s.srv().ReloadTLS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tls: the listener is not serving");
}

// A failed reload names its fault the way a failed start does, and the listener goes on with
// the certificate it had.
TEST_F(HttpServerTlsTest, FailedReloadKeepsTheCertificateInUse) {
  testsupport::CertFiles live{dir.file("live.pem"), dir.file("live-key.pem")};
  std::filesystem::copy_file(cert.cert, live.cert);
  std::filesystem::copy_file(cert.key, live.key);
  net::ServerOptions o = tlsOptions();
  o.certFile = live.cert;
  o.keyFile = live.key;
  TestServer s(o);
  ASSERT_TRUE(s.listening());
  auto other = testsupport::MakeSelfSignedCert(dir.path(), "other");

  const struct {
    const char* name;
    std::function<void()> breakIt;
    std::string error;  // the start of the message
  } cases[] = {
      {"garbage key", [&] { std::ofstream(live.key) << "not a key\n"; },
       "tls: failed to load private key from " + live.key + ": "},
      {"half-renewed pair",
       [&] {
         std::filesystem::copy_file(other.cert, live.cert, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(cert.key, live.key, std::filesystem::copy_options::overwrite_existing);
       },
       "tls: private key does not match public key"},
      {"missing certificate", [&] { std::filesystem::remove(live.cert); },
       "open " + live.cert + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.breakIt();
    auto st = s.srv().ReloadTLS();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().substr(0, tc.error.size()), tc.error) << st.error().Message();
    auto r = DoRequest("127.0.0.1", s.port(), "GET", "/health", "", "", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HttpServerTlsTest, MissingCertificateFailsAndReleasesThePort) {
  // Find a free port, then try to serve TLS on it with a certificate that is not there.
  uint16_t port;
  {
    TestServer probe(plainOptions(routes));
    port = probe.port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  net::ServerOptions o = tlsOptions(addr);
  o.certFile = dir.file("missing.pem");
  net::HttpServer srv(o);
  auto st = srv.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + dir.file("missing.pem") + ": no such file or directory");
  TestServer again(plainOptions(routes, addr));
  EXPECT_TRUE(again.listening());

  // A key that does not belong to the certificate.
  auto other = testsupport::MakeSelfSignedCert(dir.path(), "other");
  o.certFile = cert.cert;
  o.keyFile = other.key;
  o.addr = "127.0.0.1:0";
  net::HttpServer mismatch(o);
  st = mismatch.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "tls: private key does not match public key");
}

}  // namespace

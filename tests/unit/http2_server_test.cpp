// HttpServer speaking HTTP/2 over real TLS on loopback, with a client that writes raw frames:
// ALPN, requests and routing, bodies and flow control, stream and header limits, time-outs,
// shutdown, and the broken and hostile input a server must survive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "net/h2_session.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/server_h2.h"
#include "support/h2_client.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fields;
using testsupport::H2Client;
using testsupport::H2Reply;
using testsupport::TestServer;
namespace h2 = testsupport::h2;

// Hand-made header blocks: :method, :scheme https, :path /, :authority localhost.
const std::string kGetRoot = "\x82\x87\x84\x01\x09localhost";
const std::string kPostRoot = "\x83\x87\x84\x01\x09localhost";

// Polls fn until it holds or 5 s pass.
template <typename F>
bool eventually(F fn) {
  for (int i = 0; i < 250 && !fn(); ++i) std::this_thread::sleep_for(20ms);
  return fn();
}

std::string bodyDigest(const std::string& b) {
  return "len=" + std::to_string(b.size()) + " hash=" + std::to_string(std::hash<std::string>{}(b));
}

std::string pattern(size_t n) {
  std::string b(n, 'x');
  for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7 + i / 26) % 26);
  return b;
}

// Routes like the webhook listener's: inline handlers that read asynchronously and defer their
// reply, one that reads on the pool, and the router's own replies.
struct Routes {
  net::Router router;
  std::atomic<int> asyncReads{0};
  std::atomic<int> asyncDone{0};  // /async handlers whose reply was finished, whatever the read gave
  std::mutex mu;
  std::vector<std::string> ctxEnds;  // guarded by mu: how /slow requests ended

  Routes() {
    router.Handle(
        "GET /health",
        [](net::ResponseWriter& w, net::Request&) { net::WriteJSON(w, 200, "{\"status\":\"ok\"}"); },
        net::Inline);
    router.Handle("GET /admin/x", [](net::ResponseWriter& w, net::Request&) { w.Write("x"); });
    // What the request looked like, read on the pool like a blocking handler does.
    router.Handle("/echo", [](net::ResponseWriter& w, net::Request& r) {
      auto body = r.body->ReadAll(1 << 20);
      std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.rawQuery +
                        "\ncl=" + std::to_string(r.contentLength) + "\nremote=" + r.remoteAddr +
                        "\ntls=" + (r.tls ? "1" : "0") + "\nhost=" + std::string(r.headers.Get("Host")) +
                        "\nxff=" + std::string(r.headers.Get("X-Forwarded-For")) + "\n";
      out += body ? "body=" + *body : "error=" + body.error().Message();
      w.Write(out);
    });
    // The intake's way: read without a thread, answer once the body is there.
    router.Handle(
        "POST /async",
        [this](net::ResponseWriter& w, net::Request& r) {
          ++asyncReads;
          size_t limit = r.rawQuery.empty() ? size_t(4 << 20) : std::stoul(r.rawQuery);
          net::Resume resume = w.Defer();
          r.body->ReadAsync(limit,
                            [this, &w, resume = std::move(resume)](base::Result<std::string> b) mutable {
                              resume([this, &w, b = std::move(b)] {
                                ++asyncDone;
                                if (!b) {
                                  net::Error(w, "failed to read body: " + b.error().Message(), 400);
                                  return;
                                }
                                w.WriteHeader(202);
                                w.Write(bodyDigest(*b));
                              });
                            });
        },
        net::Inline);
    router.Handle(
        "GET /big",
        [](net::ResponseWriter& w, net::Request&) {
          w.Header().Set("Content-Type", "application/octet-stream");
          w.Write(pattern(200000));
        },
        net::Inline);
    // Slow work that watches its context.
    router.Handle("GET /slow", [this](net::ResponseWriter& w, net::Request& r) {
      bool ended = r.ctx.WaitFor(3s);
      {
        std::lock_guard lk(mu);
        ctxEnds.push_back(ended ? r.ctx.Err()->Message() : "ran out");
      }
      w.Write("slow");
    });
    router.Handle("GET /panic",
                  [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
  }
};

class Http2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { cert = testsupport::MakeSelfSignedCert(dir.path()); }
  net::ServerOptions options(base::Duration readTimeout = 10s, base::Duration writeTimeout = 10s) {
    net::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.readTimeout = readTimeout;
    o.writeTimeout = writeTimeout;
    o.tls = true;
    o.certFile = cert.cert;
    o.keyFile = cert.key;
    o.handler = routes.router.AsHandler();
    return o;
  }
  // A fresh connection still gets served: the server carries on after what a test did.
  void expectServes(uint16_t port) {
    auto c = H2Client::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Request(1, "GET", "/health"));
    H2Reply r = c->AwaitOne(1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  }
  testsupport::TempDir dir;
  testsupport::CertFiles cert;
  Routes routes;
};

TEST_F(Http2ServerTest, AlpnPrefersH2AndKeepsHttp1) {
  TestServer s(options());
  ASSERT_TRUE(s.listening());
  const struct {
    std::string offer, chosen;
  } cases[] = {
      {"h2,http/1.1", "h2"}, {"http/1.1,h2", "h2"}, {"h2", "h2"}, {"http/1.1", "http/1.1"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("offer " + c.offer);
    auto conn = H2Client::Dial(s.port(), false, c.offer);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Alpn(), c.chosen);
  }
  // HTTP/1.1 over the same listener, chosen by ALPN, is served as before.
  auto h1 = testsupport::RawConn::Dial("127.0.0.1", s.port(), true, "http/1.1");
  ASSERT_TRUE(h1);
  ASSERT_TRUE(h1->Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = h1->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The server's settings: the HTTP/1.1 head limit as the header-list limit.
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/health"));
  EXPECT_EQ(c->AwaitOne(1).status, 200);
  EXPECT_EQ(c->ServerSettings().at(0x6), (1u << 20) + 4096);
}

TEST_F(Http2ServerTest, RouterAndRepliesAsOverHttp1) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  const struct {
    std::string method, path;
    int status;
    std::string header, value, body;
  } cases[] = {
      {"GET", "/health", 200, "content-type", "application/json", "{\"status\":\"ok\"}\n"},
      {"HEAD", "/health", 200, "content-length", "16", ""},
      {"POST", "/admin/x", 405, "allow", "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/nowhere", 404, "x-content-type-options", "nosniff", "404 page not found\n"},
      {"GET", "/a/../health?x=1", 301, "location", "/health?x=1",
       "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n"},
      {"OPTIONS", "*", 200, "content-length", "0", ""},
      {"GET", "/panic", 0, "", "", ""},
  };
  uint32_t id = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c->Request(id, k.method, k.path));
    H2Reply r = c->AwaitOne(id);
    id += 2;
    if (k.status == 0) {
      // A handler that throws: its stream is reset, the connection lives on.
      EXPECT_EQ(r.resetCode, std::optional<uint32_t>(h2::INTERNAL_ERROR));
      continue;
    }
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.Get(k.header), k.value);
    EXPECT_EQ(r.body, k.body);
    EXPECT_FALSE(r.Get("date").empty());
    EXPECT_TRUE(r.Get("connection").empty());
  }
  ASSERT_TRUE(c->Request(id, "GET", "/health"));
  EXPECT_EQ(c->AwaitOne(id).status, 200);
}

TEST_F(Http2ServerTest, RequestFieldsReachTheHandler) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "POST", "/echo?a=b",
                         {{"content-length", "3"}, {"x-forwarded-for", "203.0.113.7, 10.0.0.1"}}, "abc"));
  ASSERT_TRUE(c->Request(3, "POST", "/echo", {}, "undeclared"));
  ASSERT_TRUE(c->Request(5, "GET", "/echo"));
  auto replies = c->Await({1, 3, 5});
  const std::string& one = replies[1].body;
  EXPECT_NE(one.find("method=POST\npath=/echo\nquery=a=b\ncl=3\nremote=127.0.0.1:"), std::string::npos)
      << one;
  EXPECT_NE(one.find("tls=1\nhost=localhost\nxff=203.0.113.7, 10.0.0.1\nbody=abc"), std::string::npos) << one;
  EXPECT_NE(replies[3].body.find("cl=-1\n"), std::string::npos);
  EXPECT_NE(replies[3].body.find("body=undeclared"), std::string::npos);
  EXPECT_NE(replies[5].body.find("cl=0\n"), std::string::npos);
}

// A body far beyond the 64 KiB initial window arrives whole, on many streams at once, without a
// thread per stream; a limit stops the read and the rest is dropped without harm.
TEST_F(Http2ServerTest, BodiesFlowThroughTheWindows) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  std::string big = pattern(300 << 10);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t id = 1 + 2 * i;
    ids.push_back(id);
    ASSERT_TRUE(c->Request(id, "POST", "/async", {{"content-type", "text/xml"}}, big, true));
  }
  for (uint32_t id : ids) ASSERT_TRUE(c->SendFrame(h2::DATA, h2::END_STREAM, id, ""));
  auto replies = c->Await(ids, 20s);
  for (uint32_t id : ids) {
    EXPECT_EQ(replies[id].status, 202) << id;
    EXPECT_EQ(replies[id].body, bodyDigest(big)) << id;
  }
  // The limit plus one byte is read, the rest dropped; the connection stays usable.
  ASSERT_TRUE(c->Request(21, "POST", "/async?1025", {}, big));
  H2Reply r = c->AwaitOne(21);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, bodyDigest(big.substr(0, 1025)));
  ASSERT_TRUE(c->Request(23, "POST", "/async", {}, "tail"));
  EXPECT_EQ(c->AwaitOne(23).body, bodyDigest("tail"));
  // A body cut off by the client's reset fails the read; nothing is answered on that stream.
  ASSERT_TRUE(c->Request(25, "POST", "/async", {}, "part", true));
  ASSERT_TRUE(c->SendFrame(h2::RST_STREAM, 0, 25, std::string("\0\0\0\x08", 4)));
  ASSERT_TRUE(c->Request(27, "GET", "/health"));
  EXPECT_EQ(c->AwaitOne(27).status, 200);
  // Bodies answered early, whether read in part or not at all, give their window back: more of
  // them than the connection's window holds still go through.
  for (uint32_t id = 101; id < 101 + 2 * 30; id += 2) {
    ASSERT_TRUE(c->Request(id, "POST", id % 4 == 1 ? "/async?1" : "/nowhere", {}, big));
    EXPECT_EQ(c->AwaitOne(id).status, id % 4 == 1 ? 202 : 404) << id;
  }
}

// The hundred-and-first stream is refused on its own (this client never acknowledges the
// server's SETTINGS); the hundred go on and finish.
TEST_F(Http2ServerTest, StreamsBeyondTheLimitAreRefused) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  std::vector<uint32_t> held;
  for (uint32_t i = 0; i < 100; ++i) {
    held.push_back(1 + 2 * i);
    ASSERT_TRUE(c->Request(held.back(), "POST", "/async", {{"content-type", "text/xml"}}, "x", true));
  }
  ASSERT_TRUE(c->Request(201, "GET", "/health"));
  H2Reply refused = c->AwaitOne(201);
  EXPECT_EQ(refused.resetCode, std::optional<uint32_t>(h2::REFUSED_STREAM));
  for (uint32_t id : held) ASSERT_TRUE(c->SendFrame(h2::DATA, h2::END_STREAM, id, "y"));
  auto replies = c->Await(held, 20s);
  for (uint32_t id : held) EXPECT_EQ(replies[id].body, bodyDigest("xy")) << id;
  ASSERT_TRUE(c->Request(203, "GET", "/health"));
  EXPECT_EQ(c->AwaitOne(203).status, 200);
  EXPECT_FALSE(c->Goaway());
  // The limit is told in the server's first SETTINGS, so that clients keep to it.
  EXPECT_EQ(c->ServerSettings().at(0x3), 100u);
}

// A client that waits for 100 Continue is sent it when the handler starts reading, and only
// then sends the body; a request answered without a read gets its final status instead, at once.
TEST_F(Http2ServerTest, ExpectContinueWhenTheHandlerReads) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "POST", "/async", {{"expect", "100-Continue"}}, "", true));
  EXPECT_EQ(c->AwaitStatus(1), std::optional<int>(100));
  ASSERT_TRUE(c->SendFrame(h2::DATA, h2::END_STREAM, 1, "the body"));
  H2Reply r = c->AwaitOne(1);
  EXPECT_EQ(r.statuses, (std::vector<int>{100, 202}));
  EXPECT_EQ(r.body, bodyDigest("the body"));
  ASSERT_TRUE(c->Request(3, "POST", "/nowhere", {{"expect", "100-continue"}}, "", true));
  EXPECT_EQ(c->AwaitStatus(3), std::optional<int>(404));
  // Without the expectation a read sends nothing ahead of the reply.
  ASSERT_TRUE(c->Request(5, "POST", "/async", {}, "", true));
  ASSERT_TRUE(eventually([&] { return routes.asyncReads == 2; }));
  ASSERT_TRUE(c->SendFrame(h2::DATA, h2::END_STREAM, 5, "more"));
  EXPECT_EQ(c->AwaitOne(5).statuses, std::vector<int>{202});
}

// A header block made of one large table entry referenced over and over: served while the list
// stays within the HTTP/1.1 head limit, a compression error once it passes it.
TEST_F(Http2ServerTest, HeaderListLimitAndCompressionBombs) {
  TestServer s(options());
  auto block = [](int refs) {
    std::string b = kGetRoot;
    b += "\x40\x06x-bomb";  // literal with indexing, new name
    b += "\x7f\xa1\x1e";    // value length 4000
    b += std::string(4000, 'b');
    b += std::string(size_t(refs), '\xbe');  // the dynamic entry, again and again
    return b;
  };
  {
    auto c = H2Client::Dial(s.port());
    ASSERT_TRUE(c);
    // 200 x 4038 bytes: within 1 MiB + 4 KiB.
    ASSERT_TRUE(c->SendFrame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1, block(200)));
    EXPECT_EQ(c->AwaitOne(1).status, 404);
  }
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendFrame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1, block(300)));
  EXPECT_EQ(c->AwaitGoaway(), std::optional<uint32_t>(h2::COMPRESSION_ERROR));
  EXPECT_TRUE(c->AwaitClosed(3s));
  expectServes(s.port());
}

// Each kind of broken or hostile input gets the answer RFC 9113 gives it, and the server goes on
// serving other connections.
TEST_F(Http2ServerTest, BadInputIsAnsweredAndContained) {
  TestServer s(options());
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, std::string payload) {
    std::string f;
    size_t n = payload.size();
    f += char(n >> 16);
    f += char(n >> 8);
    f += char(n);
    f += char(type);
    f += char(flags);
    f += char(stream >> 24);
    f += char(stream >> 16);
    f += char(stream >> 8);
    f += char(stream);
    return f + payload;
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string openHeaders = frame(h2::HEADERS, 0, 1, kGetRoot);  // no END_HEADERS
  std::string resets;
  for (uint32_t id = 1; id < 2 * 1100; id += 2)
    resets += frame(h2::HEADERS, h2::END_HEADERS, id, kPostRoot) +
              frame(h2::RST_STREAM, 0, id, std::string(4, '\0'));
  const struct {
    std::string name;
    bool preface;
    std::string bytes;
    uint32_t code;
  } cases[] = {
      {"bad preface", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(64, '\0'), h2::PROTOCOL_ERROR},
      {"PING of 7 bytes", true, frame(h2::PING, 0, 0, std::string(7, '\0')), h2::FRAME_SIZE_ERROR},
      {"SETTINGS of 5 bytes", true, frame(h2::SETTINGS, 0, 0, std::string(5, '\0')), h2::FRAME_SIZE_ERROR},
      {"DATA on stream 0", true, frame(h2::DATA, 0, 0, "x"), h2::PROTOCOL_ERROR},
      {"HEADERS on an even stream", true, frame(h2::HEADERS, h2::END_HEADERS, 2, kGetRoot),
       h2::PROTOCOL_ERROR},
      {"frame over the maximum size", true, frame(h2::DATA, 0, 1, std::string(20000, 'x')),
       h2::FRAME_SIZE_ERROR},
      {"bad HPACK index", true, frame(h2::HEADERS, h2::END_HEADERS, 1, "\x82\x87\x84\xff\xff\x7f"),
       h2::COMPRESSION_ERROR},
      {"CONTINUATION flood", true, openHeaders + repeat(frame(h2::CONTINUATION, 0, 1, ""), 50),
       h2::ENHANCE_YOUR_CALM},
      {"RST_STREAM flood", true, resets, h2::ENHANCE_YOUR_CALM},
      {"empty DATA flood", true,
       frame(h2::HEADERS, h2::END_HEADERS, 1, kPostRoot) + repeat(frame(h2::DATA, 0, 1, ""), 200),
       h2::ENHANCE_YOUR_CALM},
      {"too many SETTINGS entries", true,
       frame(h2::SETTINGS, 0, 0, repeat(std::string("\0\x03\0\0\0\x64", 6), 40)), h2::ENHANCE_YOUR_CALM},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = H2Client::Dial(s.port(), k.preface);
    ASSERT_TRUE(c);
    c->Send(k.bytes);
    EXPECT_EQ(c->AwaitGoaway(), std::optional<uint32_t>(k.code));
    EXPECT_TRUE(c->AwaitClosed(3s));
  }
  expectServes(s.port());
  EXPECT_TRUE(eventually([&] { return s.srv().ConnectionCount() == 0; }));
}

// Floods of frames that each ask for an answer, from a client that reads none of the answers:
// nghttp2's bound on queued acknowledgements ends them, so memory stays bounded.
TEST_F(Http2ServerTest, UnreadAcknowledgementFloodsAreCalmedDown) {
  TestServer s(options());
  const struct {
    std::string name;
    uint8_t type;
    std::string payload;
    // The GOAWAY is stuck behind acknowledgements the client does not take: the pings of one
    // read stay within the bound, which is passed only once the socket is full of answers.
    // 16 KiB of empty SETTINGS frames pass it at once, and the GOAWAY goes out before anything
    // is stuck (the linger then drains what follows).
    bool stuck;
  } cases[] = {{"PING", h2::PING, std::string(8, 'p'), true}, {"SETTINGS", h2::SETTINGS, "", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = H2Client::Dial(s.port(), true, "h2", 4096);
    ASSERT_TRUE(c);
    std::string f;
    size_t n = k.payload.size();
    f += char(n >> 16);
    f += char(n >> 8);
    f += char(n);
    f += char(k.type);
    f += std::string(5, '\0');
    f += k.payload;
    std::string batch;
    for (int i = 0; i < 4096; ++i) batch += f;
    int sent = 0;
    while (sent < 400 && c->Send(batch)) ++sent;
    // A server stuck with its GOAWAY stops reading, rather than read and drop what follows
    // until its write times out: the sends time out long before 400 batches (27 MB) are in.
    if (k.stuck) {
      EXPECT_LT(sent, 400);
    }
    EXPECT_EQ(c->AwaitGoaway(30s), std::optional<uint32_t>(h2::ENHANCE_YOUR_CALM));
  }
  expectServes(s.port());
}

TEST_F(Http2ServerTest, ReadTimeoutPerStreamAndForIdleConnections) {
  TestServer s(options(300ms, 10s));
  using Clock = std::chrono::steady_clock;
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  // A body that does not come in time fails the read; the handler's reply still goes out, and
  // other streams of the connection are served meanwhile.
  ASSERT_TRUE(c->Request(1, "POST", "/async", {{"content-type", "text/xml"}}, "abc", true));
  auto start = Clock::now();
  for (uint32_t id = 3; id < 13; id += 2) {
    std::this_thread::sleep_for(40ms);
    ASSERT_TRUE(c->Request(id, "GET", "/health"));
    EXPECT_EQ(c->AwaitOne(id).status, 200);
  }
  H2Reply r = c->AwaitOne(1, 3s);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "failed to read body: i/o timeout\n");
  EXPECT_GE(Clock::now() - start, 250ms);
  // With no stream open, the connection is closed after the read time-out, with a GOAWAY.
  start = Clock::now();
  EXPECT_EQ(c->AwaitGoaway(3s), std::optional<uint32_t>(h2::NO_ERROR));
  EXPECT_TRUE(c->AwaitClosed(3s));
  EXPECT_GE(Clock::now() - start, 200ms);
  // A header block that never ends holds the connection, which is closed.
  auto stuck = H2Client::Dial(s.port());
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->SendFrame(h2::HEADERS, 0, 1, kGetRoot));
  EXPECT_TRUE(stuck->AwaitClosed(3s));
}

TEST_F(Http2ServerTest, WriteTimeoutPerReply) {
  TestServer s(options(10s, 300ms));
  // A handler slower than the write time-out: its stream is reset and its context ends, while
  // the connection serves on.
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/slow"));
  EXPECT_EQ(c->AwaitOne(1, 3s).resetCode, std::optional<uint32_t>(h2::INTERNAL_ERROR));
  ASSERT_TRUE(c->Request(3, "GET", "/health"));
  EXPECT_EQ(c->AwaitOne(3).status, 200);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(routes.mu);
    return !routes.ctxEnds.empty();
  }));
  {
    std::lock_guard lk(routes.mu);
    EXPECT_EQ(routes.ctxEnds[0], "context canceled");
  }
  // A client that stops granting window for a reply larger than it: closed at the time-out.
  auto stingy = H2Client::Dial(s.port());
  ASSERT_TRUE(stingy);
  ASSERT_TRUE(stingy->Request(1, "GET", "/big"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stingy->AwaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // One that grants it gets the reply whole.
  auto fair = H2Client::Dial(s.port());
  ASSERT_TRUE(fair);
  ASSERT_TRUE(fair->Request(1, "GET", "/big"));
  ASSERT_TRUE(fair->Grant(0, 1 << 20));
  ASSERT_TRUE(fair->Grant(1, 1 << 20));
  H2Reply big = fair->AwaitOne(1);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, pattern(200000));
}

// Shutdown sends GOAWAY, lets the streams in progress finish and counts their connection as
// busy until then; idle HTTP/2 connections go at once and never fail it.
TEST_F(Http2ServerTest, ShutdownDrainsStreamsInProgress) {
  TestServer s(options());
  auto idle = H2Client::Dial(s.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Request(1, "GET", "/health"));
  ASSERT_EQ(idle->AwaitOne(1).status, 200);
  auto busy = H2Client::Dial(s.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Request(1, "POST", "/async", {{"content-type", "text/xml"}}, "first", true));
  ASSERT_TRUE(busy->Request(3, "GET", "/health"));
  ASSERT_EQ(busy->AwaitOne(3).status, 200);  // the server has seen stream 1 by now

  std::promise<base::Status> shutdown;
  std::thread stopper([&] { shutdown.set_value(s.Stop(10s)); });
  EXPECT_EQ(idle->AwaitGoaway(3s), std::optional<uint32_t>(h2::NO_ERROR));
  EXPECT_TRUE(idle->AwaitClosed(3s));
  EXPECT_EQ(busy->AwaitGoaway(3s), std::optional<uint32_t>(h2::NO_ERROR));
  EXPECT_EQ(busy->Goaway()->second, 3u);  // streams up to 3 go on
  auto f = shutdown.get_future();
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "a stream is still in progress";
  ASSERT_TRUE(busy->SendFrame(h2::DATA, h2::END_STREAM, 1, " and last"));
  H2Reply r = busy->AwaitOne(1);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, bodyDigest("first and last"));
  EXPECT_TRUE(busy->AwaitClosed(3s));
  stopper.join();
  EXPECT_TRUE(f.get().has_value());
}

TEST_F(Http2ServerTest, ShutdownDeadlineGivesUpBusyStreams) {
  TestServer s(options());
  auto busy = H2Client::Dial(s.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Request(1, "GET", "/slow"));
  ASSERT_TRUE(busy->Request(3, "GET", "/health"));
  ASSERT_EQ(busy->AwaitOne(3).status, 200);
  auto st = s.Stop(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // The request saw its context end and finishes on its own.
  H2Reply r = busy->AwaitOne(1);
  EXPECT_EQ(r.body, "slow");
  std::lock_guard lk(routes.mu);
  ASSERT_EQ(routes.ctxEnds.size(), 1u);
  EXPECT_EQ(routes.ctxEnds[0], "context canceled");
}

// Destroys s on a thread of its own; false when that does not end within timeout (the server
// still waits for a connection), so that the test fails rather than hangs.
bool destroyedWithin(std::unique_ptr<TestServer> s, std::chrono::milliseconds timeout) {
  auto gone = std::make_shared<std::promise<void>>();
  auto f = gone->get_future();
  std::thread([gone, p = s.release()] {
    delete p;
    gone->set_value();
  }).detach();
  return f.wait_for(timeout) == std::future_status::ready;
}

// However a connection ends while a stream waits for its body, the read fails, the handler
// finishes and the connection is freed, whether the client then closes its end, as clients do
// after a GOAWAY, or holds it open.
TEST_F(Http2ServerTest, EveryWayOfEndingFreesTheConnection) {
  enum class Way { PeerCloses, PeerResets, ProtocolError, Flood, ReadTimeout, Shutdown };
  const struct {
    std::string name;
    Way way;
    std::optional<uint32_t> goaway;
  } cases[] = {
      {"peer closes", Way::PeerCloses, std::nullopt},
      {"peer resets", Way::PeerResets, std::nullopt},
      {"PING of 7 bytes", Way::ProtocolError, h2::FRAME_SIZE_ERROR},
      {"empty DATA flood", Way::Flood, h2::ENHANCE_YOUR_CALM},
      {"read time-out", Way::ReadTimeout, h2::NO_ERROR},
      {"shutdown", Way::Shutdown, h2::NO_ERROR},
  };
  for (const auto& k : cases) {
    for (bool holds : {false, true}) {
      if (holds && !k.goaway) continue;
      SCOPED_TRACE(k.name + (holds ? ", client holds its end open" : ", client closes after the GOAWAY"));
      int started = routes.asyncReads, done = routes.asyncDone;
      auto s = std::make_unique<TestServer>(options(k.way == Way::ReadTimeout ? 300ms : 10s));
      ASSERT_TRUE(s->listening());
      auto c = H2Client::Dial(s->port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Request(1, "POST", "/async", {{"content-type", "text/xml"}}, "part", true));
      ASSERT_TRUE(eventually([&] { return routes.asyncReads == started + 1; }));
      std::promise<base::Status> stopped;
      std::thread stopper;
      switch (k.way) {
        case Way::PeerCloses: c->Drop(false); break;
        case Way::PeerResets: c->Drop(true); break;
        case Way::ProtocolError: ASSERT_TRUE(c->SendFrame(h2::PING, 0, 0, std::string(7, '\0'))); break;
        case Way::Flood:
          for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->SendFrame(h2::DATA, 0, 1, ""));
          break;
        case Way::ReadTimeout: break;
        case Way::Shutdown:
          // The stream may finish until the deadline; then it is given up.
          stopper = std::thread([&] { stopped.set_value(s->Stop(300ms)); });
          break;
      }
      if (k.goaway) {
        EXPECT_EQ(c->AwaitGoaway(3s), k.goaway);
        if (!holds) c->Drop(false);
      }
      if (stopper.joinable()) {
        stopper.join();
        auto st = stopped.get_future().get();
        if (holds) {
          ASSERT_FALSE(st.has_value());
          EXPECT_EQ(st.error().Message(), "context deadline exceeded");
        } else {
          EXPECT_TRUE(st.has_value()) << st.error().Message();
        }
      } else {
        EXPECT_TRUE(eventually([&] { return s->srv().ConnectionCount() == 0; }));
      }
      // The server's end closes what is left, and waits for every connection to go.
      EXPECT_TRUE(destroyedWithin(std::move(s), 5s)) << "the server still holds the connection";
      EXPECT_TRUE(eventually([&] { return routes.asyncDone == done + 1; }));
    }
  }
}

TEST_F(Http2ServerTest, ClientResetEndsTheRequestContext) {
  TestServer s(options());
  auto c = H2Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/slow"));
  ASSERT_TRUE(c->Request(3, "GET", "/health"));
  ASSERT_EQ(c->AwaitOne(3).status, 200);
  ASSERT_TRUE(c->SendFrame(h2::RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(routes.mu);
    return !routes.ctxEnds.empty();
  }));
  std::lock_guard lk(routes.mu);
  ASSERT_EQ(routes.ctxEnds.size(), 1u);
  EXPECT_EQ(routes.ctxEnds[0], "context canceled");
}

// A connection waits for its client holding no read block (its read takes one from the thread
// once bytes are there and gives it back once the session has them), and once idle for the trim's
// time gives nghttp2's pages back. Afterwards it serves as before: bodies of many records,
// replies of many frames, fields that the client's encoder indexed before.
TEST_F(Http2ServerTest, IdleConnectionsHoldNoReadBlockAndServeAfterTheirTrim) {
  using net::detail::H2ReadBlocksHeld;
  using net::detail::H2Session;
  ::setenv("QUILLET_H2_TRIM_AFTER", "50ms", 1);
  TestServer s(options());
  ASSERT_TRUE(s.listening());
  constexpr size_t kConns = 20;
  const size_t trims = H2Session::TrimsDone();
  const Fields token = {{"x-token", "abc"}};
  std::vector<std::unique_ptr<H2Client>> conns;
  for (size_t i = 0; i < kConns; ++i) {
    auto c = H2Client::Dial(s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Request(1, "GET", "/echo", token));
    ASSERT_EQ(c->AwaitOne(1).status, 200);
    conns.push_back(std::move(c));
  }
  EXPECT_TRUE(eventually([] { return H2ReadBlocksHeld() == 0; })) << H2ReadBlocksHeld() << " held";
  EXPECT_TRUE(eventually([&] { return H2Session::TrimsDone() >= trims + kConns; }));
  const std::string big = pattern(200 << 10);
  for (auto& c : conns) {
    ASSERT_TRUE(c->Request(3, "POST", "/async", token, big));
    ASSERT_TRUE(c->Request(5, "GET", "/big", token));
    ASSERT_TRUE(c->Grant(0, 1 << 20));
    ASSERT_TRUE(c->Grant(5, 1 << 20));
    ASSERT_TRUE(c->Request(7, "GET", "/echo", token));
    auto replies = c->Await({3, 5, 7}, 20s);
    EXPECT_EQ(replies[3].status, 202);
    EXPECT_EQ(replies[3].body, bodyDigest(big));
    EXPECT_EQ(bodyDigest(replies[5].body), bodyDigest(pattern(200000)));
    EXPECT_NE(replies[7].body.find("\nhost=localhost\n"), std::string::npos) << replies[7].body;
  }
  EXPECT_TRUE(eventually([] { return H2ReadBlocksHeld() == 0; })) << H2ReadBlocksHeld() << " held";
  EXPECT_TRUE(eventually([&] { return H2Session::TrimsDone() >= trims + 2 * kConns; }));
  ::unsetenv("QUILLET_H2_TRIM_AFTER");
}

}  // namespace

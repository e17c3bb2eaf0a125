// Reply bodies streamed from a BodySource over real loopback connections: whole and in order
// over HTTP/1.1 and TLS, read and destroyed off the I/O threads, HEAD, a source that fails midway,
// a TLS listener that offers HTTP/1.1 alone, and HTTP/2, which hands the source back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http_server.h"
#include "net/router.h"
#include "net/server_runtime.h"
#include "support/h2_client.h"
#include "support/latch.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;

// Where the source was used: counts of reads and of reads on an I/O thread.
struct Seen {
  std::atomic<int> reads{0}, readsOnIo{0}, destroyedOnIo{0};
  testsupport::Count destroyed;
};

// size bytes of a pattern that shows its offset, failing at failAt when that is set.
class Pattern final : public net::BodySource {
 public:
  Pattern(uint64_t size, Seen& seen, uint64_t failAt = UINT64_MAX)
      : size_(size), failAt_(failAt), seen_(seen) {}
  ~Pattern() override {
    if (net::detail::IoPool::OnIoThread()) seen_.destroyedOnIo++;
    ++seen_.destroyed;  // last: a test that waits for it sees the rest
  }
  uint64_t Size() const override { return size_; }
  base::Result<std::string> Read(size_t max) override {
    seen_.reads++;
    if (net::detail::IoPool::OnIoThread()) seen_.readsOnIo++;
    if (off_ >= failAt_) return base::Fail("disk on fire");
    std::string out;
    while (out.size() < max && off_ < size_) out += char('a' + (off_++ % 26));
    return out;
  }
  static std::string Expected(uint64_t size) {
    std::string s;
    for (uint64_t i = 0; i < size; i++) s += char('a' + (i % 26));
    return s;
  }

 private:
  uint64_t size_, off_ = 0, failAt_;
  Seen& seen_;
};

// The source goes on the pool after the reply: wait for it, with a bound.
bool destroyedSoon(Seen& seen, int n) {
  return seen.destroyed.WaitFor(n, 5s) && seen.destroyed.load() == n;
}

constexpr uint64_t kSize = (3 << 20) + 12345;  // many pieces, the last one short

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = testsupport::MakeSelfSignedCert(dir.path());
    router.Handle("GET /big", [this](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Type", "application/octet-stream");
      if (auto back = w.SetBodySource(std::make_unique<Pattern>(kSize, seen))) {
        fallbacks++;
        w.Write("not streamed\n");
      }
    });
    router.Handle("GET /broken", [this](net::ResponseWriter& w, net::Request&) {
      (void)w.SetBodySource(std::make_unique<Pattern>(kSize, seen, 1 << 20));
    });
    router.Handle("GET /slow-to-make", [this](net::ResponseWriter& w, net::Request&) {
      std::this_thread::sleep_for(400ms);  // longer than the write time-out of the test
      (void)w.SetBodySource(std::make_unique<Pattern>(kSize, seen));
    });
    router.Handle("GET /small", [](net::ResponseWriter& w, net::Request&) { w.Write("small\n"); });
  }
  void serve(net::ServerOptions o) {
    o.addr = "127.0.0.1:0";
    o.handler = router.AsHandler();
    server = std::make_unique<testsupport::TestServer>(std::move(o));
    ASSERT_TRUE(server->listening());
  }
  net::ServerOptions tls(bool http2) {
    return net::ServerOptions{.tls = true, .certFile = cert.cert, .keyFile = cert.key, .http2 = http2};
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Stop());
    }
    // Every source was destroyed, none on an I/O thread, and none was read on one.
    EXPECT_EQ(seen.destroyedOnIo, 0);
    EXPECT_EQ(seen.readsOnIo, 0);
  }
  // A whole streamed reply, then another request on the same connection.
  void expectWholeAndKeptAlive(RawConn& c) {
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.ReadResponse(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Get("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(r->Get("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(r->body == Pattern::Expected(kSize)) << r->body.size();
    EXPECT_GT(seen.reads, 10);
    ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto next = c.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "small\n");
  }

  testsupport::TempDir dir;
  testsupport::CertFiles cert;
  net::Router router;
  Seen seen;
  std::atomic<int> fallbacks{0};
  std::unique_ptr<testsupport::TestServer> server;
};

TEST_F(Stream, ABodyFromASourceArrivesWholeOverPlainHTTP) {
  serve({});
  auto c = RawConn::Dial("127.0.0.1", server->port());
  ASSERT_TRUE(c);
  expectWholeAndKeptAlive(*c);
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(destroyedSoon(seen, 1));
}

// The write time-out counts from each write of a streamed reply, not from the request: a source
// that took long to make (a backup's copy) is still sent.
TEST_F(Stream, TheWriteTimeOutBoundsEachWriteOfAStreamedReply) {
  serve({.writeTimeout = 200ms});
  auto c = RawConn::Dial("127.0.0.1", server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /slow-to-make HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->ReadResponse(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kSize);
  EXPECT_TRUE(destroyedSoon(seen, 1));
}

TEST_F(Stream, HeadTellsTheLengthAndReadsNothing) {
  serve({});
  auto c = RawConn::Dial("127.0.0.1", server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c->ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(seen.reads, 0);
  ASSERT_TRUE(c->Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c->ReadResponse());
  EXPECT_TRUE(destroyedSoon(seen, 1));
}

TEST_F(Stream, ASourceThatFailsCutsTheReplyAndClosesTheConnection) {
  serve({});
  auto c = RawConn::Dial("127.0.0.1", server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /broken HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool timedOut = false;
  std::string got = c->ReadUntilClose(10s, &timedOut);
  EXPECT_FALSE(timedOut);
  auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
  EXPECT_EQ(got.size() - head - 4, size_t(1) << 20);  // what came before the failure, no more
  EXPECT_TRUE(destroyedSoon(seen, 1));
}

TEST_F(Stream, OverTLSWithHTTP1AloneOffered) {
  serve(tls(false));
  // A client that would take HTTP/2 is given HTTP/1.1; one that offers HTTP/2 alone gets no
  // protocol by ALPN, and HTTP/1.1 all the same.
  auto offer = testsupport::H2Client::Dial(server->port(), false, "h2,http/1.1");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Alpn(), "http/1.1");
  auto c = RawConn::Dial("127.0.0.1", server->port(), true, "h2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Alpn(), "");
  expectWholeAndKeptAlive(*c);
  EXPECT_EQ(fallbacks, 0);
}

TEST_F(Stream, HTTP2HandsTheSourceBack) {
  serve(tls(true));
  auto c = testsupport::H2Client::Dial(server->port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request(1, "GET", "/big"));
  auto r = c->AwaitOne(1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "not streamed\n");
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(seen.reads, 0);
}

}  // namespace

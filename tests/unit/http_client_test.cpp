// The libcurl client against a real recording HTTP target on 127.0.0.1.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/http_target.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpTarget;
using testsupport::RecordedRequest;
using testsupport::TargetReply;

// A port on 127.0.0.1 where nothing listens.
int deadPort() {
  return testsupport::FreePort();
}

net::ClientRequest post(std::string url, std::string body = "<x/>") {
  net::ClientRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(target.start()); }
  HttpTarget target;
};

TEST_F(HttpClientTest, PostSendsExactlyTheGivenHeadersAndBody) {
  target.setStatus(201);
  target.setBody("created");
  net::HttpClient client;
  // Large enough that libcurl would ask for 100-continue unless told not to.
  std::string body(200 * 1024, 'b');
  auto req = post(target.url("/in?x=1"), body);
  req.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"X-Forwarder-Error", "true"}};
  auto resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  EXPECT_EQ(resp->Header("content-length"), "7");
  EXPECT_FALSE(resp->bodyTruncated);
  EXPECT_FALSE(resp->bodyError);

  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  const RecordedRequest& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/in?x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(r.header("X-Forwarder-Error"), "true");
  EXPECT_EQ(r.header("User-Agent"), "quillet/1.0");
  EXPECT_FALSE(r.hasHeader("Expect"));
  EXPECT_FALSE(r.hasHeader("Accept"));
  EXPECT_FALSE(r.hasHeader("Accept-Encoding"));
  EXPECT_EQ(r.headerNames().size(), 5u) << "Host, User-Agent, Content-Length and the two given";
}

TEST_F(HttpClientTest, NoContentTypeUnlessGivenAndEmptyBodyDeclaresZero) {
  net::HttpClient client;
  auto resp = client.Do(base::Context(), post(target.url(), ""));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto r = target.requests().at(0);
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  for (int status : {204, 404, 500, 503}) {
    target.setStatus(status);
    target.setBody(status == 204 ? "" : "nope");
    net::HttpClient client;
    auto resp = client.Do(base::Context(), post(target.url()));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
  }
}

TEST_F(HttpClientTest, HeadRequestHasNoBody) {
  target.setStatus(503);
  net::HttpClient client;
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = target.url("/");
  auto resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 503);
  auto r = target.requests().at(0);
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_FALSE(r.hasHeader("Content-Length"));
}

TEST_F(HttpClientTest, BodyLimitStopsReading) {
  target.setBody(std::string(100000, 'z'));
  net::HttpClient client;
  for (size_t limit : {size_t(0), size_t(10), size_t(65536)}) {
    auto resp = client.Do(base::Context(), post(target.url()), limit);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), limit);
    EXPECT_TRUE(resp->bodyTruncated);
    EXPECT_FALSE(resp->bodyError);
  }
  auto whole = client.Do(base::Context(), post(target.url()), 100000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_FALSE(whole->bodyTruncated);
}

TEST_F(HttpClientTest, BodyCutOffAfterTheHeadersIsABodyError) {
  target.setHandler([](const RecordedRequest&) {
    TargetReply reply;
    reply.status = 502;
    reply.body = std::string(1000, 'e');
    reply.cutBodyAfter = 10;
    return reply;
  });
  net::HttpClient client;
  auto resp = client.Do(base::Context(), post(target.url()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 502);
  ASSERT_TRUE(resp->bodyError);
  EXPECT_FALSE(resp->bodyError->Message().empty());
}

TEST(HttpClient, UnparsableURLIsABuildErrorAndSendsNothing) {
  net::HttpClient client;
  for (std::string url : {"", "://no-scheme", "http://[::1", "http://exa mple.com/", "not a url"}) {
    EXPECT_FALSE(net::CheckURL(url)) << url;
    auto resp = client.Do(base::Context(), post(url));
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(net::IsRequestBuildError(resp.error())) << url;
    EXPECT_EQ(resp.error().Message().rfind("parse \"" + url + "\": ", 0), 0u) << resp.error().Message();
  }
  EXPECT_TRUE(net::CheckURL("http://127.0.0.1:1/webhook"));
}

TEST(HttpClient, HeaderInjectionIsRefused) {
  net::HttpClient client;
  auto req = post("http://127.0.0.1:1/");
  req.headers = {{"SOAPAction", "a\r\nX-Evil: 1"}};
  auto resp = client.Do(base::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(net::IsRequestBuildError(resp.error()));
}

TEST(HttpClient, TransportFailuresAreErrorsNotBuildErrors) {
  net::HttpClient client;
  struct Case {
    std::string url;
    std::string want;  // part of the error text
  };
  Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(deadPort()) + "/", "127.0.0.1"},
      {"ftp://127.0.0.1/x", "ftp"},
      {"http://user:hunter2@127.0.0.1:" + std::to_string(deadPort()) + "/", "user:xxxxx@"},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(base::Context(), post(c.url));
    ASSERT_FALSE(resp) << c.url;
    EXPECT_FALSE(net::IsRequestBuildError(resp.error())) << c.url;
    EXPECT_NE(resp.error().Message().find(c.want), std::string::npos) << resp.error().Message();
    EXPECT_EQ(resp.error().Message().find("hunter2"), std::string::npos) << resp.error().Message();
  }
}

TEST_F(HttpClientTest, TotalTimeoutEndsAnExchangeWithoutAnswer) {
  target.setNoAnswer(true);
  net::ClientOptions o;
  o.totalTimeout = 300ms;
  net::HttpClient client(o);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(base::Context(), post(target.url()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST_F(HttpClientTest, ResponseHeaderTimeout) {
  target.setNoAnswer(true);
  net::ClientOptions o;
  o.responseHeaderTimeout = 300ms;
  net::HttpClient client(o);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(base::Context(), post(target.url(), std::string(300000, 'q')));
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].body.size(), 300000u);
}

TEST_F(HttpClientTest, ResponseHeaderTimeoutAppliesAfterARedirectToo) {
  target.setHandler([this](const RecordedRequest& r) {
    TargetReply reply;
    if (r.target == "/first") {
      reply.status = 302;
      reply.headers = {{"Location", target.url("/silent")}};
    } else {
      reply.noAnswer = true;
    }
    return reply;
  });
  net::ClientOptions o;
  o.responseHeaderTimeout = 300ms;
  net::HttpClient client(o);
  auto resp = client.Do(base::Context(), post(target.url("/first")));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos)
      << resp.error().Message();
  // The target may record the second request only after the client gave up on it.
  EXPECT_TRUE(target.waitForRequests(2, 5s));
  EXPECT_EQ(target.requests().size(), 2u);
}

TEST_F(HttpClientTest, ContextEndsTheExchangeAtOnce) {
  target.setNoAnswer(true);
  net::HttpClient client;

  auto ctx = base::Context::WithCancel(base::Context());
  std::thread canceller([&] {
    target.waitForRequests(1, 5s);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(ctx, post(target.url()));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsCanceled()) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("context canceled"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "must not wait for a progress tick";

  auto deadline = base::Context::WithTimeout(base::Context(), 200ms);
  resp = client.Do(deadline, post(target.url()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsDeadlineExceeded()) << resp.error().Message();

  auto done = base::Context::WithCancel(base::Context());
  done.Cancel();
  size_t before = target.requests().size();
  resp = client.Do(done, post(target.url()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsCanceled());
  EXPECT_EQ(target.requests().size(), before) << "an ended context sends nothing";
}

TEST_F(HttpClientTest, KeepAliveReusesTheConnection) {
  net::HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do(base::Context(), post(target.url())));
  EXPECT_EQ(target.connections(), 1);
}

TEST_F(HttpClientTest, IdleConnectionsAreClosedAfterTheIdleLimit) {
  net::HttpClient client(net::ClientOptions{.idleConnTimeout = 50ms});
  ASSERT_TRUE(client.Do(base::Context(), post(target.url())));
  client.CloseIdleConnections();  // not idle long enough yet: kept
  ASSERT_TRUE(client.Do(base::Context(), post(target.url())));
  EXPECT_EQ(target.connections(), 1);
  std::this_thread::sleep_for(80ms);
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(base::Context(), post(target.url())));
  EXPECT_EQ(target.connections(), 2);
}

TEST_F(HttpClientTest, ConcurrentExchanges) {
  target.setDelay(50ms);
  net::HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto resp = client.Do(base::Context(), post(target.url("/" + std::to_string(i)), std::to_string(i)));
      if (resp && resp->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(target.requests().size(), 8u);
}

TEST_F(HttpClientTest, Redirects) {
  // /r/<n> redirects n more times with the status given in the query, then /end answers.
  target.setHandler([this](const RecordedRequest& r) {
    TargetReply reply;
    if (r.target.rfind("/r/", 0) == 0) {
      int n = std::atoi(r.target.c_str() + 3);
      std::string status = r.target.substr(r.target.find('?') + 1);
      reply.status = std::atoi(status.c_str());
      std::string next = n > 1 ? "/r/" + std::to_string(n - 1) + "?" + status : "/end";
      reply.headers = {{"Location", target.url(next)}};
    } else {
      reply.status = 299;
      reply.body = "end";
    }
    return reply;
  });
  net::HttpClient client;

  struct Case {
    int status;
    std::string wantMethod;
    bool wantBody;
  };
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    target.clear();
    auto resp = client.Do(base::Context(), post(target.url("/r/1?" + std::to_string(c.status)), "payload"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 299);
    EXPECT_EQ(resp->body, "end");
    auto got = target.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.wantMethod) << c.status;
    EXPECT_EQ(got[1].body, c.wantBody ? "payload" : "") << c.status;
  }

  target.clear();
  auto nine = client.Do(base::Context(), post(target.url("/r/9?302")));
  ASSERT_TRUE(nine) << nine.error().Message();
  EXPECT_EQ(nine->status, 299);
  EXPECT_EQ(target.requests().size(), 10u);

  target.clear();
  auto ten = client.Do(base::Context(), post(target.url("/r/10?302")));
  ASSERT_FALSE(ten);
  EXPECT_EQ(target.requests().size(), 10u);

  net::ClientOptions noFollow;
  noFollow.followRedirects = false;
  net::HttpClient plain(noFollow);
  auto first = plain.Do(base::Context(), post(target.url("/r/3?302")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
}

TEST(HttpClientTLS, VerificationAgainstATestCertificate) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  ASSERT_FALSE(cert.cert.empty());
  HttpTarget target(cert.cert, cert.key);
  ASSERT_TRUE(target.start());

  net::HttpClient strict;  // the system's trust anchors do not know the test certificate
  auto resp = strict.Do(base::Context(), post(target.url()));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("certificate"), std::string::npos) << resp.error().Message();

  net::ClientOptions trusting;
  trusting.caFile = cert.cert;
  resp = net::HttpClient(trusting).Do(base::Context(), post(target.url()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  net::ClientOptions skip;
  skip.verifyTLS = false;
  resp = net::HttpClient(skip).Do(base::Context(), post(target.url()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(target.requests().size(), 2u);
}

// Sets environment variables for one scope and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) v ? (void)::setenv(k, v->c_str(), 1) : (void)::unsetenv(k);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, ProxyEnvironment) {
  const std::string proxy = "127.0.0.1:" + std::to_string(target.port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  // Through the proxy the target sees the absolute URL; the host name never gets resolved.
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    target.clear();
    EnvGuard env({{var, proxy}});
    net::HttpClient client;
    auto resp = client.Do(base::Context(), post("http://webhook-target.invalid/in"));
    ASSERT_TRUE(resp) << var << ": " << resp.error().Message();
    ASSERT_EQ(target.requests().size(), 1u) << var;
    EXPECT_EQ(target.requests()[0].target, "http://webhook-target.invalid/in") << var;
  }
  {
    // NO_PROXY exempts the host; a dead proxy would otherwise fail the exchange.
    EnvGuard env({{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}});
    EXPECT_TRUE(net::HttpClient().Do(base::Context(), post(target.url())));
  }
  {
    EnvGuard env({{"http_proxy", dead}});
    EXPECT_FALSE(net::HttpClient().Do(base::Context(), post(target.url()))) << "the proxy is used";
    net::ClientOptions noProxy;
    noProxy.useProxyEnv = false;
    auto resp = net::HttpClient(noProxy).Do(base::Context(), post(target.url("/direct")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(target.requests().back().target, "/direct");
  }
  {
    // An https proxy setting does not apply to http URLs.
    EnvGuard env({{"HTTPS_PROXY", dead}});
    EXPECT_TRUE(net::HttpClient().Do(base::Context(), post(target.url())));
  }
}

}  // namespace

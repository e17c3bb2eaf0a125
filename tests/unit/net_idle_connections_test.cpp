// Ten thousand idle keep-alive connections on one server: it keeps answering, with a handful of
// threads. The clients live in a child process so that each side has its own descriptor table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "net/http_server.h"
#include "net/router.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kConns = 10000;

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Child side, async-signal-safe calls only: opens kConns connections, sends one request on each
// and reads its reply, reports on `report` and then holds them until `hold` closes.
[[noreturn]] void holdConnections(uint16_t port, int report, int hold, int* fds) {
  static const char kReq[] = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[512];
  for (int i = 0; i < kConns; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = fds[i] >= 0 && ::connect(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(fds[i], kReq, sizeof kReq - 1, MSG_NOSIGNAL) == ssize_t(sizeof kReq - 1);
    // The reply ends with the JSON body's closing brace and line feed.
    size_t got = 0;
    while (ok) {
      ssize_t n = ::recv(fds[i], buf + got, sizeof buf - got, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      got += size_t(n);
      if (got >= 2 && buf[got - 2] == '}' && buf[got - 1] == '\n') break;
      if (got == sizeof buf) ok = false;
    }
    if (!ok) {
      char f = 'f';
      (void)!::write(report, &f, 1);
      ::_exit(1);
    }
  }
  char r = 'r';
  (void)!::write(report, &r, 1);
  char c;
  (void)!::read(hold, &c, 1);
  ::_exit(0);
}

TEST(IdleConnections, TenThousandKeptAliveWithoutAThreadEach) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kConns + 500)
    GTEST_SKIP() << "descriptor hard limit " << lim.rlim_max << " is too low";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  net::Router router;
  router.Handle(
      "GET /health",
      [](net::ResponseWriter& w, net::Request&) { net::WriteJSON(w, 200, "{\"status\":\"ok\"}"); },
      net::Inline);
  net::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.readTimeout = 120s;
  o.writeTimeout = 30s;
  o.handler = router.AsHandler();
  testsupport::TestServer server(o);
  ASSERT_TRUE(server.listening());
  net::HttpServer& srv = server.srv();

  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<int> fds(kConns, -1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    holdConnections(srv.Port(), report[1], hold[0], fds.data());
  }
  ::close(report[1]);
  ::close(hold[0]);

  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1) << "clients did not report";
  char status = 0;
  ASSERT_EQ(::read(report[0], &status, 1), 1);
  ASSERT_EQ(status, 'r') << "a client connection failed";

  EXPECT_GE(srv.ConnectionCount(), size_t(kConns));
  EXPECT_LT(threadCount(), 64);
  auto r = testsupport::DoRequest("127.0.0.1", srv.Port(), "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Shutdown closes them all promptly.
  auto t0 = std::chrono::steady_clock::now();
  auto st = server.Stop(30s);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(server.result().has_value());

  ::close(hold[1]);
  int ws = 0;
  ::waitpid(child, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  ::close(report[0]);
}

}  // namespace

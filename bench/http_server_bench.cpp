// A bare HttpServer with the inline GET /health route of the webhook listener, for load tests
// of the HTTP layer alone (bench/health_bench.sh starts it when no relay binary is built).
//
//   http_server_bench ADDR [CERT KEY]
//
// Prints "listening on PORT" once bound, serves until SIGINT or SIGTERM, then shuts down.
// With BENCH_POOL=1 in the environment the route runs on the blocking pool instead of inline,
// to measure the hop that every store-bound handler takes. POST /webhook reads the body on the
// pool and answers 202 "Accepted", as the intake does minus the store.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "net/http_server.h"
#include "net/router.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s ADDR [CERT KEY]\n", argv[0]);
    return 2;
  }
  // Signals are taken by sigwait below, on this thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  net::Router router;
  auto health = [](net::ResponseWriter& w, net::Request&) { net::WriteJSON(w, 200, "{\"status\":\"ok\"}"); };
  const char* pool = std::getenv("BENCH_POOL");
  if (pool && std::string_view(pool) == "1") {
    router.Handle("GET /health", health);
  } else {
    router.Handle("GET /health", health, net::Inline);
  }
  router.Handle("POST /webhook", [](net::ResponseWriter& w, net::Request& r) {
    auto body = r.body->ReadAll((1 << 20) + 1);
    if (!body) {
      net::Error(w, "failed to read body", 400);
      return;
    }
    w.WriteHeader(202);
    w.Write("Accepted");
  });
  net::ServerOptions o;
  o.addr = argv[1];
  o.readTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(30);
  if (argc == 4) {
    o.tls = true;
    o.certFile = argv[2];
    o.keyFile = argv[3];
  }
  o.handler = router.AsHandler();
  net::HttpServer srv(o);
  base::Status served;
  std::thread serving([&] { served = srv.ListenAndServe(); });
  if (srv.WaitListening(std::chrono::seconds(5))) {
    std::printf("listening on %u\n", unsigned(srv.Port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
  }
  auto st = srv.Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)));
  serving.join();
  if (!served) {
    std::fprintf(stderr, "serve: %s\n", served.error().Message().c_str());
    return 1;
  }
  return st ? 0 : 1;
}

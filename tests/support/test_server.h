// An HttpServer serving on a thread of its own for the life of the object, for tests that talk
// to a real server over loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/error.h"
#include "net/http_server.h"

namespace testsupport {

class TestServer {
 public:
  // Starts ListenAndServe and waits up to 5 s for the server to listen (see listening()).
  explicit TestServer(net::ServerOptions o);
  // Stop with the default grace.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Shuts the server down, giving busy connections grace, and waits for ListenAndServe to
  // return; what Shutdown returned (success after the first call).
  base::Status Stop(std::chrono::nanoseconds grace = std::chrono::seconds(5));
  bool listening() const { return listening_; }
  uint16_t port() { return srv_.Port(); }
  net::HttpServer& srv() { return srv_; }
  // What ListenAndServe returned, once Stop has returned.
  const base::Status& result() const { return result_; }

 private:
  net::HttpServer srv_;
  std::thread thread_;
  base::Status result_;
  bool listening_ = false;
  bool stopped_ = false;
};

}  // namespace testsupport

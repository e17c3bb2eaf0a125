// TestServer: ListenAndServe on a thread of its own, Shutdown and join at the end.
#include "support/test_server.h"

#include "base/context.h"

namespace testsupport {

TestServer::TestServer(net::ServerOptions o) : srv_(std::move(o)) {
  thread_ = std::thread([this] { result_ = srv_.ListenAndServe(); });
  listening_ = srv_.WaitListening(std::chrono::seconds(5));
}

TestServer::~TestServer() {
  Stop();
}

base::Status TestServer::Stop(std::chrono::nanoseconds grace) {
  if (stopped_) return base::Ok();
  stopped_ = true;
  auto st = srv_.Shutdown(base::Context::WithTimeout(base::Context::Background(), grace));
  thread_.join();
  return st;
}

}  // namespace testsupport

// A real HTTP/1.1 server on 127.0.0.1 for tests: records every request it receives and answers
// with a configurable status, body, delay, or not at all; optionally over TLS.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // request-target as sent (absolute form when it came through as a proxy)
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
  std::string body;                                          // after transfer decoding
  bool chunked = false;
  int connection = 0;  // 1-based number of the connection it arrived on

  // First value of the field, "" when absent; names compare without regard to case.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Header names in arrival order, as sent.
  std::vector<std::string> headerNames() const;
};

struct TargetReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool noAnswer = false;               // hold the connection open, never answer
  bool close = false;                  // close the connection after answering
  int cutBodyAfter = -1;               // >= 0: declare the whole body, send this many bytes, hang up
};

class HttpTarget {
 public:
  HttpTarget();
  // A TLS target serving the given certificate and key.
  HttpTarget(std::string certFile, std::string keyFile);
  ~HttpTarget();
  HttpTarget(const HttpTarget&) = delete;
  HttpTarget& operator=(const HttpTarget&) = delete;

  // Listens on 127.0.0.1 with a port of the system's choice; false when that fails.
  bool start();
  // Closes the listener and every connection (also those held without answer) and joins all threads.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS target).
  std::string url(std::string_view path = "/") const;

  // The default reply; a handler, when set, decides instead.
  void setStatus(int status);
  void setBody(std::string body);
  void setDelay(std::chrono::milliseconds delay);
  void setNoAnswer(bool noAnswer);
  void setHandler(std::function<TargetReply(const RecordedRequest&)> handler);

  // Every request received in full so far, in order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int connections() const;
  void clear();

 private:
  class Conn;
  void acceptLoop();
  void serve(int fd, int connNo);
  TargetReply replyFor(const RecordedRequest& req);
  // Sleeps for d unless the target stops first; false when stopping.
  bool pause(std::chrono::milliseconds d);

  std::string certFile_, keyFile_;
  SSL_CTX* sslCtx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  TargetReply reply_;
  std::function<TargetReply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  int connCount_ = 0;
  std::set<int> openFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace testsupport

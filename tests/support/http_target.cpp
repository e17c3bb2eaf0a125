// The recording HTTP/1.1 test target: blocking sockets, one thread per connection, keep-alive,
// Content-Length and chunked request bodies, optional TLS through OpenSSL.
#include "support/http_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace testsupport {

namespace {

// Accepts loopback connections on one thread and gives each accepted one a serve thread, which
// parses a request, stores it in requests_, wakes waiters and writes the reply picked by replyFor,
// then loops for the next request. The test's own thread meets these threads in the state under
// mu_, where it sets the default reply or a handler and reads what was recorded. cv_ signals both
// a new request and the stop. Call start before using port or url; stop ends the target for good,
// because stopping_ is never set back.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// One connection's byte stream, plain or TLS, with a read buffer for line parsing.
class HttpTarget::Conn {
 public:
  // Takes ownership of ssl (null for plain TCP) but not of fd, which serve closes itself after
  // this object is gone.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }

  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Reads up to and including "\r\n"; false at end of stream.
  bool readLine(std::string& line) {
    for (;;) {
      size_t pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      // Gives up once more than 1 MiB (1 << 20 bytes) is buffered without a line end, so an
      // endless line cannot grow the buffer for ever.
      if (buf_.size() > (1 << 20) || !fill()) return false;
    }
  }

  bool readExact(size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    // Appends rather than replaces, so the chunks of one body gather in the same string. Bytes
    // beyond n stay in buf_ for the next line or the next request on the connection.
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        int r = SSL_write(ssl_, data.data(), int(data.size()));
        // SSL_write reports failure as zero or less; folding both into -1 lets the one check below
        // serve TLS and plain sockets alike.
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n;
    if (ssl_) {
      int r = SSL_read(ssl_, tmp, sizeof tmp);
      n = r > 0 ? r : -1;
    } else {
      do n = ::recv(fd_, tmp, sizeof tmp, 0);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
};

HttpTarget::HttpTarget() = default;

HttpTarget::HttpTarget(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

HttpTarget::~HttpTarget() {
  // The connection threads use sslCtx_, so they must be joined before it is freed.
  stop();
  if (sslCtx_) SSL_CTX_free(sslCtx_);
}

bool HttpTarget::start() {
  // A client that hangs up mid-answer must not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  if (!certFile_.empty()) {
    sslCtx_ = SSL_CTX_new(TLS_server_method());
    if (!sslCtx_ || SSL_CTX_use_certificate_chain_file(sslCtx_, certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sslCtx_, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    // Marks the descriptor as gone so that a later stop() neither shuts down nor closes that
    // number again.
    listenFd_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HttpTarget::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // Shutting the listener down wakes the blocked accept4 with an error, which ends acceptLoop. The
  // descriptor is closed only after the join, so the loop can't call accept4 on a number that has
  // been reused.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> threads;
  {
    // Taking mu_ after stopping_ was set closes a gap: a thread in pause has either seen the flag
    // or is already waiting when notify_all comes. The accept thread is joined by now, so no
    // connection can be added after the swap.
    std::lock_guard lk(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  cv_.notify_all();
  // Joined without mu_ held, since each serve thread needs that lock to remove its descriptor
  // before it can finish.
  for (auto& t : threads) t.join();
}

std::string HttpTarget::url(std::string_view path) const {
  // The scheme depends on sslCtx_, which start() creates, so a TLS target asked before start()
  // would still say http, with port 0.
  return std::string(sslCtx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void HttpTarget::setStatus(int status) {
  std::lock_guard lk(mu_);
  reply_.status = status;
}
void HttpTarget::setBody(std::string body) {
  std::lock_guard lk(mu_);
  reply_.body = std::move(body);
}
void HttpTarget::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  reply_.delay = delay;
}
void HttpTarget::setNoAnswer(bool noAnswer) {
  std::lock_guard lk(mu_);
  reply_.noAnswer = noAnswer;
}
void HttpTarget::setHandler(std::function<TargetReply(const RecordedRequest&)> handler) {
  // An empty function brings the default reply back, because replyFor tests handler_ before using
  // it. A request whose reply was already picked is not affected.
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpTarget::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool HttpTarget::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts what is in requests_ now, so after clear() the count starts again from zero.
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

int HttpTarget::connections() const {
  std::lock_guard lk(mu_);
  return connCount_;
}

void HttpTarget::clear() {
  std::lock_guard lk(mu_);
  // Leaves connCount_ alone: connection numbers go on rising across a clear().
  requests_.clear();
}

void HttpTarget::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted is no reason to stop
      // listening; other errors end the loop, among them the one caused by stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int connNo = ++connCount_;
    openFds_.insert(fd);
    connThreads_.emplace_back([this, fd, connNo] { serve(fd, connNo); });
  }
}

TargetReply HttpTarget::replyFor(const RecordedRequest& req) {
  std::function<TargetReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lk(mu_);
    if (!handler_) return reply_;
    // The handler is copied and then run without mu_, so it may call requests() or the setters
    // without deadlock. It can run on several connection threads at once and must guard its own
    // state.
    handler = handler_;
  }
  return handler(req);
}

bool HttpTarget::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // A negative d means wait for the stop, with 24 hours as the bound. wait_for returns the
  // predicate's value, so the negation gives true when the time ran out and false when stopping.
  if (d.count() < 0) return !cv_.wait_for(lk, std::chrono::hours(24), [&] { return stopping_.load(); });
  return !cv_.wait_for(lk, d, [&] { return stopping_.load(); });
}

void HttpTarget::serve(int fd, int connNo) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (sslCtx_) {
    ssl = SSL_new(sslCtx_);
    SSL_set_fd(ssl, fd);
  }
  {
    Conn conn(fd, ssl);
    bool ok = conn.handshake();
    while (ok && !stopping_) {
      RecordedRequest req;
      req.connection = connNo;
      std::string line;
      if (!conn.readLine(line)) break;
      // Skips empty lines ahead of a request line.
      if (line.empty()) continue;
      {
        // Splits at the first and last space, so a target with spaces inside is kept whole. "GET
        // /x HTTP/1.1" has a = 3 and b = 6, which gives the target "/x"; with fewer than two
        // spaces the connection is dropped.
        size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || b == a) break;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.version = line.substr(b + 1);
      }
      bool headersOk = true;
      for (;;) {
        if (!conn.readLine(line)) {
          headersOk = false;
          break;
        }
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
      }
      if (!headersOk) break;
      // A client that sent this field may hold its body back until it sees the interim answer, so
      // it must go out before the body is read.
      if (iequals(req.header("Expect"), "100-continue") && !conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
        break;
      if (iequals(req.header("Transfer-Encoding"), "chunked")) {
        req.chunked = true;
        bool bodyOk = false;
        while (conn.readLine(line)) {
          // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
          // gives 26 and the chunk extension is ignored.
          size_t size = std::strtoul(line.c_str(), nullptr, 16);
          if (size == 0) {
            // Trailer fields are read up to the empty line and dropped, which leaves the buffer at
            // the start of the next request.
            while (conn.readLine(line) && !line.empty()) {
            }
            bodyOk = true;
            break;
          }
          // The extra readLine eats the line end that follows the chunk's data.
          if (!conn.readExact(size, req.body) || !conn.readLine(line)) break;
        }
        if (!bodyOk) break;
      } else if (req.hasHeader("Content-Length")) {
        size_t n = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
        if (!conn.readExact(n, req.body)) break;
      }
      {
        // Recorded only when the body is complete, and before the reply is picked, so a test can
        // wait for a request that is delayed or never answered.
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();

      TargetReply reply = replyFor(req);
      if (reply.noAnswer) {
        pause(std::chrono::milliseconds(-1));
        break;
      }
      if (reply.delay.count() > 0 && !pause(reply.delay)) break;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      // These statuses carry neither Content-Length nor body. A HEAD reply differs: it keeps the
      // Content-Length of the body it leaves out.
      bool bodyless =
          reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (!bodyless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      bool closeAfter = reply.close || iequals(req.header("Connection"), "close");
      if (closeAfter) out += "Connection: close\r\n";
      out += "\r\n";
      // With a 10-byte body and cutBodyAfter 4, the header declares 10, 4 bytes are sent and the
      // connection ends. A value of 10 or more cuts nothing and leaves the connection usable.
      bool cut = reply.cutBodyAfter >= 0 && size_t(reply.cutBodyAfter) < reply.body.size();
      if (!bodyless && req.method != "HEAD")
        out += cut ? reply.body.substr(0, size_t(reply.cutBodyAfter)) : reply.body;
      if (!conn.writeAll(out) || closeAfter || cut) break;
    }
    // Sends the TLS close alert, and only after a handshake that succeeded.
    if (ssl && ok) SSL_shutdown(ssl);
  }
  {
    std::lock_guard lk(mu_);
    // Removed before the close, so stop() can't shut down an unrelated descriptor that was given
    // the same number.
    openFds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace testsupport

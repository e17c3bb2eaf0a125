// Raw HTTP/1.1 test client over blocking sockets and OpenSSL.
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Opens one connection, sends the caller's bytes unchanged and parses replies out of a buffer.
// Received data passes through fill, which appends to buf_, and the readers take from its front,
// so bytes beyond one reply wait there for the next call. Each reader turns its timeout into one
// deadline shared by its fill calls. eof_ tells an ended connection from a mere time-out, which
// ReadUntilClose and WaitClosed rely on. DoRequest wraps dial, send and read for a single
// exchange.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative time-out as "wait for ever".
  return left < 0 ? 0 : int(left);
}

}  // namespace

std::string RawResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool RawResponse::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

std::unique_ptr<RawConn> RawConn::Dial(const std::string& host, uint16_t port, bool tls,
                                       const std::string& alpn) {
  std::unique_ptr<RawConn> c(new RawConn());
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Tries host as an IPv4 literal, then as IPv6. Names are not resolved, so "localhost" gives
  // null.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return nullptr;
  }
  c->fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!tls) return c;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  // The server name sent is "localhost" whatever host was dialled.
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (!alpn.empty()) {
    // ALPN wants each name prefixed by its length in one byte: "h2" becomes the three bytes 2,
    // 'h', '2'. Only one protocol can be offered this way.
    std::string wire(1, char(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  }
  SSL_set_fd(ssl, c->fd_);
  // Bounds each blocking read of the handshake to 5 seconds, so a silent server makes Dial fail
  // instead of hanging.
  timeval tv{5, 0};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_connect(ssl) != 1) return nullptr;
  return c;
}

RawConn::~RawConn() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the number again and makes later fill calls fail. The TLS
  // objects stay until destruction.
  fd_ = -1;
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_) {
      n = SSL_write(static_cast<SSL*>(ssl_), data.data(), int(data.size()));
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool RawConn::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // OpenSSL may already hold decrypted bytes that poll can't see on the socket, so polling is
  // skipped when some are pending.
  if (!ssl || SSL_pending(ssl) == 0) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns without setting eof_, so the connection can still be read later.
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
  }
  char tmp[16384];
  ssize_t n;
  if (ssl) {
    // At least 1 ms, because a zero SO_RCVTIMEO means no limit. 1500 ms becomes 1 s and 500000 µs.
    int ms = std::max(remainingMs(deadline), 1);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    n = SSL_read(ssl, tmp, sizeof tmp);
  } else {
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  }
  if (n <= 0) {
    // A reset counts as the end just like an orderly close, and further calls then fail at once.
    eof_ = true;
    return false;
  }
  buf_.append(tmp, size_t(n));
  return true;
}

std::optional<RawResponse> RawConn::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string headText = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawResponse r;
  size_t lineEnd = headText.find("\r\n");
  std::string statusLine = headText.substr(0, lineEnd);
  // Twelve characters is the length of "HTTP/1.1 200". The fixed offsets below rest on that
  // layout: in "HTTP/1.1 404 Not Found" the code starts at 9 and the reason at 13.
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  r.status = std::atoi(statusLine.c_str() + 9);
  r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    // The last header line has no line end of its own, since the cut at the blank line removed it.
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // The caller must say when the request was HEAD: such a reply may declare a Content-Length that
  // never follows, and waiting for it would use up the timeout. A 1xx reply is returned by itself,
  // so the final one takes another call.
  bool noBody = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (noBody) return r;
  if (r.Has("Content-Length")) {
    size_t n = std::stoul(r.Get("Content-Length"));
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // Without Content-Length the body is whatever arrives until the close or the deadline. Chunked
  // bodies are not decoded; the chunk sizes stay in the text.
  while (fill(deadline)) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::string RawConn::ReadUntilClose(std::chrono::milliseconds timeout, bool* timedOut) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  // The loop ends on a close or at the deadline, and eof_ tells which.
  if (timedOut) *timedOut = !eof_;
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t before = buf_.size();
  while (fill(deadline)) {
  }
  // Compares sizes so that bytes buffered by earlier reads don't count, only new ones. Anything
  // that arrived stays in buf_.
  return eof_ && buf_.size() == before;
}

std::string RawConn::Alpn() const {
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &len);
  // The pointer refers to memory owned by the SSL object and has no terminator, so the name is
  // copied by length.
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::optional<RawResponse> DoRequest(const std::string& host, uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view extraHeaders,
                                     std::string_view body, bool tls) {
  auto c = RawConn::Dial(host, port, tls);
  if (!c) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  req += extraHeaders;
  // An empty POST or PUT still declares Content-Length: 0, while other methods send the field only
  // with a body.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!c->Send(req)) return std::nullopt;
  // Passing on HEAD keeps ReadResponse from waiting for a body. The connection closes when c goes
  // out of scope.
  return c->ReadResponse(method == "HEAD");
}

}  // namespace testsupport

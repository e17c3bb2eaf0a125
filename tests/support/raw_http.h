// A blocking HTTP/1.1 client over a raw socket, plain or TLS, that sends exactly the bytes a
// test gives it and reads replies one at a time, for tests of how a server treats the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive name), "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class RawConn {
 public:
  // Connects to host:port (an IP literal); with tls, also handshakes (no verification) and
  // offers alpn when not empty. Returns null on failure.
  static std::unique_ptr<RawConn> Dial(const std::string& host, uint16_t port, bool tls = false,
                                       const std::string& alpn = "");
  ~RawConn();

  bool Send(std::string_view data);
  // Reads one reply: status line, header, then a Content-Length body (none for HEAD, 1xx,
  // 204, 304). Returns nothing on end of stream, error or time-out.
  std::optional<RawResponse> ReadResponse(bool head = false,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server closes; returns what came. timedOut is set when it did not close.
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* timedOut = nullptr);
  // True when the server closed the connection (end of stream or reset) within timeout, with
  // no further bytes before that.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Protocol chosen by ALPN ("" when none).
  std::string Alpn() const;
  // Closes the socket (the peer sees end of stream).
  void Close();
  int Fd() const { return fd_; }

 private:
  RawConn() = default;
  // Appends received bytes to buf_; false on end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection: "GET /path" etc. Extra header lines may be given, each
// ending in \r\n. Fails (no value) when no reply came.
std::optional<RawResponse> DoRequest(const std::string& host, uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view extraHeaders = "",
                                     std::string_view body = "", bool tls = false);

}  // namespace testsupport

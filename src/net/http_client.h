// The outbound HTTP client on libcurl: one exchange per Do, cancellable through a Context,
// with keep-alive connections pooled per client and every limit set per client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace net {

struct ClientOptions {
  // Whole exchange: connect, send, wait, read the answer, redirects included. 0: no limit.
  base::Duration totalTimeout{0};
  // Connection phase: TCP connect plus the TLS handshake. 0: libcurl's default.
  base::Duration connectTimeout{0};
  // From the moment the request is written until the answer's headers arrive. 0: no limit.
  base::Duration responseHeaderTimeout{0};
  // TCP keep-alive probe period on the client's connections. 0: no probes.
  base::Duration tcpKeepAlive{0};
  // Idle keep-alive connections older than this are closed instead of reused.
  base::Duration idleConnTimeout = std::chrono::seconds(90);
  // Idle keep-alive connections kept in total, and per host.
  int maxIdleConns = 10;
  int maxIdlePerHost = 5;
  // Certificate chain and host name verification; false turns both off.
  bool verifyTLS = true;
  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case) as set at construction;
  // false: never a proxy, whatever the environment says.
  bool useProxyEnv = true;
  // At most maxRedirects redirects are followed; one more redirect answer fails the exchange.
  bool followRedirects = true;
  int maxRedirects = 9;
  bool http11Only = true;
  std::string userAgent = "quillet/1.0";
  // PEM trust anchors used instead of the system's (SSL_CERT_FILE / SSL_CERT_DIR also apply).
  std::string caFile;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given, in this order; the client adds only Host, Content-Length and User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Asked once the connection is ready, right before each request (redirects too) is written;
  // false gives up the exchange unsent. Empty: always sent.
  std::function<bool()> maySend;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  std::string body;
  // The body was longer than the caller's limit; the rest was not read.
  bool bodyTruncated = false;
  // The answer's headers arrived but reading its body failed.
  std::optional<base::Error> bodyError;

  // First value of the field, "" when absent; names compare without regard to case.
  std::string_view Header(std::string_view name) const;
};

// Error code carried by errors for a request that could not be built (nothing was sent).
inline constexpr int kRequestBuildError = 1;
inline bool IsRequestBuildError(const base::Error& e) {
  return e.Code() == kRequestBuildError;
}

// The URL with a password in it replaced by "xxxxx", as it may appear in logs and errors.
std::string RedactURL(std::string_view url);

// Checks that url parses as an absolute URL; the error reads `parse "<url>": <reason>`.
base::Status CheckURL(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Fails when no answer arrived (the error then carries kRequestBuildError when
  // the request could not be built, or the context's kind when ctx ended first); any status is
  // an answer. At most maxBody bytes of the answer's body are read. Safe for concurrent use.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req,
                                  size_t maxBody = std::numeric_limits<size_t>::max());

  // Closes the connections of handles that have been idle longer than idleConnTimeout
  // (libcurl itself only refuses to reuse them). Cheap; callers run it periodically.
  void CloseIdleConnections();

  const ClientOptions& Options() const { return opts_; }

 private:
  struct Slot;
  std::unique_ptr<Slot> takeSlot();
  void returnSlot(std::unique_ptr<Slot> slot);
  // Sets on h what every exchange of this client has (errbuf takes libcurl's failure text).
  void setTransport(void* h, const std::string& url, char* errbuf) const;

  ClientOptions opts_;
  std::string httpProxy_, httpsProxy_, noProxy_;  // from the environment at construction
  std::string caFile_, caPath_;

  std::mutex mu_;                            // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;  // handles whose connection caches stay warm
};

}  // namespace net

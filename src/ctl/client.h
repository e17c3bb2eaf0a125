// quilletctl's side of the admin API on libcurl: one exchange at a time, the bearer token in a
// header and nowhere else, https:// always verified, no proxy, no redirects and no retries.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace ctl {

struct ClientOptions {
  std::string baseURL;  // "http://127.0.0.1:9091", without a trailing slash
  std::string token;
  std::string caFile;         // PEM trust anchors used instead of the system's; empty: the system's
  base::Duration timeout{0};  // the whole exchange; 0: no limit
};

struct Reply {
  long status = 0;
  std::string body;  // for a download, only the body of an answer other than 200
  std::string contentType;
  std::optional<int64_t> retryAfter;  // the Retry-After header in seconds, when sent
};

class AdminClient {
 public:
  // Warnings (the token sent in the clear) go to warnings, at most once per client.
  AdminClient(ClientOptions options, std::ostream& warnings);
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // One request without a body to baseURL + target ("/admin/..."). Fails only when no answer
  // came back; the error names the URL, never the token.
  base::Result<Reply> Call(std::string_view method, std::string_view target);
  // A GET whose 200 body is written to fd as it arrives (bytes counts it); any other answer is
  // read into the reply. A failed write fails the exchange with the write's error.
  base::Result<Reply> Download(std::string_view target, int fd, int64_t& bytes);

  const std::string& BaseURL() const { return opts_.baseURL; }

 private:
  struct Exchange;
  base::Result<Reply> perform(std::string_view method, std::string_view target, Exchange& ex);
  static size_t onBody(char* data, size_t size, size_t n, void* userdata);
  static int onConnected(void* clientp, char* primaryIP, char* localIP, int primaryPort, int localPort);

  ClientOptions opts_;
  std::ostream& warnings_;
  bool plainHTTP_ = false;
  bool warned_ = false;
  CURL* curl_ = nullptr;  // kept between calls, so that the pages of a listing share a connection
};

}  // namespace ctl

// The admin API client of quilletctl on one libcurl easy handle: requests without bodies, the
// answer read whole (or streamed to a file for a backup), and the plain-HTTP token warning.
#include "ctl/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ctl/settings.h"

#ifndef QUILLET_VERSION
#define QUILLET_VERSION "0"
#endif

namespace ctl {

namespace {

// Far above any reply of the API (a listing of 1000 rows, one message of MAX_BODY_SIZE in
// base64); a backup is streamed to its file instead.
constexpr size_t kMaxBody = 256u << 20;

}  // namespace

struct AdminClient::Exchange {
  CURL* curl = nullptr;
  Reply reply;
  int fd = -1;  // download: where a 200 body goes
  int64_t* bytes = nullptr;
  int writeErr = 0;
  bool tooLarge = false;
};

AdminClient::AdminClient(ClientOptions options, std::ostream& warnings)
    : opts_(std::move(options)), warnings_(warnings) {
  plainHTTP_ = opts_.baseURL.starts_with("http://");
  curl_ = curl_easy_init();
}

AdminClient::~AdminClient() {
  if (curl_) curl_easy_cleanup(curl_);
}

size_t AdminClient::onBody(char* data, size_t size, size_t n, void* userdata) {
  auto& ex = *static_cast<Exchange*>(userdata);
  const size_t len = size * n;
  if (ex.fd >= 0) {
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200) {
      size_t done = 0;
      while (done < len) {
        ssize_t w = ::write(ex.fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          ex.writeErr = errno;
          return 0;  // not len: libcurl ends the transfer with a write error
        }
        done += size_t(w);
      }
      *ex.bytes += int64_t(len);
      return len;
    }
  }
  if (ex.reply.body.size() + len > kMaxBody) {
    ex.tooLarge = true;
    return 0;
  }
  ex.reply.body.append(data, len);
  return len;
}

int AdminClient::onConnected(void* clientp, char* primaryIP, char*, int, int) {
  auto* self = static_cast<AdminClient*>(clientp);
  // Called once the connection stands and before the request (and its token) is written.
  if (self->plainHTTP_ && !self->warned_ && primaryIP && !IsLoopbackIP(primaryIP)) {
    self->warned_ = true;
    self->warnings_ << "quilletctl: warning: the admin token goes unencrypted to " << primaryIP
                    << ", which is not loopback; use https:// (ADMIN_TLS_ENABLED=true) or keep the admin "
                       "listener on loopback\n";
    self->warnings_.flush();
  }
  return CURL_PREREQFUNC_OK;
}

base::Result<Reply> AdminClient::Call(std::string_view method, std::string_view target) {
  Exchange ex;
  return perform(method, target, ex);
}

base::Result<Reply> AdminClient::Download(std::string_view target, int fd, int64_t& bytes) {
  Exchange ex;
  ex.fd = fd;
  ex.bytes = &bytes;
  return perform("GET", target, ex);
}

base::Result<Reply> AdminClient::perform(std::string_view method, std::string_view target, Exchange& ex) {
  if (!curl_) return base::Fail("cannot initialise libcurl");
  // A reset keeps the connection cache, so the next page of a listing reuses the connection.
  curl_easy_reset(curl_);
  ex.curl = curl_;
  const std::string url = opts_.baseURL + std::string(target);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // Nothing of the exchange is ever printed: the token travels in a header.
  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  // The token goes to the admin listener and to no proxy; a redirect is not followed.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
                   long(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count()));
  curl_easy_setopt(curl_, CURLOPT_USERAGENT, "quilletctl/" QUILLET_VERSION);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, opts_.caFile.c_str());
  curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &AdminClient::onConnected);
  curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AdminClient::onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &ex);

  if (method == "GET") {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_slist* headers = nullptr;
  {
    std::string auth = "Authorization: Bearer " + opts_.token;
    headers = curl_slist_append(headers, auth.c_str());
    std::fill(auth.begin(), auth.end(), '\0');
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl_);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    if (ex.writeErr) return base::Fail(std::string("write: ") + std::strerror(ex.writeErr));
    if (ex.tooLarge) return base::Fail("the answer of " + RedactURL(opts_.baseURL) + " is too large");
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return base::Fail("cannot reach the admin API at " + RedactURL(opts_.baseURL) + ": " + why);
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &ex.reply.status);
  if (char* ct = nullptr; curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
    ex.reply.contentType = ct;
  if (curl_header* h = nullptr;
      curl_easy_header(curl_, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) {
    std::string_view v = h->value;
    int64_t secs = 0;
    bool digits = !v.empty() && v.size() < 12;
    for (char c : v) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      secs = secs * 10 + (c - '0');
    }
    if (digits) ex.reply.retryAfter = secs;
  }
  return std::move(ex.reply);
}

}  // namespace ctl

// libcurl exchanges driven through a private multi handle per pooled slot, so that a Context
// ending wakes the transfer at once (curl_multi_wakeup) instead of at the next progress tick.
#include "net/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Blanks at both ends go, line ends included, so onHeader can pass it the raw tail of a header
// line with its CRLF. A string of nothing but blanks comes back empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// A variable that is set but empty counts as unset, so the search moves on to the lower-case name;
// with neither set the result is empty.
std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

// Called from the constructor and from CheckURL, because CheckURL can run before any client
// exists; call_once lets threads race here and still initialise libcurl once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The code is what IsRequestBuildError tests, so it belongs only on failures found before anything
// is sent.
base::Error buildError(std::string message) {
  return base::Error(std::move(message)).WithCode(kRequestBuildError);
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string u(url);
  size_t scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  size_t hostStart = scheme + 3;
  size_t hostEnd = u.find_first_of("/?#", hostStart);
  // The search runs backwards from the end of the authority, so a password that itself contains
  // '@' is replaced whole, and an '@' in the path or query is not taken for the end of the
  // credentials.
  size_t at = u.rfind('@', hostEnd == std::string::npos ? u.size() : hostEnd);
  if (at == std::string::npos || at < hostStart) return u;
  size_t colon = u.find(':', hostStart);
  // A first colon after the '@' introduces a port: there is a user name but no password to hide.
  if (colon == std::string::npos || colon > at) return u;
  std::string out;
  out.reserve(u.size() + 5);
  out.append(u, 0, colon + 1);
  out.append("xxxxx");
  out.append(u, at, std::string::npos);
  return out;
}

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// CR or LF would end a header line early and let the rest pass as another one; NUL would cut the C
// strings handed to libcurl. Other control characters, such as tab, are let through.
bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Combined with followRedirects and hasLocation, this decides whether an answer is a step on the
// way or the caller's. onHeader, onBody and Do have to agree on that, so they share the test.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one exchange's callbacks write into; lives on Do's stack.
struct Exchange {
  size_t maxBody = 0;
  bool followRedirects = false;
  ClientResponse resp;
  bool headersDone = false;  // the current answer's header block is complete
  bool statusSeen = false;   // a status line of the current answer arrived
  bool truncated = false;    // the body limit stopped the transfer
  bool hasLocation = false;
  bool redirected = false;  // a followed redirect ended: the next request goes out now
  curl_off_t ulNow = 0;
  const std::vector<curl_socket_t>* sockets = nullptr;  // the slot's open connections
  char errbuf[CURL_ERROR_SIZE] = {0};                   // libcurl's text of a failure
  const std::function<bool()>* maySend = nullptr;
  bool held = false;  // maySend said no
};

int beforeSend(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if ((*ex->maySend)()) return CURL_PREREQFUNC_OK;
  ex->held = true;
  return CURL_PREREQFUNC_ABORT;
}

// A target that writes its status line and headers, then its body, with Nagle's algorithm on
// holds the body back until the headers are acknowledged; sending the request put the
// connection in the mode that delays acknowledgements (about 40 ms) in the hope of riding on the
// next data sent. When the first line of an answer arrives, the connection acknowledges what it
// has read at once, so the rest follows one round trip later. A connection that has the whole
// answer already sends an acknowledgement it would have sent with the next request.
void acknowledgeAtOnce(const Exchange& ex) {
  if (!ex.sockets) return;
  int on = 1;
  for (curl_socket_t fd : *ex.sockets) (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new answer (after an interim 1xx or a redirect) replaces the previous one.
    ex->resp.headers.clear();
    ex->resp.status = 0;
    ex->headersDone = false;
    ex->hasLocation = false;
    ex->statusSeen = true;
    acknowledgeAtOnce(*ex);
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      ex->resp.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    int st = ex->resp.status;
    if (st >= 100 && st < 200) {
      ex->statusSeen = false;  // interim answer: the real one is still to come
    } else if (ex->followRedirects && ex->hasLocation && isFollowedRedirect(st)) {
      ex->statusSeen = false;
      ex->redirected = true;
    } else {
      ex->headersDone = true;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    if (base::EqualsIgnoreCase(name, "Location")) ex->hasLocation = true;
    ex->resp.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * nmemb;
  // Bodies of redirect answers that are being followed are not the caller's.
  if (ex->followRedirects && ex->hasLocation && isFollowedRedirect(ex->resp.status)) return n;
  // The min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes stored, room
  // is 2: a piece of 5 adds 2 and sets truncated, while a piece of 2 fits exactly and does not.
  size_t room = ex->maxBody - std::min(ex->maxBody, ex->resp.body.size());
  if (n > room) {
    ex->resp.body.append(data, room);
    ex->truncated = true;
    // This makes libcurl end the transfer with a write error; Do looks at truncated first and
    // still returns the answer.
    return CURL_WRITEFUNC_ERROR;
  }
  ex->resp.body.append(data, n);
  return n;
}

// Only records the upload count for the header timeout in Do. A nonzero return would abort the
// transfer; cancelling is left to Do's loop.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  ex->ulNow = ulnow;
  return 0;
}

// The cast rounds down, and libcurl reads a timeout of 0 as "not set", so a positive duration
// below one millisecond becomes 1 instead of losing its limit.
long millis(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0 && d.count() > 0) ms = 1;
  return long(ms);
}

}  // namespace

// The view points into this response's headers, so it must not outlive or survive changes to them.
// An absent field and one with an empty value look the same.
std::string_view ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualsIgnoreCase(k, name)) return v;
  return {};
}

base::Status CheckURL(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return base::Fail(buildError("parse " + quoted(RedactURL(url)) + ": out of memory"));
  std::string s(url);
  // The flag accepts schemes this libcurl has no support for, so only the syntax is judged here;
  // Do restricts the transfer to http and https. The copy above supplies the terminating NUL that
  // a string_view may lack.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return base::Fail(buildError("parse " + quoted(RedactURL(url)) + ": " + curl_url_strerror(rc)));
  return base::Ok();
}

struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SteadyClock::time_point idleSince{};
  // The connections libcurl has open for this slot. A connection keeps the close callback it
  // was made with, so the list stays right until the handles are cleaned up below.
  std::vector<curl_socket_t> sockets;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Slot*>(self)->sockets.push_back(fd);
    return CURL_SOCKOPT_OK;
  }
  static int onClose(void* self, curl_socket_t fd) {
    std::erase(static_cast<Slot*>(self)->sockets, fd);
    return close(fd);
  }

  // Points h's callbacks at ex, and keeps the list of this slot's connections.
  void watch(CURL* h, Exchange& ex) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Slot::onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Slot::onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    ex.sockets = &sockets;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  }
};

HttpClient::HttpClient(ClientOptions options) : opts_(std::move(options)) {
  globalInit();
  if (opts_.useProxyEnv) {
    httpProxy_ = envFirst("HTTP_PROXY", "http_proxy");
    httpsProxy_ = envFirst("HTTPS_PROXY", "https_proxy");
    noProxy_ = envFirst("NO_PROXY", "no_proxy");
  }
  // A caFile from the options wins over the environment and also keeps SSL_CERT_DIR from being
  // read. These variables have no lower-case form, hence the repeated name.
  caFile_ = opts_.caFile.empty() ? envFirst("SSL_CERT_FILE", "SSL_CERT_FILE") : opts_.caFile;
  if (opts_.caFile.empty()) caPath_ = envFirst("SSL_CERT_DIR", "SSL_CERT_DIR");
}

// Defined here because destroying idle_ needs the complete Slot type, which the header only
// declares.
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::takeSlot() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      // The slot returned last is taken first, as its cached connections are the likeliest to be
      // still open.
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return nullptr;
  // Each slot keeps its own small connection cache; the slots kept idle bound the total.
  long perSlot = std::max(1, opts_.maxIdleConns / std::max(1, opts_.maxIdlePerHost));
  // With the defaults, 10 connections over 5 slots give 2 each. The inner max avoids a division by
  // zero, the outer one keeps at least one connection per slot.
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, perSlot);
  return s;
}

// When the idle list is full the slot is not stored and is destroyed with the parameter, after the
// lock is released, which closes its connections. A maxIdlePerHost of 0 or less therefore pools
// nothing.
void HttpClient::returnSlot(std::unique_ptr<Slot> slot) {
  slot->idleSince = SteadyClock::now();
  std::lock_guard lk(mu_);
  if (int(idle_.size()) < std::max(0, opts_.maxIdlePerHost)) idle_.push_back(std::move(slot));
}

void HttpClient::CloseIdleConnections() {
  if (opts_.idleConnTimeout.count() <= 0) return;
  std::vector<std::unique_ptr<Slot>> stale;
  {
    std::lock_guard lk(mu_);
    auto cutoff = SteadyClock::now() - opts_.idleConnTimeout;
    // The scan covers the whole list: returnSlot takes its time stamp before the lock, so the
    // entries need not be in strict order of age.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->idleSince <= cutoff) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying a handle closes its cached connections, outside the lock.
}

namespace {

// Refuses a request whose method or fields would break the request line or head (libcurl sends
// them as given), before anything is sent.
base::Status checkRequest(const ClientRequest& req, const std::string& where) {
  if (auto st = CheckURL(req.url); !st) return base::Fail(st.error());
  if (req.method.empty() || hasControlChars(req.method) || req.method.find(' ') != std::string::npos)
    return base::Fail(buildError(where + ": invalid method"));
  for (const auto& [k, v] : req.headers)
    if (k.empty() || hasControlChars(k) || k.find(':') != std::string::npos || hasControlChars(v))
      return base::Fail(buildError(where + ": invalid header field " + quoted(k)));
  return base::Ok();
}

// The method and the body as libcurl takes them.
void setMethod(CURL* h, const ClientRequest& req) {
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST keeps libcurl's redirect rules (301/302/303 turn into a GET without body); any
    // other method is sent as named, with the body when there is one.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
}

// The bytes of the request body that go out (none for HEAD, nor for a GET without one).
curl_off_t uploadSize(const ClientRequest& req) {
  return (req.method == "POST" || !req.body.empty()) && req.method != "HEAD" ? curl_off_t(req.body.size())
                                                                             : 0;
}

// The request's header fields, in order, and only those: libcurl would otherwise add its own (a
// form content type on POST, Accept: */*, and Expect: 100-continue on larger bodies, which
// costs a round trip). The list is the caller's to free; the User-Agent goes apart.
curl_slist* headerList(CURL* h, const ClientRequest& req, const std::string& userAgent) {
  curl_slist* hdrs = nullptr;
  bool haveUA = false, haveCT = false, haveAccept = false;
  for (const auto& [k, v] : req.headers) {
    haveUA = haveUA || base::EqualsIgnoreCase(k, "User-Agent");
    haveCT = haveCT || base::EqualsIgnoreCase(k, "Content-Type");
    haveAccept = haveAccept || base::EqualsIgnoreCase(k, "Accept");
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  if (!haveCT) hdrs = curl_slist_append(hdrs, "Content-Type:");
  if (!haveAccept) hdrs = curl_slist_append(hdrs, "Accept:");
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (!haveUA && !userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  return hdrs;
}

// How a transfer ended: libcurl finished it (with rc), or we gave it up.
struct Outcome {
  enum class Abort { None, Context, HeaderTimeout } abort = Abort::None;
  bool finished = false;
  CURLcode rc = CURLE_OK;
};

// The caller's answer from what the exchange collected.
base::Result<ClientResponse> answer(Exchange& ex, const Outcome& o, const std::string& where,
                                    const base::Context& ctx) {
  auto failure = [&]() -> base::Error {
    if (o.abort == Outcome::Abort::Context)
      return base::Error::Wrap(where, ctx.Err().value_or(base::Context::CanceledError()));
    if (o.abort == Outcome::Abort::HeaderTimeout)
      return base::Error(where + ": timeout awaiting response headers");
    if (ex.held) return base::Error(where + ": not sent: the sender gave it up");
    std::string detail = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(o.rc));
    return base::Error(where + ": " + detail);
  };
  if (o.finished && o.rc == CURLE_OK) return std::move(ex.resp);
  if (ex.truncated) {
    ex.resp.bodyTruncated = true;
    return std::move(ex.resp);
  }
  // The answer's headers arrived and it is the final one: the failure happened in its body.
  bool followed = ex.followRedirects && ex.hasLocation && isFollowedRedirect(ex.resp.status);
  if (ex.headersDone && ex.resp.status >= 200 && !followed) {
    ex.resp.bodyError = failure();
    return std::move(ex.resp);
  }
  return base::Fail(failure());
}

// Drives the transfer of h, which multi holds, until libcurl finishes it, ctx ends
// (curl_multi_wakeup cuts the wait short), or the answer's headers come later than
// headerTimeout (> 0) after the request went out in full.
Outcome drive(CURLM* multi, CURL* h, Exchange& ex, const base::Context& ctx, base::Duration headerTimeout,
              curl_off_t uploadSize) {
  Outcome o;
  base::OnDoneGuard wake(ctx, [multi] { curl_multi_wakeup(multi); });
  const bool headerLimit = headerTimeout.count() > 0;
  bool sent = false;  // the request has been written out in full
  SteadyClock::time_point sentAt{};
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        o.rc = msg->data.result;
        o.finished = true;
      }
    }
    if (o.finished) return o;
    if (mc != CURLM_OK) {
      o.rc = CURLE_FAILED_INIT;
      std::snprintf(ex.errbuf, sizeof ex.errbuf, "%s", curl_multi_strerror(mc));
      o.finished = true;
      return o;
    }
    if (ctx.Done()) {
      o.abort = Outcome::Abort::Context;
      return o;
    }
    int waitMs = 1000;
    if (headerLimit && !ex.statusSeen) {
      curl_off_t pre = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      auto now = SteadyClock::now();
      if (ex.redirected || (!sent && pre > 0 && ex.ulNow >= uploadSize)) {
        sent = true;
        sentAt = now;
        ex.redirected = false;
      }
      if (sent) {
        auto left = headerTimeout - (now - sentAt);
        if (left.count() <= 0) {
          o.abort = Outcome::Abort::HeaderTimeout;
          return o;
        }
        waitMs = int(std::min<long>(waitMs, std::max(1L, millis(left))));
      } else {
        waitMs = 50;  // the request has not been written yet; look again soon
      }
    } else if (headerLimit) {
      sent = false;
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

}  // namespace

// What every exchange of this client sets: time limits, keep-alive, verification, proxy,
// redirects.
void HttpClient::setTransport(CURL* h, const std::string& url, char* errbuf) const {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A cancelled exchange must not wait for a name lookup that hangs.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts_.http11Only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  if (opts_.totalTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(opts_.totalTimeout));
  if (opts_.connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(opts_.connectTimeout));
  if (opts_.tcpKeepAlive.count() > 0) {
    long secs =
        std::max(1L, long(std::chrono::duration_cast<std::chrono::seconds>(opts_.tcpKeepAlive).count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (opts_.idleConnTimeout.count() > 0)
    curl_easy_setopt(
        h, CURLOPT_MAXAGE_CONN,
        std::max(1L, long(std::chrono::duration_cast<std::chrono::seconds>(opts_.idleConnTimeout).count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts_.verifyTLS ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts_.verifyTLS ? 2L : 0L);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caPath_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caPath_.c_str());

  // The proxy is always set explicitly, so libcurl never consults the environment on its own.
  bool https = url.size() >= 8 && base::EqualsIgnoreCase(std::string_view(url).substr(0, 8), "https://");
  const std::string& proxy = https ? httpsProxy_ : httpProxy_;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty() && !noProxy_.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());

  if (opts_.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(opts_.maxRedirects));
  }
}

base::Result<ClientResponse> HttpClient::Do(const base::Context& ctx, const ClientRequest& req,
                                            size_t maxBody) {
  const std::string where = req.method + " " + quoted(RedactURL(req.url));
  if (auto st = checkRequest(req, where); !st) return base::Fail(st.error());
  if (auto err = ctx.Err()) return base::FailWrap(where, *err);

  std::unique_ptr<Slot> slot = takeSlot();
  if (!slot) return base::Fail(where + ": cannot create a transfer handle");
  CURL* h = slot->easy;
  curl_easy_reset(h);
  Exchange ex;
  ex.maxBody = maxBody;
  ex.followRedirects = opts_.followRedirects;
  setTransport(h, req.url, ex.errbuf);
  setMethod(h, req);
  curl_slist* hdrs = headerList(h, req, opts_.userAgent);
  slot->watch(h, ex);
  if (req.maySend) {
    ex.maySend = &req.maySend;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeSend);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  }
  if (opts_.responseHeaderTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }
  if (curl_multi_add_handle(slot->multi, h) != CURLM_OK) {
    curl_slist_free_all(hdrs);
    return base::Fail(where + ": cannot start the transfer");
  }
  Outcome o = drive(slot->multi, h, ex, ctx, opts_.responseHeaderTimeout, uploadSize(req));
  curl_multi_remove_handle(slot->multi, h);
  curl_slist_free_all(hdrs);
  // Pointers into this call's stack must not outlive it inside the reused handle.
  curl_easy_reset(h);
  returnSlot(std::move(slot));
  return answer(ex, o, where, ctx);
}

}  // namespace net

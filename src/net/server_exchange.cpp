// The exchange shared by both protocols: the handler's dispatch and life, the reply fields,
// and the small texts (the date, the peer, read errors) every connection uses.
#include "net/server_exchange.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <ctime>
#include <future>

#include "base/log.h"
#include "base/strings.h"
#include "net/server_core.h"

namespace net::detail {

namespace {

// Runs f; what it throws comes back as text.
template <class F>
std::optional<std::string> guarded(F& f) noexcept {
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

// The handler chosen for r.
Dispatch resolve(const HttpServer::Core& core, Request& r) {
  // With no router the defaults stand: isInline stays false, so a plain opts.handler goes to the
  // pool.
  Dispatch d;
  if (core.router) {
    d.selection = core.router->Select(r);
    d.isInline = d.selection.isInline;
  }
  return d;
}

// Runs the chosen handler; what it throws comes back as text.
std::optional<std::string> runHandler(const HttpServer::Core& core, const Dispatch& d, ResponseWriter& w,
                                      Request& r) noexcept {
  // The selection made by resolve is reused here, so routing happens once, before it is known
  // which thread serves the request.
  auto run = [&] {
    if (core.router) {
      core.router->Serve(d.selection, w, r);
    } else {
      core.opts.handler(w, r);
    }
  };
  return guarded(run);
}

}  // namespace

bool IsConnectionField(std::string_view k, Wire wire) {
  if (base::EqualsIgnoreCase(k, "Connection") || base::EqualsIgnoreCase(k, "Transfer-Encoding")) return true;
  return wire == Wire::Http2 &&
         (base::EqualsIgnoreCase(k, "Keep-Alive") || base::EqualsIgnoreCase(k, "Proxy-Connection") ||
          base::EqualsIgnoreCase(k, "Upgrade"));
}

std::string_view CleanFieldValue(std::string_view v, std::string& scratch) {
  // The length 3 is needed: built from the bare literal, the view would end before the NUL and
  // NULs would go unnoticed.
  if (v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return v;
  scratch.assign(v);
  // One space per character keeps the length: "a\r\nb" becomes "a", two spaces, "b". A line break
  // left in would end the field early in an HTTP/1.1 head.
  for (char& c : scratch)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return scratch;
}

std::string_view FormatCount(uint64_t v, char (&buf)[24]) {
  // The largest uint64_t has 20 digits, so 24 bytes suffice and ec needs no check. No NUL is
  // written; the view's length marks the end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, size_t(end - buf)};
}

std::string_view HttpDate() {
  // Per-thread state needs no lock. The returned view points into buf, so its text changes when
  // this thread calls again in a later second.
  thread_local std::time_t cachedSec = -1;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The names come from the tables rather than strftime, so the locale cannot alter them. The
    // text takes 29 characters plus the NUL.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSec = now;
  }
  return buf;
}

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  std::string ip = a.to_string();
  std::string out;
  // Eight more covers two brackets, the colon and a port of up to five digits.
  out.reserve(ip.size() + 8);
  if (!a.is_v4()) out.push_back('[');
  out.append(ip);
  if (!a.is_v4()) out.push_back(']');
  out += ':';
  char digits[24];
  out += FormatCount(ep.port(), digits);
  return out;
}

bool BufferedResponse::WantsClose() const {
  // The field may occur more than once and each value may be a list. For "keep-alive, Close" the
  // first comma is at 10; removing 11 characters leaves " Close", which matches once trimmed,
  // whatever its case.
  for (const auto& [k, v] : headers_.All()) {
    if (!base::EqualsIgnoreCase(k, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::EqualsIgnoreCase(base::TrimBlanks(rest.substr(0, comma)), "close")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// ---- the exchange ----

void Exchange::Start(const HttpServer::Core& core, ExchangeHost& host, const std::string& remote, bool tls,
                     bool streamable) {
  core_ = &core;
  host_ = &host;
  req.remoteAddr = remote;
  req.tls = tls;
  req.ctx = base::Context::WithCancel(base::Context::Background());
  // The handler still runs in this case; it only finds its context already cancelled.
  if (core.abandoned.load()) req.ctx.Cancel();
  req.body = &body_;
  if (req.method == "OPTIONS" && req.path == "*") {
    // A question about the server as a whole, not about any resource: answered here.
    resp.WriteHeader(200);
    returned_ = true;
    return;
  }
  dispatch_ = resolve(core, req);
  resp.streamable = streamable;
  // Defer runs this on the handler's thread. Setting deferred_ there needs no lock, because the
  // connection's thread reads it only after returned_ is set, which for a pool handler happens in
  // a task posted after the handler ended.
  resp.deferrer = [this] {
    NoteDeferred();
    return resumer();
  };
  if (dispatch_.isInline) {
    NoteReturned(runHandler(core, dispatch_, resp, req));
    return;
  }
  // keep holds the connection, which in turn keeps this exchange until its reply is complete, so
  // the bare this stays valid. The failure travels with the post, so that returned_ and failure_
  // change only on the connection's thread.
  bool queued = core.pool->Submit([keep = host.Keep(), this] {
    auto failure = runHandler(*core_, dispatch_, resp, req);
    boost::asio::post(keep->Executor(), [keep, this, failure = std::move(failure)]() mutable {
      NoteReturned(std::move(failure));
      keep->Wake(*this);
    });
  });
  if (!queued) {
    // Every thread of the pool is busy and the queue is full: refuse rather than wait.
    Error(resp, "Service Unavailable", 503);
    returned_ = true;
  }
}

// The Resume of a handler that answers later; the finish runs on the connection's thread.
Resume Exchange::resumer() {
  // The finish may be applied before the pool handler's return is noted. The order does not
  // matter: ReplyComplete asks for returned_ as well as resumed_.
  return [keep = host_->Keep(), this](std::move_only_function<void()> finish) {
    boost::asio::post(keep->Executor(), [keep, this, finish = std::move(finish)]() mutable {
      NoteResumed(guarded(finish));
      keep->Wake(*this);
    });
  };
}

void Exchange::NoteReturned(std::optional<std::string> failure) {
  returned_ = true;
  // Only a new failure is stored, so a later step that succeeds does not erase an earlier one.
  if (failure) failure_ = std::move(failure);
}

void Exchange::NoteResumed(std::optional<std::string> failure) {
  resumed_ = true;
  if (failure) failure_ = std::move(failure);
}

void Exchange::Deliver(BodyReader::Done done, base::Result<std::string> read) {
  auto answer = [&] { done(std::move(read)); };
  // A throw here does not complete the reply by itself; ReplyComplete still waits for the handler
  // to return.
  if (auto failure = guarded(answer)) failure_ = std::move(failure);
}

void Exchange::ReportFailure(std::string_view remote) const {
  base::WriteStderrLine("http: panic serving " + std::string(remote) + ": " + failure_.value_or(""));
}

base::Result<std::string> Exchange::Body::ReadAll(size_t limit) {
  return ReadAllBlocking(*this, limit);
}

void Exchange::Body::ReadAsync(size_t limit, Done done) {
  ExchangeHost& host = *ex_->host_;
  // Already on the connection's thread, the request is handed over directly. From elsewhere it is
  // posted, since the host's state belongs to that thread, and Wake follows to let the connection
  // act on it.
  if (host.Executor().running_in_this_thread()) {
    host.WantBody(*ex_, limit, std::move(done));
    return;
  }
  boost::asio::post(host.Executor(), [keep = host.Keep(), ex = ex_, limit, done = std::move(done)]() mutable {
    keep->WantBody(*ex, limit, std::move(done));
    keep->Wake(*ex);
  });
}

std::string DescribeReadError(const boost::system::error_code& ec, bool timedOut) {
  namespace http = boost::beast::http;
  // Checked first, so a time-out is named as such whatever error code it caused.
  if (timedOut) return "i/o timeout";
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)
    return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  if (ec == boost::asio::error::connection_reset) return "connection reset by peer";
  // These codes arise when this side cancels the operation or has closed the socket.
  if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
    return "use of closed network connection";
  return ec.message();
}

base::Result<std::string> ReadAllBlocking(BodyReader& body, size_t limit) {
  // Blocking an I/O thread in get would stop the very thread that has to complete the read, so
  // this fails at once instead.
  if (IoPool::OnIoThread()) return base::Fail("http: request body read from an inline handler");
  std::promise<base::Result<std::string>> p;
  auto f = p.get_future();
  // The callback may refer to p on this stack because get waits for the result. It must be called
  // exactly once: without a call get never returns, and a second set_value throws.
  body.ReadAsync(limit, [&p](base::Result<std::string> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace net::detail

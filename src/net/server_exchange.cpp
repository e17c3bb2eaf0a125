// The protocol-independent part of serving one request: its target, the reply head, the
// choice of handler and running it.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <future>

#include "base/strings.h"
#include "net/server_core.h"

namespace net::detail {

namespace {

bool validFieldName(std::string_view k) {
  return base::IsToken(k);
}

void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

}  // namespace

std::string_view HttpDate() {
  thread_local std::time_t cachedSec = -1;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedSec) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSec = now;
  }
  return buf;
}

namespace {

void appendInt(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  std::string ip = a.to_string();
  std::string out;
  out.reserve(ip.size() + 8);
  if (!a.is_v4()) out.push_back('[');
  out.append(ip);
  if (!a.is_v4()) out.push_back(']');
  out += ':';
  appendInt(out, ep.port());
  return out;
}

bool BufferedResponse::WantsClose() const {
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

bool AppendHttp1Head(std::string& out, const BufferedResponse& resp, bool head, unsigned version,
                     bool closing) {
  int status = resp.Status();
  out += "HTTP/1.1 ";
  appendInt(out, unsigned(status));
  out += ' ';
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  if (reason == "<unknown-status>") {
    out += "status code ";
    appendInt(out, unsigned(status));
  } else {
    out += reason;
  }
  out += "\r\n";
  bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  bool hasType = false, hasDate = false;
  std::string_view declaredLength;
  for (const auto& [k, v] : resp.Fields().All()) {
    if (!validFieldName(k)) continue;
    if (base::EqualsIgnoreCase(k, "Content-Length")) {
      declaredLength = v;
      continue;
    }
    if (base::EqualsIgnoreCase(k, "Transfer-Encoding") || base::EqualsIgnoreCase(k, "Connection")) continue;
    if (base::EqualsIgnoreCase(k, "Content-Type")) hasType = true;
    if (base::EqualsIgnoreCase(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    appendFieldValue(out, v);
    out += "\r\n";
  }
  const uint64_t length = resp.BodySize();
  if (bodyAllowed) {
    if (!hasType && length > 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!head || length > 0) {
      out += "Content-Length: ";
      appendInt(out, length);
      out += "\r\n";
    } else if (base::AllDigits(declaredLength)) {
      // A HEAD handler may state the length of the body it would have sent.
      out += "Content-Length: ";
      out += declaredLength;
      out += "\r\n";
    }
  }
  if (!hasDate) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (closing) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return bodyAllowed && !head && length > 0;
}

Dispatch Resolve(const HttpServer::Core& core, Request& r) {
  Dispatch d;
  if (core.router) {
    d.selection = core.router->Select(r);
    d.isInline = d.selection.isInline;
  }
  return d;
}

std::optional<std::string> RunHandler(const HttpServer::Core& core, const Dispatch& d, ResponseWriter& w,
                                      Request& r) noexcept {
  try {
    if (core.router) {
      core.router->Serve(d.selection, w, r);
    } else {
      core.opts.handler(w, r);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

std::string DescribeReadError(const boost::system::error_code& ec, bool timedOut) {
  namespace http = boost::beast::http;
  if (timedOut) return "i/o timeout";
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)
    return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  if (ec == boost::asio::error::connection_reset) return "connection reset by peer";
  if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
    return "use of closed network connection";
  return ec.message();
}

base::Result<std::string> ReadAllBlocking(BodyReader& body, size_t limit) {
  if (IoPool::OnIoThread()) return base::Fail("http: request body read from an inline handler");
  std::promise<base::Result<std::string>> p;
  auto f = p.get_future();
  body.ReadAsync(limit, [&p](base::Result<std::string> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace net::detail

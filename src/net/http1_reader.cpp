// The HTTP/1.1 request reader: Beast parses the head and chunked bodies; the checks that make a
// request unfit to serve, and bodies framed by Content-Length, are ours.
#include "net/http1_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cctype>

#include "base/strings.h"
#include "net/router.h"

namespace net::detail {

namespace {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

Refusal badRequest(std::string why) {
  return Refusal{400, why.empty() ? "400 Bad Request" : "400 Bad Request: " + why};
}

}  // namespace

// Room for the fields of a usual request, so that taking them does not grow the list.
constexpr size_t kUsualFields = 8;

RequestParser::RequestParser() {
  fields.Reserve(kUsualFields);
}

void RequestParser::on_request_impl(http::verb, string_view m, string_view t, int v, error_code& ec) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = unsigned(v);
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called: this parser reads requests
}

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  std::string_view v(value.data(), value.size());
  fields.Add(std::string_view(name.data(), name.size()), v);
  switch (f) {
    case http::field::host: ++hosts; break;
    case http::field::content_length: ++contentLengths; break;
    case http::field::transfer_encoding:
      if (transferEncodings++ == 0) transferEncoding.assign(v);
      break;
    case http::field::expect:
      if (!expect) expect.emplace(v);
      break;
    default: break;
  }
  ec = {};
}

// Takes what fits of a piece of the body; Beast hands the rest again with the next call.
size_t RequestParser::sink(string_view body, error_code& ec) {
  size_t n = out_ ? std::min(room_, body.size()) : 0;
  if (n > 0) out_->append(body.data(), n);
  room_ -= n;
  if (n < body.size())
    ec = http::error::need_buffer;
  else
    ec = {};
  return n;
}

Http1Reader::Http1Reader() {
  parser_.header_limit(kMaxHeadBytes);
  parser_.body_limit(boost::none);
}

size_t Http1Reader::PutHead(std::string_view data, std::optional<Refusal>& refusal) {
  error_code ec;
  // Beast may take the request line before the fields have all come (need_more with bytes
  // taken): those bytes are gone from the caller's buffer either way.
  size_t used = parser_.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (ec == http::error::header_limit) {
    refusal = Refusal{431, "431 Request Header Fields Too Large"};
    return 0;
  }
  if (ec) {
    refusal = badRequest("");
    return 0;
  }
  // A field line that starts with white space continues the one before it (obsolete line
  // folding). Beast joins such lines; a proxy in front of us may read them otherwise, so the
  // request is refused, as RFC 9112 allows.
  for (size_t i = 0; i < used; ++i) {
    char c = data[i];
    if (lastWasNewline_ && (c == ' ' || c == '\t')) {
      refusal = badRequest("obsolete line folding");
      return 0;
    }
    lastWasNewline_ = c == '\n';
  }
  headDone_ = parser_.is_header_done();
  return used;
}

std::optional<Refusal> Http1Reader::TakeRequest(Request& r) {
  RequestParser& p = parser_;
  if (p.version >= 11 && p.hosts == 0) return badRequest("missing required Host header");
  if (p.hosts > 1) return badRequest("too many Host headers");
  size_t te = p.transferEncodings;
  if (te > 0 && (te > 1 || p.version < 11 || p.contentLengths > 0 ||
                 !base::EqualsIgnoreCase(base::TrimBlanks(p.transferEncoding), "chunked")))
    return badRequest("unsupported transfer encoding");
  r.method = std::move(p.method);
  if (auto st = ParseTarget(r, r.method, p.target); !st) return badRequest(st.error().Message());
  chunked_ = p.chunked();
  identityLeft_ = chunked_ ? 0 : p.content_length().value_or(0);
  if (p.expect && !p.expect->empty()) {
    if (!base::EqualsIgnoreCase(base::TrimBlanks(*p.expect), "100-continue")) return Refusal{417, ""};
    expectContinue_ = p.version >= 11 && !BodyDone();
  }
  r.headers = std::move(p.fields);
  r.contentLength = chunked_ ? -1 : int64_t(identityLeft_);
  return std::nullopt;
}

size_t Http1Reader::PutBody(std::string_view data, std::string& out, size_t limit, error_code& ec) {
  ec = {};
  size_t room = limit > out.size() ? limit - out.size() : 0;
  if (!chunked_) {
    size_t k = std::min({data.size(), size_t(std::min<uint64_t>(identityLeft_, SIZE_MAX)), room});
    out.append(data.data(), k);
    identityLeft_ -= k;
    return k;
  }
  // A decoded chunk is never longer than its encoding, so data.size() bounds the room needed.
  // Beast takes one step per call (a chunk size, chunk data, the last chunk); once the limit is
  // reached nothing more is parsed, so that what follows, well formed or not, is left for the
  // caller to skip (or not) in every case, whether it had arrived yet or not.
  // Beast must not be asked again about bytes it left waiting for more (the last chunk waits
  // for the end of the trailer). When the last chunk is the first, its line is three bytes
  // ("0\r\n"), and Beast takes the bytes it is given again to be at least the shortest end of a
  // body ("0\r\n\r\n"; an assertion in its debug builds): fewer cannot end the body, so they
  // wait with the rest.
  constexpr size_t kShortestEnd = 5;
  if (data.size() <= waiting_ || (lastChunkWaiting_ && data.size() < kShortestEnd)) return 0;
  waiting_ = 0;
  lastChunkWaiting_ = false;
  size_t taken = 0;
  parser_.SetSink(&out, room);
  while (taken < data.size() && !parser_.is_done() && parser_.Room() > 0) {
    size_t used = parser_.put(boost::asio::buffer(data.data() + taken, data.size() - taken), ec);
    taken += used;
    if (ec == http::error::need_more) {
      waiting_ = data.size() - taken;
      // Before any chunk with data, Beast waits on a whole chunk line only at the last chunk.
      lastChunkWaiting_ = !parser_.SawChunk() && data.substr(taken).find("\r\n") != std::string_view::npos;
      ec = {};
      break;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  parser_.SetSink(nullptr, 0);
  return taken;
}

base::Status ParseTarget(Request& r, std::string_view method, std::string_view target) {
  r.target = std::string(target);
  r.path.clear();
  r.rawQuery.clear();
  if (target.empty()) return base::Fail("empty request target");
  std::string_view rest;
  if (target.front() == '/') {
    rest = target;
  } else if (target == "*") {
    if (method != "OPTIONS") return base::Fail("invalid request target");
    r.path.assign(1, '*');
    return base::Ok();
  } else if (size_t scheme = target.find("://"); scheme != std::string_view::npos && scheme > 0) {
    for (char c : target.substr(0, scheme))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return base::Fail("invalid request target");
    rest = target.substr(scheme + 3);
    size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  } else if (method == "CONNECT") {
    return base::Ok();
  } else {
    return base::Fail("invalid request target");
  }
  size_t q = rest.find('?');
  std::string_view escaped = rest.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  if (escaped.find('%') == std::string_view::npos) {
    r.path = std::string(escaped);
    return base::Ok();
  }
  auto decoded = UnescapePath(escaped);
  if (!decoded) return base::Fail(decoded.error());
  r.path = std::move(*decoded);
  return base::Ok();
}

}  // namespace net::detail

// Reads one HTTP/1.1 request from the bytes a connection received: the head, with the checks a
// server makes before any handler sees a request, then the body, decoded, up to a limit.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net::detail {

// The reply to a request that is not served; the connection closes after it.
struct Refusal {
  int status = 400;
  std::string text;
};

// Beast's request parser, taking the head straight into a Request's fields and the decoded
// chunks of a body straight into the caller's string: no copy of the head in between.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string method;
  std::string target;
  unsigned version = 11;
  Headers fields;
  // What the checks before serving need to know of the fields.
  size_t hosts = 0;
  size_t contentLengths = 0;
  size_t transferEncodings = 0;
  std::string transferEncoding;       // the first such field
  std::optional<std::string> expect;  // the first such field

  // Where decoded body bytes go, and how many more may go there.
  void SetSink(std::string* out, size_t room) {
    out_ = out;
    room_ = room;
  }
  size_t Room() const { return room_; }
  // Whether a chunk with data has been read (its end is then expected before the next chunk).
  bool SawChunk() const { return sawChunk_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  size_t on_body_impl(string_view body, error_code& ec) override { return sink(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size != 0) sawChunk_ = true;
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return sink(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
  size_t sink(string_view body, error_code& ec);

  std::string* out_ = nullptr;
  size_t room_ = 0;
  bool sawChunk_ = false;
};

// One request; make a new reader for the next one. Bytes are handed over by the caller, so the
// reader does no I/O and keeps no buffer of its own.
class Http1Reader {
 public:
  // Request line and header fields together; larger heads are refused with 431.
  static constexpr uint32_t kMaxHeadBytes = (1 << 20) + 4096;

  Http1Reader();

  // Parses the head from the front of data, which holds everything received and not yet
  // taken. Returns the bytes taken, which the caller drops from its buffer; the head may be
  // taken in parts, so call again with more until HeadDone. Sets refusal for a head that cannot
  // be served as it stands (malformed, over the size limit, obsolete line folding); nothing
  // more may be put then.
  size_t PutHead(std::string_view data, std::optional<Refusal>& refusal);
  bool HeadDone() const { return headDone_; }
  // Whether any byte of a head has been taken or is pending (an end of stream then cuts a request).
  bool Started() const { return parser_.got_some(); }

  // Once the head is done: fills method, target, path, query, headers and contentLength of r,
  // or refuses what a server must not pass on (missing or repeated Host, a transfer coding other
  // than chunked, a bad target, an expectation other than 100-continue).
  std::optional<Refusal> TakeRequest(Request& r);

  unsigned Version() const { return parser_.version; }
  bool KeepAlive() const { return parser_.keep_alive(); }
  // The client waits for "100 Continue" before it sends the body.
  bool ExpectContinue() const { return expectContinue_; }
  bool BodyDone() const { return chunked_ ? parser_.is_done() : identityLeft_ == 0; }

  // For a body framed by Content-Length: the bytes still to come, which the caller may read
  // straight into the body and report with IdentityRead. Nothing for a chunked body.
  std::optional<uint64_t> IdentityLeft() const {
    return chunked_ ? std::nullopt : std::optional<uint64_t>(identityLeft_);
  }
  void IdentityRead(size_t n) { identityLeft_ -= n; }

  // Decodes body bytes from the front of data and appends them to out, never making out longer
  // than limit. Returns the bytes taken. Fails on a malformed chunked coding.
  size_t PutBody(std::string_view data, std::string& out, size_t limit, boost::system::error_code& ec);

 private:
  RequestParser parser_;
  bool headDone_ = false;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool lastWasNewline_ = false;  // the last head byte taken was a line feed
  uint64_t identityLeft_ = 0;
  size_t waiting_ = 0;             // body bytes the parser saw and left until more come
  bool lastChunkWaiting_ = false;  // ...and they are a last chunk that came first
};

// Reads method and target into r: path (decoded), rawQuery. Fails on a target that is no
// origin-form, absolute-form, "*" (OPTIONS) or authority-form (CONNECT), or a bad escape.
base::Status ParseTarget(Request& r, std::string_view method, std::string_view target);

}  // namespace net::detail

// One request on an HTTP/1.1 connection: the exchange both protocols share with what HTTP/1.1
// keeps of it besides, and the reads of its body from the connection.
#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "net/http1_reader.h"
#include "net/io_deadline.h"
#include "net/read_buffer.h"
#include "net/server_core.h"
#include "net/server_exchange.h"

namespace net::detail {

// Made when the request's first byte arrives and dropped once its reply is sent, so that an
// idle connection holds no request state.
struct Http1Exchange final : Exchange {
  explicit Http1Exchange(boost::asio::io_context::executor_type ex) : wake(ex, kNoDeadline) {}
  Http1Reader reader;
  IoClock::time_point readDeadline = kNoDeadline;   // the whole request, head and body
  IoClock::time_point writeDeadline = kNoDeadline;  // the reply, from the end of the head
  bool sentContinue = false;
  std::optional<std::string> bodyError;  // why reading the body failed

  // While the handler runs the connection waits on wake, which the connection's Wake and
  // WantBody cancel; it also times the start of the watch for a client that goes away.
  boost::asio::steady_timer wake;
  bool watchStarted = false;  // the handler has run long enough: the watch was started
  size_t wantLimit = 0;
  BodyReader::Done wantDone;  // a body read the handler asked for, not yet served
  // A piece of a streamed reply body, read on the pool.
  std::optional<base::Result<std::string>> piece;
};

// The reads of ex's body over its connection's stream and read buffer, each bounded by the
// request's read deadline: first the bytes that came with the head, then from the connection,
// after "100 Continue" when the client waits for it. A body framed by Content-Length is read
// straight into place. A failed read fails every later one the same way (ex.bodyError).
template <class Stream, class Deadline>
class Http1BodyRead {
 public:
  Http1BodyRead(Http1Exchange& ex, Stream& stream, ReadBuffer& buf, Deadline& deadline)
      : ex_(ex), stream_(stream), buf_(buf), deadline_(deadline) {}

  // Starts a read of at most limit bytes into out: sizes out and takes the body bytes that are
  // buffered. Returns the result when that settled the read, nothing when the rest must come
  // from the connection (Finish).
  std::optional<base::Result<std::string>> Begin(size_t limit, std::string& out) {
    if (ex_.bodyError) return base::Fail(*ex_.bodyError);
    if (auto left = ex_.reader.IdentityLeft())
      out.reserve(size_t(std::min<uint64_t>(*left, limit)));
    else
      out.reserve(std::min(limit, std::max(buf_.size(), kChunkedRead)));
    boost::system::error_code ec;
    if (!fillBuffered(out, limit, ec)) return std::nullopt;
    if (ec) return fail(ec);
    return std::move(out);
  }

  // Goes on with a read that Begin left unsettled.
  Task<base::Result<std::string>> Finish(size_t limit, std::string out) {
    if (boost::system::error_code ec = co_await fill(out, limit)) co_return fail(ec);
    co_return out;
  }

  // Reads and discards up to maxBytes of an unread body; true when it all came.
  Task<bool> Drain(size_t maxBytes) {
    if (ex_.bodyError) co_return false;
    size_t total = 0;
    std::string sink;
    while (!ex_.reader.BodyDone()) {
      if (total >= maxBytes) co_return false;
      sink.clear();
      if (boost::system::error_code ec = co_await fill(sink, 8192)) {
        fail(ec);
        co_return false;
      }
      total += sink.size();
    }
    co_return true;
  }

 private:
  // Reads of a chunked body (a body framed by Content-Length is read straight into place).
  static constexpr size_t kChunkedRead = 16 << 10;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  base::Result<std::string> fail(const boost::system::error_code& ec) {
    ex_.bodyError = DescribeReadError(ec, deadline_.Expired());
    return base::Fail(*ex_.bodyError);
  }

  // Appends the buffered body bytes to out. Returns whether the read is settled: it failed,
  // the body ended, or out holds limit bytes.
  bool fillBuffered(std::string& out, size_t limit, boost::system::error_code& ec) {
    Http1Reader& rd = ex_.reader;
    ec = {};
    if (buf_.size() > 0) {
      buf_.consume(rd.PutBody(View(buf_), out, limit, ec));
      if (ec) return true;
    }
    return rd.BodyDone() || out.size() >= limit;
  }

  // Reads body bytes into out until the body ends or out holds limit bytes.
  Task<boost::system::error_code> fill(std::string& out, size_t limit) {
    namespace asio = boost::asio;
    Http1Reader& rd = ex_.reader;
    boost::system::error_code ec;
    if (fillBuffered(out, limit, ec)) co_return ec;
    if (rd.ExpectContinue() && !ex_.sentContinue) {
      ex_.sentContinue = true;
      deadline_.Begin(ex_.writeDeadline, true);
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(kContinue), kNothrow);
      deadline_.End();
      if (ec) co_return ec;
    }
    if (auto left = rd.IdentityLeft()) {
      // Whatever was buffered has been taken above, so the rest comes from the connection.
      size_t filled = out.size();
      out.resize(filled + size_t(std::min<uint64_t>(*left, limit - filled)));
      while (filled < out.size()) {
        size_t n = 0;
        deadline_.Begin(ex_.readDeadline);
        std::tie(ec, n) = co_await stream_.async_read_some(
            asio::buffer(out.data() + filled, out.size() - filled), kNothrow);
        deadline_.End();
        filled += n;
        rd.IdentityRead(n);
        if (ec) break;
      }
      out.resize(filled);
      co_return ec;
    }
    while (!rd.BodyDone() && out.size() < limit) {
      size_t n = 0;
      deadline_.Begin(ex_.readDeadline);
      std::tie(ec, n) = co_await stream_.async_read_some(buf_.prepare(kChunkedRead), kNothrow);
      deadline_.End();
      if (ec) co_return ec;
      buf_.commit(n);
      buf_.consume(rd.PutBody(View(buf_), out, limit, ec));
      if (ec) co_return ec;
    }
    co_return ec;
  }

  Http1Exchange& ex_;
  Stream& stream_;
  ReadBuffer& buf_;
  Deadline& deadline_;
};

}  // namespace net::detail

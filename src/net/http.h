// The HTTP contract shared by the server, the routers and every handler: a request with its
// body reader, a response writer, and the plain-text error reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of the field, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Makes room for n fields in all, so that adding them does not reallocate.
  void Reserve(size_t n) { fields_.reserve(n); }
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body, read by the connection that received it. The asynchronous read costs the
// connection a buffer and a timer, never a thread; the blocking read is for handlers that run
// on a thread of their own.
class BodyReader {
 public:
  using Done = std::move_only_function<void(base::Result<std::string>)>;
  virtual ~BodyReader() = default;
  // Reads the body, stopping without error after `limit` bytes, and blocks the calling thread
  // until then; fails on an I/O thread. Fails when the connection is lost, the read time-out
  // passes or the transfer coding is malformed. The first read of a request that asked for
  // "100 Continue" sends it.
  virtual base::Result<std::string> ReadAll(size_t limit) = 0;
  // The same read without waiting: done gets what ReadAll would return, on the request's own
  // thread, after the handler has returned. For handlers that defer their reply
  // (ResponseWriter::Defer); at most once per request. This default calls ReadAll and done
  // before it returns, for readers that never wait.
  virtual void ReadAsync(size_t limit, Done done) { done(ReadAll(limit)); }
};

struct Request {
  std::string method;
  std::string target;    // request-target as received
  std::string path;      // decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  int64_t contentLength = 0;  // declared body length; -1 when not declared (chunked)
  std::string remoteAddr;     // peer "host:port"; IPv4 peers never in IPv4-mapped form
  bool tls = false;
  base::Context ctx;  // ends when the client goes away or the server abandons the request
  BodyReader* body = nullptr;
  std::map<std::string, std::string, std::less<>> params;  // {name} wildcards of the matched pattern

  std::string_view Param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
};

// A reply body sent in pieces as they are read, for a body too large to hold in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, sent as Content-Length; Read hands out exactly that many.
  virtual uint64_t Size() const = 0;
  // The next piece, of at most max bytes and never empty before the end. Called on a thread that
  // may block, never on an I/O thread. An error, or a body that ends early, cuts the reply
  // short: the connection is closed, and the client sees a body shorter than announced.
  virtual base::Result<std::string> Read(size_t max) = 0;
};

// Finishes a deferred reply (see ResponseWriter::Defer).
using Resume = std::move_only_function<void(std::move_only_function<void()> finish)>;

// Collects a reply; the server sends it when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 when none was set.
  virtual void Write(std::string_view data) = 0;
  // Lets the handler return before it has answered. The server then waits until the returned
  // Resume is called (exactly once, from any thread, even before the handler returns) with a
  // function that finishes the reply; it runs that function on the request's own thread and
  // sends the reply. The request and this writer stay valid until then. Empty where the caller
  // cannot wait: the handler must then answer before it returns.
  virtual Resume Defer() { return {}; }
  // Sends the body from source once the handler has returned, in place of anything written; the
  // write time-out then bounds the head and each piece, from when each is written, rather than
  // the whole reply from the end of the request header, and the source is
  // destroyed off the I/O threads. Where the reply cannot be streamed (HTTP/2) the source comes
  // back, and the handler must answer otherwise; null when it was taken.
  virtual std::unique_ptr<BodySource> SetBodySource(std::unique_ptr<BodySource> source) { return source; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", then status and message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

// The JSON reply: Content-Type "application/json", the status, then json + "\n".
void WriteJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace net

// What serving one request is over either protocol: the reply a handler builds, the request's
// way to its handler (inline or on the pool) and the handler's life until its reply is complete,
// and the fields of the reply's head. HTTP/1.1 and HTTP/2 differ only in how they carry it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/http_server.h"
#include "net/router.h"

namespace net::detail {

// The reply a handler builds; sent whole when its reply is complete, or with its body from a
// BodySource where the connection can stream one.
class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& Fields() const { return headers_; }
  const std::string& Body() const { return body_; }
  // True when the handler asked for the connection to be closed (Connection: close).
  bool WantsClose() const;
  Resume Defer() override { return deferrer ? deferrer() : Resume(); }
  // What Defer hands out, where the connection can wait for a deferred reply.
  std::move_only_function<Resume()> deferrer;
  std::unique_ptr<BodySource> SetBodySource(std::unique_ptr<BodySource> source) override {
    if (!streamable) return source;
    source_ = std::move(source);
    return nullptr;
  }
  // Set by a connection that can send a body from a BodySource.
  bool streamable = false;
  BodySource* Source() const { return source_.get(); }
  std::unique_ptr<BodySource> TakeSource() { return std::move(source_); }
  // The length of the body to send: the source's when there is one.
  uint64_t BodySize() const { return source_ ? source_->Size() : body_.size(); }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  std::unique_ptr<BodySource> source_;
};

// The handler chosen for one request and where it may run.
struct Dispatch {
  Router::Selection selection;  // when the server serves a Router
  bool isInline = false;
};

class Exchange;

// What an exchange needs of the connection that carries it. Every call comes on the
// connection's thread.
class ExchangeHost {
 public:
  virtual ~ExchangeHost() = default;
  virtual boost::asio::io_context::executor_type Executor() = 0;
  // The connection, held by work on other threads that may still reach it (a pool handler, a
  // deferred reply, a body read asked from there).
  virtual std::shared_ptr<ExchangeHost> Keep() = 0;
  // A body read that ex's handler asks for (BodyReader::ReadAsync).
  virtual void WantBody(Exchange& ex, size_t limit, BodyReader::Done done) = 0;
  // Work on another thread for ex has been applied here: its handler returned on the pool, its
  // deferred reply was finished, or it asked for its body. See whether the reply is complete.
  virtual void Wake(Exchange& ex) = 0;
};

// One request and the life of its handler, the same over both protocols. The connection fills
// in the request, calls Start, serves the body reads asked for, and sends the reply once
// ReplyComplete holds; it keeps the exchange until then, even when the client is gone, as the
// handler may still use it.
class Exchange {
 public:
  Exchange() : body_(this) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() = default;

  Request req;
  BufferedResponse resp;

  // Serves req, whose head is complete: gives it the peer, whether it came over TLS, its body
  // reader and a context (ended already when the server has abandoned its requests); answers
  // OPTIONS *; else picks its handler and runs it here when it is inline, else on the server's
  // pool, or answers 503 when the pool is full. Call on host's thread. When Start returns, the
  // reply may be complete already (an inline handler that did not defer it); otherwise host
  // hears of each step through Wake. streamable: the connection can send a BodySource.
  void Start(const HttpServer::Core& core, ExchangeHost& host, const std::string& remote, bool tls,
             bool streamable);

  // The one rule of a complete reply: the handler has returned, and it did not defer its reply
  // or its deferred reply was finished, or the exchange failed (whatever the handler still does
  // then goes unsent).
  bool ReplyComplete() const { return returned_ && (failure_ || !deferred_ || resumed_); }
  // Why the exchange failed (what a handler or its deferred finish threw), if it did.
  const std::optional<std::string>& Failure() const { return failure_; }
  // Reports the failure on standard error as "http: panic serving <remote>: <what>".
  void ReportFailure(std::string_view remote) const;

  // The steps of the handler's life, as the connection or Start notes them on the connection's
  // thread: the handler returned (or threw: failure) or was answered for; it deferred its reply
  // (on its own thread, before it returned); its deferred reply was finished.
  void NoteReturned(std::optional<std::string> failure);
  void NoteDeferred() { deferred_ = true; }
  void NoteResumed(std::optional<std::string> failure);
  // Hands a body read's result to the callback the handler gave; what it throws fails the
  // exchange.
  void Deliver(BodyReader::Done done, base::Result<std::string> read);

 private:
  // req.body: reads the connection serves through its host.
  class Body final : public BodyReader {
   public:
    explicit Body(Exchange* ex) : ex_(ex) {}
    base::Result<std::string> ReadAll(size_t limit) override;
    void ReadAsync(size_t limit, Done done) override;

   private:
    Exchange* ex_;
  };

  Resume resumer();

  Body body_;
  const HttpServer::Core* core_ = nullptr;
  ExchangeHost* host_ = nullptr;
  Dispatch dispatch_;
  bool returned_ = false;
  bool deferred_ = false;  // set on the handler's thread before it returns
  bool resumed_ = false;
  std::optional<std::string> failure_;
};

// Which protocol a reply head is for. HTTP/2 forbids more of the fields that only mean
// something to one HTTP/1.1 connection.
enum class Wire { Http1, Http2 };

// The fields of resp's head, the same over both protocols, each handed to field(name, value)
// in order: the handler's own whose name is a token, with line breaks and NULs in their values
// turned into spaces, but neither Content-Length nor the connection's own fields (Connection,
// Transfer-Encoding; over HTTP/2 also Keep-Alive, Proxy-Connection, Upgrade); then, where a
// body is allowed, Content-Type for an untyped non-empty body and Content-Length (for a HEAD
// reply without its body, the length the handler stated, if any); then Date unless the handler
// set one. Returns whether a body (resp.Body(), or the source's) is to follow. The views handed
// to field last until the next call.
template <class Field>
bool ReplyFields(const BufferedResponse& resp, bool head, Wire wire, Field&& field);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second per thread.
std::string_view HttpDate();

// BodyReader::ReadAll for readers built on ReadAsync: waits for the read on the calling thread,
// which must not be an I/O thread (the read needs it).
base::Result<std::string> ReadAllBlocking(BodyReader& body, size_t limit);

// ---- the parts of ReplyFields ----
// Fields a connection sets itself over wire, or that it forbids.
bool IsConnectionField(std::string_view name, Wire wire);
// v with CR, LF and NUL turned into spaces: v itself when it has none, else a copy in scratch.
std::string_view CleanFieldValue(std::string_view v, std::string& scratch);
// The decimal text of v in buf.
std::string_view FormatCount(uint64_t v, char (&buf)[24]);

template <class Field>
bool ReplyFields(const BufferedResponse& resp, bool head, Wire wire, Field&& field) {
  const int status = resp.Status();
  const bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  bool hasType = false, hasDate = false;
  std::string_view declaredLength;
  std::string scratch;
  for (const auto& [k, v] : resp.Fields().All()) {
    if (!base::IsToken(k) || IsConnectionField(k, wire)) continue;
    if (base::EqualsIgnoreCase(k, "Content-Length")) {
      declaredLength = v;
      continue;
    }
    hasType = hasType || base::EqualsIgnoreCase(k, "Content-Type");
    hasDate = hasDate || base::EqualsIgnoreCase(k, "Date");
    field(std::string_view(k), CleanFieldValue(v, scratch));
  }
  const uint64_t length = resp.BodySize();
  if (bodyAllowed) {
    if (!hasType && length > 0)
      field(std::string_view("Content-Type"), std::string_view("text/plain; charset=utf-8"));
    char digits[24];
    if (!head || length > 0) {
      field(std::string_view("Content-Length"), FormatCount(length, digits));
    } else if (base::AllDigits(declaredLength)) {
      // A HEAD handler may state the length of the body it would have sent.
      field(std::string_view("Content-Length"), declaredLength);
    }
  }
  if (!hasDate) field(std::string_view("Date"), HttpDate());
  return bodyAllowed && !head && length > 0;
}

}  // namespace net::detail

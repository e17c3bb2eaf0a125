// The HTTP/2 server session: nghttp2 parses and frames, this file keeps the streams, hands their
// requests to the host, meters their bodies through flow control and enforces the limits.
#include "net/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "net/http1_reader.h"

namespace net::detail {

namespace {

constexpr auto kNever = H2Clock::time_point::max();
// The initial stream window of HTTP/2, which we keep.
constexpr size_t kStreamWindow = 65535;

H2Clock::time_point after(H2Clock::time_point now, base::Duration d) {
  return d.count() > 0 ? now + d : kNever;
}

// Why the body reads of a session that ended with code failed.
std::string ended(uint32_t code) {
  return std::string("http2: connection ended: ") + nghttp2_http2_strerror(code);
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Session::Callbacks {
  static H2Session& self(void* u) { return *static_cast<H2Session*>(u); }

  static int beginHeaders(nghttp2_session* ng, const nghttp2_frame* f, void* u) {
    H2Session& s = self(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (s.streams_.size() >= s.limits_.maxStreams) {
      // Within the advertised limit as the client counts, but a stream it reset still has its
      // handler running here: this one is refused on its own, and the client may retry it.
      // (nghttp2 itself refuses streams over the limit until the client acknowledged it, and
      // ends the connection for one over it after that, as RFC 9113 lets a server do.)
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_unique<H2Stream>(f->hd.stream_id);
    st->readDeadline = after(H2Clock::now(), s.limits_.readTimeout);
    s.streams_.emplace(f->hd.stream_id, std::move(st));
    ++s.open_;
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    H2Session& s = self(u);
    H2Stream* st = s.find(f->hd.stream_id);
    if (!st) return 0;
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > s.limits_.maxHeaderList) {
      // Header blocks are at most a few frames long (nghttp2 bounds CONTINUATION frames), so a
      // list this long was made by repeating table references: a compression bomb.
      s.terminate(NGHTTP2_COMPRESSION_ERROR);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: counted, not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.empty() || n[0] != ':') {
      st->req.headers.Add(n, v);
    } else if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":scheme") {
      st->scheme = v;
    } else if (n == ":authority") {
      st->authority = v;
    }
    return 0;
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    H2Session& s = self(u);
    bool endStream = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (f->hd.type) {
      case NGHTTP2_DATA: {
        if (f->hd.length == 0 && !endStream) {
          if (++s.emptyData_ > s.limits_.maxEmptyData) s.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
        } else {
          s.emptyData_ = 0;
        }
        if (H2Stream* st = s.find(f->hd.stream_id); st && endStream) st->bodyEnded = true;
        break;
      }
      case NGHTTP2_HEADERS: {
        s.emptyData_ = 0;
        H2Stream* st = s.find(f->hd.stream_id);
        if (!st) break;
        if (endStream) st->bodyEnded = true;
        if (f->headers.cat == NGHTTP2_HCAT_REQUEST && !st->headDone) {
          st->headDone = true;
          st->writeDeadline = after(H2Clock::now(), s.limits_.writeTimeout);
          s.ready_.push_back(st->id);
        }
        break;
      }
      case NGHTTP2_RST_STREAM:
        if (!s.allowReset()) s.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
        break;
      default: break;
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    H2Session& s = self(u);
    H2Stream* st = s.find(id);
    if (!st) {
      // A refused stream: its bytes still count against the connection's window.
      nghttp2_session_consume_connection(ng, len);
      return 0;
    }
    const char* p = reinterpret_cast<const char*>(data);
    switch (st->mode) {
      case H2Stream::BodyMode::Hold:
        st->body.append(p, len);
        st->unconsumed += len;
        break;
      case H2Stream::BodyMode::Read:
        st->body.append(p, std::min(len, st->limit - std::min(st->limit, st->body.size())));
        nghttp2_session_consume(ng, id, len);
        break;
      case H2Stream::BodyMode::Discard: nghttp2_session_consume(ng, id, len); break;
    }
    return 0;
  }

  static int streamClose(nghttp2_session* ng, int32_t id, uint32_t code, void* u) {
    H2Session& s = self(u);
    H2Stream* st = s.find(id);
    if (!st) return 0;
    st->closed = true;
    if (--s.open_ == 0) s.idleSince_ = H2Clock::now();
    if (!st->sent) st->req.ctx.Cancel();  // the client reset it, or we did
    if (!st->bodyEnded && !st->bodyError)
      st->bodyError = std::string("stream reset: ") + nghttp2_http2_strerror(code);
    if (st->unconsumed > 0) nghttp2_session_consume_connection(ng, st->unconsumed);
    st->unconsumed = 0;
    st->mode = H2Stream::BodyMode::Discard;
    st->body.clear();
    if (!st->serving && !st->done) s.streams_.erase(id);
    return 0;
  }

  static int frameSend(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_GOAWAY && f->goaway.error_code != NGHTTP2_NO_ERROR) {
      // nghttp2 ended the session on a connection error it found in the input itself (a
      // frame of a wrong size, a frame on the wrong stream, ...), which it reports to no one.
      self(u).end(ended(f->goaway.error_code));
      return 0;
    }
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
        !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    H2Stream* st = self(u).find(f->hd.stream_id);
    if (!st) return 0;
    st->sent = true;
    self(u).endUnwanted(*st);
    return 0;
  }

  static ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const std::string& b = st->resp.Body();
    size_t n = std::min(length, b.size() - st->replyOffset);
    std::memcpy(buf, b.data() + st->replyOffset, n);
    st->replyOffset += n;
    if (st->replyOffset == b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

H2Session::H2Session(Host& host, H2Limits limits, std::string remote)
    : host_(host),
      limits_(limits),
      remote_(std::move(remote)),
      resetTokens_(double(limits.resetBurst)),
      resetRefill_(H2Clock::now()),
      idleSince_(H2Clock::now()),
      lastActive_(idleSince_) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

bool H2Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::streamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::frameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Received bytes return their window only when taken, so flow control bounds what a stream
  // buffers before its handler reads.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Replies are a few short fields, a date that changes every second among them: a compression
  // table for them would hold up to 4 KB for the connection's life to save some 40 bytes a
  // reply. (The client's table for its requests stays at the default 4 KB: it is the client's
  // to use, and a sender's repeated fields are what it saves most on.)
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
  // The floods nghttp2 measures: unanswered SETTINGS and PING acknowledgements queued for a
  // client that does not read, SETTINGS entries, CONTINUATION frames. RST_STREAM frames are
  // metered by allowReset first, which answers ENHANCE_YOUR_CALM; nghttp2's own limit, one
  // token behind, stays as a backstop.
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_continuations(opt, 8);
  nghttp2_option_set_stream_reset_rate_limit(opt, limits_.resetBurst + 1, limits_.resetRate);
  int rv = makeSession(cb, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  // The stream limit is told, so that a client queues what is beyond it instead of having it
  // refused (see beginHeaders).
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, uint32_t(limits_.maxStreams)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(limits_.maxHeaderList)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  // Room on the connection for every stream's full window, so that streams whose handlers have
  // not read yet never hold up the others.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               int32_t(limits_.maxStreams * kStreamWindow)) == 0;
}

H2Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::Receive(const uint8_t* data, size_t n) {
  if (stopped_ || broken_) return;
  trimmed_ = false;
  lastActive_ = H2Clock::now();
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) fail(int(rv));
  serveReady();
  Pump();
}

void H2Session::fail(int rv) {
  switch (rv) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC: terminate(NGHTTP2_PROTOCOL_ERROR); break;
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS: terminate(NGHTTP2_ENHANCE_YOUR_CALM); break;
    case NGHTTP2_ERR_HEADER_COMP: terminate(NGHTTP2_COMPRESSION_ERROR); break;
    case NGHTTP2_ERR_NOMEM:
      broken_ = true;
      end("http2: out of memory");
      break;
    default:
      terminate(NGHTTP2_INTERNAL_ERROR);  // nothing when a GOAWAY already ends the session
      break;
  }
}

void H2Session::terminate(uint32_t code) {
  if (nghttp2_session_terminate_session(session_, code) != 0) broken_ = true;
  end(ended(code));
}

// The session is over: no input is taken any more and nothing new is sent. So every body read
// fails and every unfinished request's context ends now, not when the socket closes, which a
// client that holds its end open would put off for ever; the handlers can then finish and let
// the connection go.
void H2Session::end(const std::string& why) {
  stopped_ = true;
  goingAway_ = true;
  for (auto& [id, st] : streams_) {
    if (!st->sent) st->req.ctx.Cancel();
    st->replied = st->sent = true;  // nothing more goes out: no write deadline either
    if (!st->bodyEnded && !st->bodyError) st->bodyError = why;
    st->mode = H2Stream::BodyMode::Discard;
    st->body = std::string();
  }
}

bool H2Session::allowReset() {
  auto now = H2Clock::now();
  double refill = std::chrono::duration<double>(now - resetRefill_).count() * double(limits_.resetRate);
  resetRefill_ = now;
  resetTokens_ = std::min(double(limits_.resetBurst), resetTokens_ + refill);
  if (resetTokens_ < 1) return false;
  resetTokens_ -= 1;
  return true;
}

void H2Session::serveReady() {
  std::vector<int32_t> ready = std::move(ready_);
  ready_.clear();
  for (int32_t id : ready) {
    H2Stream* st = find(id);
    if (!st || st->closed || Ended()) continue;
    Request& r = st->req;
    r.method = st->method;
    st->serving = true;
    ++serving_;
    if (auto ok = ParseTarget(r, st->method, st->path); !ok) {
      Error(st->resp, "400 Bad Request: " + ok.error().Message(), 400);
      st->NoteReturned(std::nullopt);
      settle(*st);
      continue;
    }
    if (!st->authority.empty() && !r.headers.Has("host")) r.headers.Add("host", st->authority);
    std::string_view cl = r.headers.Get("content-length");
    int64_t n = 0;
    if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc())
      r.contentLength = n;  // nghttp2 checks its form and that the body matches it
    else
      r.contentLength = st->bodyEnded ? 0 : -1;
    st->expectContinue = base::EqualsIgnoreCase(base::TrimBlanks(r.headers.Get("expect")), "100-continue");
    host_.Serve(*st);
    settle(*st);
  }
}

void H2Session::WantBody(H2Stream& s, size_t limit, BodyReader::Done done) {
  if (s.done) {
    done(base::Fail("http: request body read twice at once"));
    return;
  }
  s.done = std::move(done);
  if (pumping_) repump_ = true;                    // asked from a read's answer: answered in the same Pump
  if (s.mode != H2Stream::BodyMode::Hold) return;  // read or dropped already: answered as it is
  s.limit = limit;
  s.mode = H2Stream::BodyMode::Read;
  if (s.body.size() > limit) s.body.resize(limit);
  giveBack(s);
  // As over HTTP/1.1, the first read is when the client that waits for it is told to go on;
  // a handler that answers without reading sends its final status instead.
  if (s.expectContinue && !s.bodyEnded && !s.bodyError && s.body.size() < limit) sendContinue(s);
}

void H2Session::sendContinue(H2Stream& s) {
  s.expectContinue = false;
  if (s.closed || s.replied || Ended()) return;
  static const std::string status = ":status", code = "100";
  nghttp2_nv nv = field(status, code);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
}

// Returns the window of the bytes a stream holds unconsumed.
void H2Session::giveBack(H2Stream& s) {
  if (s.unconsumed == 0) return;
  if (s.closed)
    nghttp2_session_consume_connection(session_, s.unconsumed);
  else
    nghttp2_session_consume(session_, s.id, s.unconsumed);
  s.unconsumed = 0;
}

void H2Session::Pump() {
  // An answer may ask for another read or end streams: one loop at a time, by stream id.
  if (pumping_) {
    repump_ = true;
    return;
  }
  pumping_ = true;
  do {
    repump_ = false;
    pumpOnce();
  } while (repump_);
  pumping_ = false;
}

void H2Session::pumpOnce() {
  std::vector<int32_t> due;
  for (auto& [id, st] : streams_) {
    if (!st->done) continue;
    bool over = st->mode == H2Stream::BodyMode::Read && st->body.size() >= st->limit;
    if (st->bodyError || st->bodyEnded || over || st->mode == H2Stream::BodyMode::Discard) due.push_back(id);
  }
  for (int32_t id : due) {
    H2Stream* st = find(id);
    if (!st || !st->done) continue;
    BodyReader::Done done = std::move(st->done);
    st->done = nullptr;
    base::Result<std::string> read = st->bodyError ? base::Result<std::string>(base::Fail(*st->bodyError))
                                                   : base::Result<std::string>(std::move(st->body));
    st->body = std::string();
    st->mode = H2Stream::BodyMode::Discard;
    giveBack(*st);
    st->Deliver(std::move(done), std::move(read));
    if (!settle(*st) && st->closed && !st->serving) streams_.erase(st->id);
  }
}

void H2Session::Settle(H2Stream& s) {
  settle(s);
}

// Completes s when its reply is complete and not yet sent; true then (s may be gone).
bool H2Session::settle(H2Stream& s) {
  if (!s.serving || !s.ReplyComplete()) return false;
  complete(s);
  return true;
}

void H2Session::complete(H2Stream& s) {
  if (!s.serving) return;
  s.serving = false;
  --serving_;
  s.done = nullptr;  // a read the handler no longer waits for
  if (s.Failure()) {
    s.ReportFailure(remote_);
    reset(s, NGHTTP2_INTERNAL_ERROR);
  } else {
    submitReply(s);
  }
  // The rest of the body is not wanted any more.
  s.mode = H2Stream::BodyMode::Discard;
  s.body = std::string();
  giveBack(s);
  if (s.closed) streams_.erase(s.id);
}

void H2Session::reset(H2Stream& s, uint32_t code) {
  if (!s.closed && !s.replied && !broken_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  s.replied = true;
  s.sent = true;  // nothing more will be sent: no write deadline
}

// A stream whose reply is out and whose body ran out of time: the client is told to stop. A body
// still arriving in time after an early reply is read and dropped instead, since some clients
// (curl 7.88) take a reset during their upload for a failure even after a complete reply.
void H2Session::endUnwanted(H2Stream& s) {
  if (s.sent && !s.closed && !s.bodyEnded && s.bodyError && !Ended())
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

void H2Session::submitReply(H2Stream& s) {
  if (s.closed || s.replied || broken_) return;
  s.replied = true;
  const BufferedResponse& resp = s.resp;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(resp.Fields().All().size() + 4);
  fields.emplace_back(":status", std::to_string(resp.Status()));
  const bool withBody = ReplyFields(resp, s.req.method == "HEAD", Wire::Http2,
                                    [&fields](std::string_view name, std::string_view value) {
                                      std::string lower(name);  // HTTP/2 names are in lower case
                                      for (char& c : lower)
                                        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                                      fields.emplace_back(std::move(lower), std::string(value));
                                    });
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields) nva.push_back(field(k, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = Callbacks::readReply;
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0)
    reset(s, NGHTTP2_INTERNAL_ERROR);
}

void H2Session::TakeOutput(std::string& out, size_t max) {
  bool wasEnded = Ended();
  bool sent = false;
  while (!broken_ && out.size() < max) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      end("http2: " + std::string(nghttp2_strerror(int(n))));
      break;
    }
    if (n == 0) break;
    sent = true;
    if (!outputKnown_) {
      for (PagedBlock& b : paged_)
        if (b.p && data >= b.p && data < b.p + b.size) b.output = outputKnown_ = true;
    }
    out.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  if (sent) {
    trimmed_ = false;
    lastActive_ = H2Clock::now();
  }
  if (!wasEnded && Ended()) Pump();  // the GOAWAY just taken ended the session: reads fail now
}

bool H2Session::Finished() const {
  if (broken_) return true;
  bool wantWrite = nghttp2_session_want_write(session_) != 0;
  if (stopped_) return !wantWrite;
  return !wantWrite && nghttp2_session_want_read(session_) == 0;
}

H2Clock::time_point H2Session::NextDeadline() const {
  H2Clock::time_point next = kNever;
  if (open_ == 0 && !goingAway_) next = after(idleSince_, limits_.readTimeout);
  if (trimPending()) next = std::min(next, lastActive_ + limits_.trimAfter);
  for (const auto& [id, st] : streams_) {
    if (st->closed) continue;
    if (!st->bodyEnded && !st->bodyError) next = std::min(next, st->readDeadline);
    if (!st->sent) next = std::min(next, st->writeDeadline);
  }
  return next;
}

bool H2Session::OnTime(H2Clock::time_point now) {
  if (open_ == 0 && !goingAway_ && now >= after(idleSince_, limits_.readTimeout)) terminate(NGHTTP2_NO_ERROR);
  if (trimPending() && now >= lastActive_ + limits_.trimAfter) Trim();
  for (auto& [id, st] : streams_) {
    if (st->closed) continue;
    if (!st->bodyEnded && !st->bodyError && now >= st->readDeadline) {
      if (!st->headDone) return false;  // the connection can do nothing else meanwhile
      st->bodyError = "i/o timeout";
      st->mode = H2Stream::BodyMode::Discard;
      st->body = std::string();
      giveBack(*st);
      endUnwanted(*st);
    }
    if (!st->sent && now >= st->writeDeadline) {
      if (st->replied) return false;  // the reply is there, and the client does not take it
      st->req.ctx.Cancel();
      reset(*st, NGHTTP2_INTERNAL_ERROR);
    }
  }
  Pump();
  return true;
}

bool H2Session::Drain() {
  if (Ended()) return true;
  if (!goingAway_)
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  goingAway_ = true;
  return open_ == 0;
}

void H2Session::Abandon() {
  for (auto& [id, st] : streams_) st->req.ctx.Cancel();
}

void H2Session::Lost(const std::string& why) {
  broken_ = true;
  end(why);
  Pump();
}

}  // namespace net::detail

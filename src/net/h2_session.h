// The HTTP/2 side of one server connection, without any I/O: an nghttp2 server session fed with
// the bytes the client sent, its streams with their requests, bodies and replies, and the limits
// and deadlines that keep a connection's memory and time bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "net/http.h"
#include "net/server_core.h"
#include "net/server_exchange.h"

struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

namespace net::detail {

using H2Clock = std::chrono::steady_clock;

struct H2Limits {
  // Streams a connection holds at once, advertised as SETTINGS_MAX_CONCURRENT_STREAMS. Those
  // whose handler still runs after the client reset them count too: one more is refused with
  // REFUSED_STREAM.
  size_t maxStreams = 100;
  // Bytes of one decoded header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them
  // (name + value + 32 per field).
  size_t maxHeaderList = 1 << 20;
  // From a stream's opening to the end of its request body, and for a connection with no open
  // stream. <= 0: no limit.
  base::Duration readTimeout{0};
  // From the end of a stream's header block to the last frame of its reply. <= 0: no limit.
  base::Duration writeTimeout{0};
  // Consecutive DATA frames without payload or END_STREAM before the client is told to calm
  // down; nghttp2 counts no such thing.
  size_t maxEmptyData = 100;
  // RST_STREAM frames a client may send at once, and per second after that.
  uint64_t resetBurst = 1000;
  uint64_t resetRate = 33;
  // How long a session in which nothing happens waits before it trims (see H2Session::Trim).
  // Giving pages back costs a TLB shoot-down on the process's other cores and taking them again a
  // fault each (some 30 us in all, about what a small request costs), so a connection between two
  // requests keeps them.
  base::Duration trimAfter = std::chrono::seconds(2);
};

// One request stream: its exchange (req, resp and the handler's life, server_exchange.h) and
// what the session keeps of it. The session owns it; the host's handler may use req and resp
// until its reply is complete, even after the client reset it.
struct H2Stream final : Exchange {
  explicit H2Stream(int32_t streamId) : id(streamId) {}
  const int32_t id;

  // Everything below belongs to the session.
  enum class BodyMode {
    Hold,     // no read asked for yet: bytes wait unconsumed, flow control bounds them
    Read,     // a read is asked for: bytes are taken up to its limit
    Discard,  // the body is no longer wanted: bytes are dropped and their window returned
  };
  std::string method, path, scheme, authority;
  size_t headerBytes = 0;
  bool headDone = false;
  bool bodyEnded = false;       // END_STREAM received (or the read deadline passed)
  bool serving = false;         // the handler was started and its reply is not yet complete
  bool replied = false;         // a reply or a reset was submitted
  bool expectContinue = false;  // the client waits for a 100 before it sends the body
  bool sent = false;            // the reply's last frame went out
  bool closed = false;          // nghttp2 closed the stream
  BodyMode mode = BodyMode::Hold;
  std::string body;       // received body bytes not yet handed to the handler
  size_t unconsumed = 0;  // received bytes whose window has not been given back
  size_t limit = 0;       // of the read asked for
  BodyReader::Done done;  // the read asked for, not yet answered
  std::optional<std::string> bodyError;
  size_t replyOffset = 0;  // reply body bytes handed to nghttp2
  H2Clock::time_point readDeadline = H2Clock::time_point::max();
  H2Clock::time_point writeDeadline = H2Clock::time_point::max();
};

class H2Session {
 public:
  // What the session needs of the connection that carries it.
  class Host {
   public:
    virtual ~Host() = default;
    // The request of s is complete up to its body: start its handler, noting its steps on s
    // (Exchange::Note*). The session sends the reply once it is complete: at once when it is by
    // the time Serve returns, else when Settle is called after the step that completed it.
    virtual void Serve(H2Stream& s) = 0;
  };

  // remote names the client in diagnostics.
  H2Session(Host& host, H2Limits limits, std::string remote);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues the server's SETTINGS and connection window; false when nghttp2 could not start.
  bool Start();
  // Takes bytes received from the client (starting with its connection preface), then starts
  // the handlers of requests that became complete and answers body reads that can be answered.
  void Receive(const uint8_t* data, size_t n);
  // Appends frames to send to out until it holds at least max bytes or nothing is left.
  void TakeOutput(std::string& out, size_t max);
  // Gives the system back the pages of nghttp2's large blocks that hold nothing needed: its
  // frame buffer once every frame in it was taken, and pages of zeros (its table of streams with
  // no stream). Their next use takes them again. Once per spell of idleness; the session does it
  // itself once nghttp2 has taken no input and sent no frame for limits.trimAfter (see OnTime).
  void Trim();
  // Bytes of those pages that are in memory now (mincore), for tests and diagnostics.
  size_t ResidentPagedBytes() const;
  // Trims that gave pages back, in all sessions of the process, in a build with the tests (0 in
  // any other).
  static size_t TrimsDone();
  // True when nothing remains to read or send: the connection closes once out is written.
  bool Finished() const;
  // True once the session is over (a GOAWAY that ends it is queued or sent, or the connection
  // is lost): input is no longer wanted, and every stream's body read has failed.
  bool Ended() const { return stopped_ || broken_; }

  // From the host, on the connection's thread.
  // A body read of s's handler (see BodyReader::ReadAsync); answered by Pump.
  void WantBody(H2Stream& s, size_t limit, BodyReader::Done done);
  // Sends s's reply (or resets s when its exchange failed) if the reply is complete now.
  void Settle(H2Stream& s);
  // Answers the body reads that can be answered now.
  void Pump();

  // The earliest deadline of the connection and its streams (and of an idle session's trim).
  H2Clock::time_point NextDeadline() const;
  // Applies the deadlines that passed by now, and trims a session quiet for trimAfter. Returns
  // false when the connection must close at once: a reply is still unsent at its write deadline
  // (the client does not take it), or a header block never ended.
  bool OnTime(H2Clock::time_point now);

  // Sends GOAWAY: streams in progress finish, no new one starts. True when none is open (or
  // the session is over, so that none will finish).
  bool Drain();
  // Ends the contexts of all requests.
  void Abandon();
  // The connection is gone: body reads fail with why, contexts end.
  void Lost(const std::string& why);
  // Streams whose handler has not completed its reply.
  size_t Serving() const { return serving_; }
  // Streams nghttp2 holds open.
  size_t Open() const { return open_; }

 private:
  struct Callbacks;
  // nghttp2's memory (h2_memory.cpp).
  struct Alloc;
  // Makes session_, its large blocks placed in region_; nghttp2's result.
  int makeSession(nghttp2_session_callbacks* cb, nghttp2_option* opt);
  // A block of a page or more that nghttp2 made when the session started, placed in pages of
  // the session's own (region_) so that Trim can give them back in one call.
  struct PagedBlock {
    uint8_t* p = nullptr;
    size_t size = 0;
    bool output = false;  // nghttp2 writes its frames here: spent once they are taken
  };
  // A trim is due trimAfter after lastActive_. It is due with streams open too (what they need
  // stays), so that the deadline is already in place when the last stream ends: no re-arming
  // of the connection's timer per request.
  bool trimPending() const { return !trimmed_ && !Ended() && region_; }
  H2Stream* find(int32_t id);
  void serveReady();
  bool settle(H2Stream& s);
  void complete(H2Stream& s);
  void submitReply(H2Stream& s);
  void endUnwanted(H2Stream& s);
  void reset(H2Stream& s, uint32_t code);
  void consume(H2Stream& s, size_t n);
  void giveBack(H2Stream& s);
  void release(H2Stream& s);
  void terminate(uint32_t code);
  void fail(int rv);
  void end(const std::string& why);
  void sendContinue(H2Stream& s);
  void pumpOnce();
  bool allowReset();

  Host& host_;
  H2Limits limits_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::vector<int32_t> ready_;  // streams whose head completed during the current Receive
  size_t serving_ = 0;
  size_t open_ = 0;
  size_t emptyData_ = 0;
  double resetTokens_ = 0;
  H2Clock::time_point resetRefill_;
  H2Clock::time_point idleSince_;
  bool goingAway_ = false;  // a GOAWAY is queued or sent: no idle deadline any more
  bool stopped_ = false;    // the session is over: the input is no longer read, nothing new is sent
  bool broken_ = false;     // nghttp2 failed or the connection is gone: nothing more can be sent
  bool pumping_ = false;    // Pump is answering reads (a read asked meanwhile waits for its loop)
  bool repump_ = false;
  bool starting_ = false;           // nghttp2 is making the session: large blocks go to region_
  bool outputKnown_ = false;        // the frame buffer is found among paged_
  bool trimmed_ = false;            // nghttp2 ran nothing since the last Trim
  H2Clock::time_point lastActive_;  // of nghttp2: the last input taken or frame sent
  uint8_t* region_ = nullptr;       // page-aligned, kRegionPages pages; freed with its last block
  size_t regionUsed_ = 0;
  PagedBlock paged_[2];
};

}  // namespace net::detail

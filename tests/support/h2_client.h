// A blocking HTTP/2 client over TLS that writes exactly the frames a test gives it (with a real
// HPACK encoder for well-formed header blocks) and reads the server's frames one by one, for
// tests of how a server treats the wire: requests, limits, floods and broken input.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

namespace h2 {
enum FrameType : uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PUSH_PROMISE = 5,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9,
};
enum Flags : uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4 };
enum ErrorCode : uint32_t {
  NO_ERROR = 0,
  PROTOCOL_ERROR = 1,
  INTERNAL_ERROR = 2,
  FLOW_CONTROL_ERROR = 3,
  FRAME_SIZE_ERROR = 6,
  REFUSED_STREAM = 7,
  CANCEL = 8,
  COMPRESSION_ERROR = 9,
  ENHANCE_YOUR_CALM = 11,
};
}  // namespace h2

struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// What came back on one stream.
struct H2Reply {
  int status = 0;
  std::vector<int> statuses;  // of every header block, informational ones included, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, no pseudo-fields
  std::string body;
  bool ended = false;                 // END_STREAM received
  std::optional<uint32_t> resetCode;  // RST_STREAM received
  std::string Get(std::string_view name) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class H2Client {
 public:
  // Connects to 127.0.0.1:port, handshakes TLS offering alpn, and (when preface) sends the
  // connection preface and an empty SETTINGS frame. rcvbuf > 0 shrinks the socket's receive
  // buffer, for a client that does not read. Null on failure.
  static std::unique_ptr<H2Client> Dial(uint16_t port, bool preface = true, const std::string& alpn = "h2",
                                        int rcvbuf = 0);
  ~H2Client();

  std::string Alpn() const;
  // Ends the connection at once: with a TCP reset when reset, otherwise with a plain close
  // (no TLS close_notify), as a client that crashed or gave up would.
  void Drop(bool reset);
  bool Send(std::string_view bytes);
  bool SendFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // A header block for fields, from this connection's HPACK encoder.
  std::string Encode(const Fields& fields);
  // HEADERS (with END_STREAM when body is empty and !open), then the body in DATA frames of at
  // most 16 KiB, the last with END_STREAM unless open. The body keeps to the server's flow-control
  // windows: when they are used up, frames are read (and kept for Await) until the server opens
  // them again; false when it does not within 5 s.
  bool Request(uint32_t stream, const std::string& method, const std::string& path, const Fields& extra = {},
               std::string_view body = "", bool open = false);
  // GET or POST with the usual pseudo-fields and content-type text/xml.
  bool Post(uint32_t stream, const std::string& path, std::string_view body, const Fields& extra = {});
  // Grants the server more room to send (WINDOW_UPDATE on stream, 0 for the connection).
  bool Grant(uint32_t stream, uint32_t n);

  // Reads the next frame; nothing on end of stream, error or time-out.
  std::optional<H2Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads frames until every one of streams has ended or been reset; the replies seen. Decodes
  // header blocks, answers nothing. Returns early on GOAWAY, close or time-out.
  std::map<uint32_t, H2Reply> Await(const std::vector<uint32_t>& streams,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  H2Reply AwaitOne(uint32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads frames until a header block with a :status arrives on stream (the reply goes on
  // being kept for Await); that status, or nothing on GOAWAY, close or time-out.
  std::optional<int> AwaitStatus(uint32_t stream,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a GOAWAY arrives (its error code) or the connection ends (nothing).
  std::optional<uint32_t> AwaitGoaway(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection within timeout (frames before that are read).
  bool AwaitClosed(std::chrono::milliseconds timeout);
  // The GOAWAY seen so far (error code, last stream id).
  std::optional<std::pair<uint32_t, uint32_t>> Goaway() const { return goaway_; }
  // SETTINGS the server sent, id -> value.
  const std::map<uint16_t, uint32_t>& ServerSettings() const { return settings_; }

 private:
  H2Client() = default;
  bool fill(std::chrono::steady_clock::time_point deadline);
  void note(const H2Frame& f, std::map<uint32_t, H2Reply>& replies);
  int64_t initialWindow() const;
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  void* ctx_ = nullptr;  // SSL_CTX*
  void* deflater_ = nullptr;
  void* inflater_ = nullptr;
  std::string buf_;
  bool eof_ = false;
  std::optional<std::pair<uint32_t, uint32_t>> goaway_;
  std::map<uint16_t, uint32_t> settings_;
  std::map<uint32_t, H2Reply> pending_;  // replies being read
  std::string block_;                    // a header block waiting for its CONTINUATION frames
  // What the server lets us send: on the connection, and per stream beyond the initial window.
  int64_t connWindow_ = 65535;
  std::map<uint32_t, int64_t> streamWindow_;
};

}  // namespace testsupport

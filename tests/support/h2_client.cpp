// Raw HTTP/2 test client: blocking sockets, OpenSSL, and nghttp2's HPACK coder alone.
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/ports.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Clamped at zero because poll() takes a negative time-out as a wait without end. The rest is cut
// down to whole milliseconds, so 0.9 ms left gives 0.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Big-endian, as HTTP/2 sends its numbers; p must hold at least four bytes. The uint8_t step
// matters where char is signed: a byte 0xff would otherwise widen to 0xffffffff and spoil the
// higher bytes.
uint32_t be32(std::string_view p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint32_t(uint8_t(p[3]));
}

}  // namespace

// The first match wins and name must be in lower case. An absent field and an empty one both give
// an empty string.
std::string H2Reply::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// Each handle goes into the client as soon as it exists, so an early return lets the destructor
// free what was made so far.
std::unique_ptr<H2Client> H2Client::Dial(uint16_t port, bool preface, const std::string& alpn, int rcvbuf) {
  std::unique_ptr<H2Client> c(new H2Client());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  // Set before connect(), since TCP settles its window scale during the handshake.
  if (rcvbuf > 0) ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = LoopbackAddr(port);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Sends give up rather than block a test forever on a server that stopped reading.
  timeval tv{3, 0};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  // The server's certificate is not checked, so a self-signed one will do.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  SSL_set_tlsext_host_name(ssl, "localhost");
  // ALPN wants each name behind a length byte: "h2,http/1.1" becomes 2, "h2", 8, "http/1.1". An
  // empty alpn leaves wire empty and the extension is not sent.
  std::string wire;
  for (size_t at = 0; at < alpn.size();) {
    size_t comma = alpn.find(',', at);
    std::string p = alpn.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    wire += char(p.size());
    wire += p;
    at = comma == std::string::npos ? alpn.size() : comma + 1;
  }
  if (!wire.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  SSL_set_fd(ssl, c->fd_);
  if (SSL_connect(ssl) != 1) return nullptr;
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_inflater* i = nullptr;
  if (nghttp2_hd_deflate_new(&d, 4096) != 0 || nghttp2_hd_inflate_new(&i) != 0) return nullptr;
  c->deflater_ = d;
  c->inflater_ = i;
  if (preface && (!c->Send(kPreface) || !c->SendFrame(h2::SETTINGS, 0, 0, ""))) return nullptr;
  return c;
}

H2Client::~H2Client() {
  if (deflater_) nghttp2_hd_deflate_del(static_cast<nghttp2_hd_deflater*>(deflater_));
  if (inflater_) nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_));
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately below. No
  // SSL_shutdown is called, so the server gets no close_notify.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

std::string H2Client::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

void H2Client::Drop(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close() discard unsent data and send a reset instead of the
    // usual FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Keeps the destructor from closing the same number again, and with eof_ stops fill() from
  // reading. Whole frames already in buf_ can still be read.
  fd_ = -1;
  eof_ = true;
}

bool H2Client::Send(std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so the data goes out in pieces of at most 1 MiB. A failure
    // may come after part of it was sent.
    int n = SSL_write(static_cast<SSL*>(ssl_), data.data(), int(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Writes the 9-byte frame head by hand: 24-bit length, type, flags, 31-bit stream id. A payload of
// 300 bytes gives the length bytes 0, 1, 44. Nothing checks that the frame makes sense, so a test
// can send a malformed one.
bool H2Client::SendFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  size_t n = payload.size();
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  f += char((stream >> 24) & 0x7f);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  f += payload;
  return Send(f);
}

// The encoder's table changes with each block, so blocks must reach the server in the order they
// were encoded, with none left out, or the server's decoder falls out of step. An encoding error
// gives an empty block.
std::string H2Client::Encode(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  auto* d = static_cast<nghttp2_hd_deflater*>(deflater_);
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n =
      nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

bool H2Client::Request(uint32_t stream, const std::string& method, const std::string& path,
                       const Fields& extra, std::string_view body, bool open) {
  Fields fields = {{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  bool endNow = body.empty() && !open;
  if (!SendFrame(h2::HEADERS, h2::END_HEADERS | (endNow ? h2::END_STREAM : 0), stream, Encode(fields)))
    return false;
  // The map holds the whole of what may still be sent on the stream, starting from the initial
  // window when first used.
  auto window = [&]() -> int64_t& {
    auto [it, added] = streamWindow_.try_emplace(stream, initialWindow());
    return it->second;
  };
  while (!body.empty()) {
    // 16384 is the largest payload every HTTP/2 peer must accept. With fresh windows of 65535, a
    // body of 70000 goes out as three frames of 16384 and one of 16383; the last 4465 bytes wait
    // for both windows to grow.
    size_t n = size_t(std::min<int64_t>({int64_t(body.size()), 16384, connWindow_, window()}));
    if (n == 0) {
      // ReadFrame itself adds any WINDOW_UPDATE to the windows. The frame still goes to note()
      // because the server may answer before the body is through, and that reply must not be lost.
      auto f = ReadFrame();
      if (!f) return false;
      note(*f, pending_);
      continue;
    }
    connWindow_ -= int64_t(n);
    window() -= int64_t(n);
    bool last = n == body.size();
    if (!SendFrame(h2::DATA, last && !open ? h2::END_STREAM : 0, stream, body.substr(0, n))) return false;
    body.remove_prefix(n);
  }
  return true;
}

// Setting 0x4 is the initial stream window; 65535 is the protocol's default until the server sends
// its own.
int64_t H2Client::initialWindow() const {
  auto it = settings_.find(0x4);
  return it == settings_.end() ? 65535 : int64_t(it->second);
}

bool H2Client::Post(uint32_t stream, const std::string& path, std::string_view body, const Fields& extra) {
  Fields fields = {{"content-type", "text/xml"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return Request(stream, "POST", path, fields, body);
}

bool H2Client::Grant(uint32_t stream, uint32_t n) {
  std::string p = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return SendFrame(h2::WINDOW_UPDATE, 0, stream, p);
}

bool H2Client::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Bytes OpenSSL has already decrypted no longer show on the socket, so polling then could time
  // out with data at hand.
  if (SSL_pending(ssl) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
  }
  char tmp[16384];
  int n = SSL_read(ssl, tmp, sizeof tmp);
  if (n <= 0) {
    int err = SSL_get_error(ssl, n);
    // Counts as progress: ReadFrame calls again with the same deadline, and poll() ends the wait
    // once that has passed.
    if (err == SSL_ERROR_WANT_READ) return true;  // a record not yet whole
    eof_ = true;
    return false;
  }
  buf_.append(tmp, size_t(n));
  return true;
}

std::optional<H2Frame> H2Client::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The length is read only once the 9-byte head is there. On a time-out a partial frame stays in
  // buf_ and the next call goes on with it.
  while (buf_.size() < 9 || buf_.size() < 9 + (size_t(uint8_t(buf_[0])) << 16 |
                                               size_t(uint8_t(buf_[1])) << 8 | uint8_t(buf_[2])))
    if (!fill(deadline)) return std::nullopt;
  size_t len = size_t(uint8_t(buf_[0])) << 16 | size_t(uint8_t(buf_[1])) << 8 | uint8_t(buf_[2]);
  H2Frame f;
  f.type = uint8_t(buf_[3]);
  f.flags = uint8_t(buf_[4]);
  f.stream = be32(std::string_view(buf_).substr(5, 4)) & 0x7fffffff;
  f.payload = buf_.substr(9, len);
  buf_.erase(0, 9 + len);
  // GOAWAY carries the last stream id first and the error code second; the pair is kept the other
  // way round.
  if (f.type == h2::GOAWAY && f.payload.size() >= 8)
    goaway_ = std::make_pair(be32(std::string_view(f.payload).substr(4, 4)), be32(f.payload) & 0x7fffffff);
  if (f.type == h2::WINDOW_UPDATE && f.payload.size() == 4) {
    int64_t inc = be32(f.payload) & 0x7fffffff;
    if (f.stream == 0)
      connWindow_ += inc;
    else
      streamWindow_.try_emplace(f.stream, initialWindow()).first->second += inc;
  }
  // Each entry is a 2-byte id and a 4-byte value: 0, 4, 0, 1, 0, 0 sets id 4 to 65536. No
  // acknowledgement is sent; a test that wants one sends it itself.
  if (f.type == h2::SETTINGS && !(f.flags & h2::ACK))
    for (size_t i = 0; i + 6 <= f.payload.size(); i += 6)
      settings_[uint16_t(uint8_t(f.payload[i]) << 8 | uint8_t(f.payload[i + 1]))] =
          be32(std::string_view(f.payload).substr(i + 2, 4));
  return f;
}

// The HPACK decoder is shared by all streams, so header blocks must pass through here in the order
// they arrived, even for streams nobody waits for. ReadFrame alone does not decode them.
void H2Client::note(const H2Frame& f, std::map<uint32_t, H2Reply>& replies) {
  if (f.stream == 0) return;
  H2Reply& r = replies[f.stream];
  switch (f.type) {
    case h2::HEADERS:
    case h2::CONTINUATION: {
      std::string_view p = f.payload;
      if (f.type == h2::HEADERS) {
        size_t pad = 0;
        if (f.flags & 0x8) {
          pad = uint8_t(p[0]);
          p.remove_prefix(1);
        }
        // The priority fields take five bytes: a 4-byte stream dependency and a weight.
        if (f.flags & 0x20) p.remove_prefix(5);
        p.remove_suffix(std::min(pad, p.size()));
        block_.clear();
      }
      // One buffer is enough for all streams, since HTTP/2 allows no other frame between HEADERS
      // and its CONTINUATION frames.
      block_ += p;
      if (f.type == h2::HEADERS && (f.flags & h2::END_STREAM)) r.ended = true;
      if (!(f.flags & h2::END_HEADERS)) break;
      auto* in = static_cast<nghttp2_hd_inflater*>(inflater_);
      auto* data = reinterpret_cast<const uint8_t*>(block_.data());
      size_t left = block_.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // The final 1 says the block is whole. Each call yields at most one field, hence the loop.
        ssize_t n = nghttp2_hd_inflate_hd2(in, &nv, &flags, data, left, 1);
        if (n < 0) break;
        data += n;
        left -= size_t(n);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          std::string k(reinterpret_cast<char*>(nv.name), nv.namelen);
          std::string v(reinterpret_cast<char*>(nv.value), nv.valuelen);
          if (k == ":status") {
            // A later block overwrites status while statuses keeps them all: 100 then 200 leaves
            // status 200 and statuses {100, 200}.
            r.status = std::atoi(v.c_str());
            r.statuses.push_back(r.status);
          } else
            r.headers.emplace_back(k, v);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(in);
          break;
        }
        if (n == 0 && left == 0) break;
      }
      break;
    }
    case h2::DATA: {
      std::string_view p = f.payload;
      if (f.flags & 0x8) {
        size_t pad = uint8_t(p[0]);
        p.remove_prefix(1);
        p.remove_suffix(std::min(pad, p.size()));
      }
      r.body += p;
      if (f.flags & h2::END_STREAM) r.ended = true;
      break;
    }
    case h2::RST_STREAM:
      if (f.payload.size() == 4) r.resetCode = be32(f.payload);
      break;
    default: break;
  }
}

std::map<uint32_t, H2Reply> H2Client::Await(const std::vector<uint32_t>& streams,
                                            std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto done = [&] {
    for (uint32_t s : streams) {
      auto it = pending_.find(s);
      if (it == pending_.end() || !(it->second.ended || it->second.resetCode)) return false;
    }
    return true;
  };
  while (!done()) {
    auto f = ReadFrame(std::chrono::milliseconds(std::max(remainingMs(deadline), 1)));
    if (!f) break;
    note(*f, pending_);
    // A GOAWAY with code 0 announces an orderly end, in which streams already accepted may still
    // finish, so only an error code stops the wait.
    if (f->type == h2::GOAWAY && f->payload.size() >= 8 &&
        be32(std::string_view(f->payload).substr(4, 4)) != 0)
      break;
    // Frames already buffered are returned without a look at the clock, so a server that keeps
    // sending could otherwise hold the loop past its deadline.
    if (Clock::now() >= deadline) break;
  }
  std::map<uint32_t, H2Reply> out;
  for (uint32_t s : streams) {
    if (auto it = pending_.find(s); it != pending_.end()) {
      // Each reply is handed out once, even one cut short by a time-out; frames that come later
      // start a new one. Replies on other streams stay for a later call.
      out[s] = std::move(it->second);
      pending_.erase(it);
    } else {
      out[s] = H2Reply{};
    }
  }
  return out;
}

H2Reply H2Client::AwaitOne(uint32_t stream, std::chrono::milliseconds timeout) {
  return Await({stream}, timeout)[stream];
}

std::optional<int> H2Client::AwaitStatus(uint32_t stream, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Only a status that arrives during this call counts, so after a 100 a second call waits for the
  // final status.
  size_t seen = pending_[stream].statuses.size();
  while (auto f = ReadFrame(std::chrono::milliseconds(std::max(remainingMs(deadline), 1)))) {
    note(*f, pending_);
    if (pending_[stream].statuses.size() > seen) return pending_[stream].statuses.back();
    if (f->type == h2::GOAWAY) break;
  }
  return std::nullopt;
}

std::optional<uint32_t> H2Client::AwaitGoaway(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (auto f = ReadFrame(std::chrono::milliseconds(std::max(remainingMs(deadline), 1)))) {
    note(*f, pending_);
    if (f->type == h2::GOAWAY) return goaway_->first;
  }
  return std::nullopt;
}

bool H2Client::AwaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (auto f = ReadFrame(std::chrono::milliseconds(std::max(remainingMs(deadline), 1))))
    note(*f, pending_);
  // A time-out leaves eof_ false, which tells a quiet connection from an ended one. A read error
  // counts as closed too.
  return eof_;
}

}  // namespace testsupport

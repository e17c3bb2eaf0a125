// Feeds arbitrary bytes to the HTTP/1.1 request reader as a connection does: the head, the
// checks, the body up to a limit (then the rest skipped), then the next request from what is
// left. Besides crashes, leaks and undefined behaviour it checks that no body is longer than its
// limit, that a body framed by Content-Length is exactly that long, and that the same bytes give
// the same requests whether they arrive whole or in pieces of any size.
//
// Input: one byte choosing the body limit, one seeding the piece sizes, then the bytes received.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "net/http1_reader.h"

namespace {

constexpr int kMaxRequests = 8;
constexpr size_t kLimits[] = {0, 1, 7, 64, 1000, 1 << 16};

// Hands the input over in pieces, as reads from a socket would.
class Wire {
 public:
  Wire(std::string_view data, uint8_t seed) : data_(data), state_(seed | 1u) {}
  // Appends the next piece to buf; false when nothing is left.
  bool More(std::string& buf) {
    if (pos_ >= data_.size()) return false;
    size_t n = whole() ? data_.size() : 1 + next() % 97;
    n = std::min(n, data_.size() - pos_);
    buf.append(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }

 private:
  bool whole() const { return state_ == 0; }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::string_view data_;
  size_t pos_ = 0;
  uint32_t state_;

  friend std::string transcript(std::string_view, size_t, uint8_t, bool);
};

std::string hashOf(const std::string& s) {
  return std::to_string(s.size()) + ":" + std::to_string(std::hash<std::string>{}(s));
}

// What a connection would make of the input: one line per event.
std::string transcript(std::string_view data, size_t limit, uint8_t seed, bool whole) {
  Wire wire(data, seed);
  if (whole) wire.state_ = 0;
  std::string buf, out;
  for (int i = 0; i < kMaxRequests; ++i) {
    net::detail::Http1Reader rd;
    std::optional<net::detail::Refusal> refusal;
    for (;;) {
      if (!buf.empty()) {
        size_t used = rd.PutHead(buf, refusal);
        if (refusal) break;
        if (used > buf.size()) std::abort();
        buf.erase(0, used);
        if (rd.HeadDone()) break;
      }
      if (!wire.More(buf)) break;
    }
    if (refusal) return out + "refused " + std::to_string(refusal->status) + " " + refusal->text + "\n";
    if (!rd.HeadDone()) return out + (rd.Started() || !buf.empty() ? "cut head\n" : "end\n");
    net::Request r;
    if (auto refused = rd.TakeRequest(r))
      return out + "refused " + std::to_string(refused->status) + " " + refused->text + "\n";
    out += r.method + " " + r.path + " ?" + r.rawQuery + " cl=" + std::to_string(r.contentLength) +
           " fields=" + std::to_string(r.headers.All().size()) + " keep=" + std::to_string(rd.KeepAlive()) +
           " continue=" + std::to_string(rd.ExpectContinue()) + "\n";
    auto left = rd.IdentityLeft();
    std::string body;
    boost::system::error_code ec;
    while (!rd.BodyDone() && body.size() < limit) {
      if (!buf.empty()) {
        size_t before = body.size();
        size_t used = rd.PutBody(buf, body, limit, ec);
        if (used > buf.size() || body.size() > limit) std::abort();
        buf.erase(0, used);
        if (ec) break;
        if (used > 0 || body.size() > before) continue;
      }
      if (!wire.More(buf)) break;
    }
    if (ec) return out + "body error " + ec.message() + "\n";
    if (left && rd.BodyDone() && body.size() != *left) std::abort();
    if (left && body.size() > limit) std::abort();
    out += "body " + hashOf(body) + (rd.BodyDone() ? "" : " (more)") + "\n";
    // The rest of a body past the limit is skipped, as the connection does before reusing itself.
    std::string sink;
    while (!rd.BodyDone()) {
      if (!buf.empty()) {
        sink.clear();
        size_t used = rd.PutBody(buf, sink, SIZE_MAX, ec);
        buf.erase(0, used);
        if (ec) break;
        if (used > 0) continue;
      }
      if (!wire.More(buf)) break;
    }
    if (ec) return out + "skip error " + ec.message() + "\n";
    if (!rd.BodyDone()) return out + "cut body\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t limit = kLimits[data[0] % std::size(kLimits)];
  uint8_t seed = data[1];
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string whole = transcript(input, limit, seed, true);
  std::string pieces = transcript(input, limit, seed, false);
  // A head with several faults is refused for whichever is found first, which may depend on
  // how it arrived: all 400s count as one.
  for (std::string* t : {&whole, &pieces}) {
    if (size_t at = t->rfind("refused 400 "); at != std::string::npos)
      t->replace(at, std::string::npos, "refused 400\n");
  }
  // Beast parses the fields of a head that has come in full, and of one that has come whole
  // at once even if unfinished, but waits for the end of a head that arrives in pieces. So a
  // malformed head that never ends is refused when it came at once and cut off otherwise:
  // served neither way.
  const std::string refused = "refused 400\n", cut = "cut head\n";
  if (whole.ends_with(refused) && pieces.ends_with(cut) &&
      whole.substr(0, whole.size() - refused.size()) == pieces.substr(0, pieces.size() - cut.size()))
    return 0;
  if (whole != pieces) {
    std::fprintf(stderr, "WHOLE:\n%s\nPIECES:\n%s\n", whole.c_str(), pieces.c_str());
    std::abort();
  }
  return 0;
}

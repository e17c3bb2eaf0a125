// Feeds arbitrary bytes, after a valid connection preface, to the HTTP/2 server session as a
// connection does: in pieces, with the session's output taken after each, handlers that answer
// at once, fail, or read their body and answer later, and time passing at the end. Besides
// crashes, leaks and undefined behaviour it checks that no body handed to a handler is longer
// than its read limit and that no more streams are served at once than the limit allows. The
// session trims after each turn.
//
// Input: one byte seeding the piece sizes, then the bytes received after the preface.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "net/h2_session.h"

namespace {

using net::detail::H2Clock;
using net::detail::H2Session;
using net::detail::H2Stream;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kReadLimit = 1025;
constexpr size_t kMaxStreams = 8;

class Body final : public net::BodyReader {
 public:
  Body(H2Session& session, H2Stream& s) : session_(session), s_(s) {}
  base::Result<std::string> ReadAll(size_t) override { return base::Fail("no blocking reads here"); }
  void ReadAsync(size_t limit, Done done) override { session_.WantBody(s_, limit, std::move(done)); }

 private:
  H2Session& session_;
  H2Stream& s_;
};

class Host final : public H2Session::Host {
 public:
  void Serve(H2Stream& s) override;
  H2Session* session = nullptr;
  // Deferred replies whose body read has answered: finished after the current input, as the
  // connection finishes them on a later turn of its thread.
  std::deque<std::pair<H2Stream*, std::string>> resumes;
  std::deque<Body> bodies;  // what the streams' req.body point to
};

void Host::Serve(H2Stream& s) {
  if (session->Serving() > kMaxStreams) std::abort();
  s.req.ctx = base::Context::WithCancel(base::Context::Background());
  s.req.body = &bodies.emplace_back(*session, s);
  // The session sends the reply of a handler that returned without deferring it once Serve
  // returns; a deferred one once Settle follows its finish.
  switch (s.req.path.size() % 3) {
    case 0:  // answers at once, without reading
      s.resp.Header().Set("X-Path", s.req.path);
      s.resp.Write("ok");
      s.NoteReturned(std::nullopt);
      break;
    case 1:  // throws
      s.NoteReturned(std::string("boom"));
      break;
    default:  // the intake's way: reads without waiting, answers later
      s.NoteDeferred();
      s.req.body->ReadAsync(kReadLimit, [this, &s](base::Result<std::string> body) {
        if (body && body->size() > kReadLimit) std::abort();
        resumes.emplace_back(&s, body ? "len=" + std::to_string(body->size()) : body.error().Message());
      });
      s.NoteReturned(std::nullopt);
      break;
  }
}

uint32_t next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t state = data[0] | 1u;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Host host;
  net::detail::H2Limits limits;
  limits.maxStreams = kMaxStreams;
  limits.maxHeaderList = 4096;
  limits.readTimeout = std::chrono::seconds(10);
  limits.writeTimeout = std::chrono::seconds(30);
  limits.maxEmptyData = 8;
  limits.resetBurst = 16;
  H2Session session(host, limits, "192.0.2.1:1234");
  host.session = &session;
  if (!session.Start()) return 0;
  std::string out;
  auto turn = [&] {
    while (!host.resumes.empty()) {
      auto [s, text] = host.resumes.front();
      host.resumes.pop_front();
      s->resp.WriteHeader(202);
      s->resp.Write(text);
      s->NoteResumed(std::nullopt);
      session.Settle(*s);
    }
    out.clear();
    session.TakeOutput(out, 1 << 16);
    // The connection trims only once idle, but a trim may come at any point: what it gives back
    // must never be something the session still reads.
    session.Trim();
  };
  session.Receive(reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size());
  turn();
  for (size_t pos = 0; pos < input.size() && !session.Finished();) {
    size_t n = std::min<size_t>(input.size() - pos, 1 + next(state) % 4096);
    session.Receive(reinterpret_cast<const uint8_t*>(input.data() + pos), n);
    pos += n;
    turn();
  }
  // Time passes: every deadline falls due.
  session.OnTime(H2Clock::now() + std::chrono::hours(1));
  turn();
  session.Drain();
  turn();
  session.Lost("unexpected EOF");
  turn();
  return 0;
}

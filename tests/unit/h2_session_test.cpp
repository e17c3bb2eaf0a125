// The HTTP/2 server session alone, driven in memory by nghttp2's own client: the pages it gives
// back once idle, when it does so by itself, and that it serves on as before afterwards.
#include "net/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using net::detail::H2Clock;
using net::detail::H2Limits;
using net::detail::H2Session;
using net::detail::H2Stream;

std::string pattern(size_t n) {
  std::string b(n, 'x');
  for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7 + i / 26) % 26);
  return b;
}

const std::string kBig = pattern(100 << 10);

// Answers at once: GET /big with kBig, anything else with its path; notes each x-token.
class Host final : public H2Session::Host {
 public:
  void Serve(H2Stream& s) override {
    tokens.emplace_back(s.req.headers.Get("x-token"));
    s.resp.Write(s.req.path == "/big" ? kBig : "path=" + s.req.path);
    s.NoteReturned(std::nullopt);
  }
  H2Session* session = nullptr;
  std::vector<std::string> tokens;
};

// nghttp2's client session, in memory. With manualWindow it gives the server room to send only
// when told (Consume), from an initial stream window of window bytes.
class Client {
 public:
  explicit Client(bool manualWindow = false, uint32_t window = 65535) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<Client*>(u)->status[f->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
          static_cast<Client*>(u)->body[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
          static_cast<Client*>(u)->closed[id] = true;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, manualWindow ? 1 : 0);
    nghttp2_session_client_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~Client() { nghttp2_session_del(ng_); }

  // A GET with an x-token, which the client's encoder adds to its dynamic table.
  int32_t Get(const std::string& path, const std::string& token) {
    std::string fields[][2] = {{":method", "GET"},
                               {":scheme", "https"},
                               {":path", path},
                               {":authority", "local"},
                               {"x-token", token}};
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(f[0].data()), reinterpret_cast<uint8_t*>(f[1].data()),
                     f[0].size(), f[1].size(), NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  void Ping() { nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr); }
  // Gives the server room for n more bytes on stream id and on the connection.
  void Consume(int32_t id, size_t n) { nghttp2_session_consume(ng_, id, n); }
  std::string Out() {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(ng_, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), size_t(n));
    return out;
  }
  void In(const std::string& in) {
    ASSERT_EQ(nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(in.data()), in.size()),
              ssize_t(in.size()));
  }

  std::map<int32_t, int> status;
  std::map<int32_t, std::string> body;
  std::map<int32_t, bool> closed;

 private:
  nghttp2_session* ng_ = nullptr;
};

// Passes frames both ways until neither side has more to send.
void exchange(Client& c, H2Session& s) {
  for (int i = 0; i < 1000; ++i) {
    std::string up = c.Out();
    if (!up.empty()) s.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size());
    std::string down;
    s.TakeOutput(down, 1 << 20);
    if (!down.empty()) c.In(down);
    if (up.empty() && down.empty()) return;
  }
  FAIL() << "the two sides never fell quiet";
}

class H2SessionTrim : public ::testing::Test {
 protected:
  void SetUp() override {
    host.session = &session;
    ASSERT_TRUE(session.Start());
  }
  static H2Limits limits() {
    H2Limits l;
    l.trimAfter = 2s;
    return l;
  }
  Host host;
  H2Session session{host, limits(), "192.0.2.1:1"};
};

TEST_F(H2SessionTrim, IdleSessionGivesItsPagesBackAndServesAsBefore) {
  Client c;
  int32_t first = c.Get("/big", "abc");
  exchange(c, session);
  ASSERT_TRUE(c.closed[first]);
  EXPECT_EQ(c.status[first], 200);
  EXPECT_EQ(c.body[first], kBig);
  // The frame buffer carried the reply's frames and the table of streams held the stream.
  EXPECT_GT(session.ResidentPagedBytes(), 0u);
  session.Trim();
  EXPECT_EQ(session.ResidentPagedBytes(), 0u);
  // Replies of many frames again, requests whose fields refer to the client's dynamic table.
  int32_t again = c.Get("/big", "abc");
  int32_t small = c.Get("/small", "abc");
  exchange(c, session);
  EXPECT_EQ(c.body[again], kBig);
  EXPECT_EQ(c.body[small], "path=/small");
  EXPECT_EQ(host.tokens, (std::vector<std::string>{"abc", "abc", "abc"}));
  EXPECT_GT(session.ResidentPagedBytes(), 0u);
}

// A trim with a stream open gives back only what holds nothing: the stream and its reply,
// held up by the client's window meanwhile, go on.
TEST_F(H2SessionTrim, AReplyHeldByFlowControlGoesOnAcrossATrim) {
  Client c(true, 1000);
  int32_t id = c.Get("/big", "abc");
  exchange(c, session);
  ASSERT_FALSE(c.closed[id]);
  ASSERT_EQ(c.body[id].size(), 1000u);
  session.Trim();
  while (!c.closed[id] && c.body[id].size() < kBig.size()) {
    size_t had = c.body[id].size();
    c.Consume(id, 1000);
    exchange(c, session);
    ASSERT_GT(c.body[id].size(), had) << "the reply stopped at " << had;
  }
  EXPECT_TRUE(c.closed[id]);
  EXPECT_EQ(c.body[id], kBig);
  // The next request, on a stream the table must find, is served too.
  int32_t next = c.Get("/small", "abc");
  exchange(c, session);
  EXPECT_EQ(c.body[next], "path=/small");
}

// The session trims once it has been idle for trimAfter, and then asks for no further wake-up
// until something happens: a due trim that cannot be done (a frame still queued) does not fall
// due again at once, which would spin the connection's timer.
TEST_F(H2SessionTrim, TrimsItselfOnceIdleAndOnlyOnce) {
  Client c;
  int32_t id = c.Get("/small", "abc");
  exchange(c, session);
  ASSERT_TRUE(c.closed[id]);
  auto idle = H2Clock::now();
  EXPECT_LE(session.NextDeadline(), idle + 2s);
  EXPECT_TRUE(session.OnTime(idle + 1s));
  EXPECT_GT(session.ResidentPagedBytes(), 0u);
  EXPECT_TRUE(session.OnTime(idle + 2s + 10ms));
  EXPECT_EQ(session.ResidentPagedBytes(), 0u);
  EXPECT_EQ(session.NextDeadline(), H2Clock::time_point::max());

  // A PING whose acknowledgement is still in nghttp2 when the trim falls due.
  c.Ping();
  std::string up = c.Out();
  session.Receive(reinterpret_cast<const uint8_t*>(up.data()), up.size());
  auto pinged = H2Clock::now();
  EXPECT_TRUE(session.OnTime(pinged + 3s));
  EXPECT_EQ(session.NextDeadline(), H2Clock::time_point::max());
  // Once the acknowledgement is taken, the next trim is 2 s away, and then done.
  std::string down;
  session.TakeOutput(down, 1 << 20);
  ASSERT_FALSE(down.empty());
  c.In(down);
  auto sent = H2Clock::now();
  EXPECT_GE(session.NextDeadline(), sent + 2s - 100ms);
  EXPECT_LE(session.NextDeadline(), H2Clock::now() + 2s);
  EXPECT_TRUE(session.OnTime(H2Clock::now() + 2s + 10ms));
  EXPECT_EQ(session.ResidentPagedBytes(), 0u);
}

}  // namespace

// The webhook intake handler with a real SQLite queue, real metrics, real
// capture files and a real notification target; only the request side is played
// by an in-memory body reader.
#include "relay/handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "prom/exposition.h"
#include "prom/registry.h"
#include "relay/store/sqlite/sqlite_store.h"
#include "support/encoding.h"
#include "support/http_target.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using Recorder = testsupport::RecordingWriter;

// The body as the HTTP layer would hand it over: at most `limit` bytes, or a
// read failure.
class Body : public net::BodyReader {
 public:
  // With failure set, a read fails whatever data holds, so a test needs no body text to play a
  // broken connection.
  explicit Body(std::string data, std::optional<std::string> failure = std::nullopt)
      : data_(std::move(data)), failure_(std::move(failure)) {}
  // Both counters are set before the failure is considered, so a failed read is counted too.
  // substr cuts at limit without an error: a 20000-byte body read with limit 10001 comes back as
  // 10001 bytes, and the caller must tell from the size that there was more.
  base::Result<std::string> ReadAll(size_t limit) override {
    ++reads;
    lastLimit = limit;
    if (failure_) return base::Fail(*failure_);
    return data_.substr(0, limit);
  }
  // Zero after a request shows that the handler decided from the request line and headers alone.
  int reads = 0;
  size_t lastLimit = 0;

 private:
  std::string data_;
  std::optional<std::string> failure_;
};

// Binary mode keeps the bytes as they are on disk, so they compare exactly with what was sent. A
// file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Left at its defaults this is a request the handler accepts, so a test changes just the field it
// is about and a refusal can be put down to that field.
struct Call {
  std::string method = "POST";
  std::string path = "/webhook";
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/xml"}};
  std::string body = "<Envelope/>";
  // May disagree with the body on purpose: 10001 over an 11-byte body tests the declared length by
  // itself, and -1 stands for a chunked request of unknown length.
  std::optional<int64_t> contentLength;  // default: the body's length
  std::optional<std::string> readFailure;
  std::string peer = "192.0.2.10:51234";
  std::optional<base::Context> ctx;  // the request's context; default: never ends
};

// One relay with everything real but the request. The members lean on each other through
// references and raw pointers, so their order of declaration matters: what is used stands before
// its user and is destroyed after it.
class HandlerTest : public ::testing::Test {
 protected:
  // The target is started before its URL goes into the config. The capture directory is made here
  // because captures() walks it even in tests that expect no capture, and directory_iterator
  // throws on a directory that does not exist.
  void SetUp() override {
    ASSERT_TRUE(target.start());
    auto s = relay::NewSQLiteStore(dir.file("queue.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    config.MaxBodySize = 10000;
    config.TargetURL = target.url("/target");
    std::filesystem::create_directory(dir.file("capture"));
  }
  // Notifications go out in the background, so they get up to 5 s to end before the members they
  // use are destroyed. fwd is null in a test that never called handler().
  void TearDown() override {
    if (fwd) fwd->WaitIdle(5s);
  }

  // Built at the first use and not in SetUp, so that a test can still change config beforehand.
  // Such changes belong before the first serve(); later calls get the same handler.
  relay::WebhookHandler& handler() {
    if (!handler_) {
      // Notifications capture into a directory of their own, so that only
      // request bodies land in the handler's (two captures within one
      // millisecond share a name).
      fwd = std::make_unique<relay::ErrorForwarder>(config.TargetURL, logger, notifyCapture);
      // Takes fwd as a raw pointer, so the forwarder has to exist by now and must outlive the
      // handler.
      handler_ = std::make_unique<relay::WebhookHandler>(config, *store, logger, metrics, capture, fwd.get());
    }
    return *handler_;
  }

  // Plays one request through the shared handler. Body, request and writer are locals, so this
  // suits only a handler that has answered by the time ServeHTTP returns; the deferred test sets
  // up its own and waits.
  Recorder serve(const Call& c, Body* bodyOut = nullptr) {
    Body body(c.body, c.readFailure);
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    r.contentLength = c.contentLength.value_or(int64_t(c.body.size()));
    r.remoteAddr = c.peer;
    r.body = &body;
    if (c.ctx) r.ctx = *c.ctx;
    Recorder w;
    // atReply is looked up when the reply is written, not copied here, so a test can put in a new
    // check between two calls.
    w.onReply = [&] { atReply(w); };
    handler().ServeHTTP(w, r);
    // Copied after the handler is done, so the caller sees the final read count and limit.
    if (bodyOut) *bodyOut = body;
    return w;
  }

  // What must already have happened when the reply is written.
  std::function<void(Recorder&)> atReply = [](Recorder&) {};

  // Reads a counter from the text exposition as a scraper would. The newline before the key and
  // the space after it make it match a whole series, not a part of a longer name or a comment
  // line. For the 30-character quillet_enqueue_failures_total the number starts 32 characters
  // after the match. A series not found counts as 0, so a misspelt key also gives 0.
  double series(const std::string& key) {
    std::string text = prom::EncodeText(registry.Gather());
    auto pos = text.find("\n" + key + " ");
    return pos == std::string::npos ? 0 : std::stod(text.substr(pos + key.size() + 2));
  }
  double received(const std::string& status) {
    return series("quillet_received_total{status=\"" + status + "\"}");
  }
  double enqueueFailures() { return series("quillet_enqueue_failures_total"); }
  // Returns a copy made under the lock, since background work shares the logger and may add a line
  // while a test looks at the result.
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return lines;
  }
  // Asks with a context of its own, so it works even after the request's context was cancelled. If
  // the store fails, the test is marked failed and the empty list lets it go on without touching a
  // missing value.
  std::vector<relay::Message> queued() {
    auto p = store->GetPending(base::Context(), 1000);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : std::vector<relay::Message>{};
  }
  // The order is whatever the directory gives, which is unspecified; a test with several captures
  // has to sort them or compare them as a set.
  std::vector<std::filesystem::path> captures() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("capture")))
      if (e.path().string().ends_with("-inbound.xml")) out.push_back(e.path());
    return out;
  }

  // Declared first and so destroyed last, after the store and the capture writers whose paths lie
  // inside it.
  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  relay::Config config;
  std::unique_ptr<relay::SQLiteStore> store;
  prom::Registry registry;
  relay::Metrics metrics{registry};
  // The mutex and the lines stand before the logger, whose sink uses both for as long as the
  // logger exists.
  std::mutex logMu;
  std::vector<std::string> lines;
  base::Logger logger{base::Level::Debug, [this](std::string_view l) {
                        std::lock_guard lk(logMu);
                        lines.emplace_back(l);
                      }};
  relay::DebugLogger capture{dir.file("capture"), &logger};
  relay::DebugLogger notifyCapture{dir.file("notify"), &logger};
  // Before handler_, so that the handler, which holds a plain pointer to it, is destroyed first.
  std::unique_ptr<relay::ErrorForwarder> fwd;
  std::unique_ptr<relay::WebhookHandler> handler_;
};

TEST_F(HandlerTest, AcceptedIsStoredBeforeTheReply) {
  // Runs while the reply is being written, so it proves order and not just outcome: row, counter
  // and log line must all be there before the client can see the 202. A failed ASSERT leaves only
  // this lambda, and the test goes on after it.
  atReply = [this](Recorder& w) {
    ASSERT_EQ(w.status, 202);
    EXPECT_EQ(queued().size(), 1u) << "the 202 comes only after the message is stored";
    EXPECT_EQ(received("accepted"), 1);
    EXPECT_EQ(logLines().size(), 1u);
  };
  Call c;
  c.path = "/webhook";  // the query string of /webhook?source=x never reaches
                        // the path
  c.headers = {{"Content-Type", "text/xml; charset=utf-8"},
               {"SOAPAction", "urn:order#Create"},
               {"X-Orvane-Signature", "abc"},
               {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}};
  // 26 bytes, the size the log record below must give.
  c.body = "<Envelope>order</Envelope>";
  Recorder w = serve(c);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "Accepted");
  EXPECT_FALSE(w.headers.Has("Content-Type"));

  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(msgs[0].SOAPAction, "urn:order#Create");
  EXPECT_EQ(msgs[0].Body, c.body);
  // The header's whole list is kept as the sender's address, not just its first entry, and it
  // takes the place of the peer address.
  EXPECT_EQ(msgs[0].RemoteAddr, "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(msgs[0].Signature, "abc") << "stored even with signature checking off";

  auto log = logLines();
  ASSERT_EQ(log.size(), 1u);
  // The id comes from the stored row, which ties the log record to that very message. The closing
  // brace in the pattern makes remote the last field.
  EXPECT_NE(log[0].find(R"("level":"INFO","msg":"message queued","id":)" + std::to_string(msgs[0].ID) +
                        R"(,"size":26,"remote":"203.0.113.7, 10.0.0.1"})"),
            std::string::npos)
      << log[0];
  ASSERT_EQ(captures().size(), 1u);
  EXPECT_EQ(readFile(captures()[0]), c.body);
  EXPECT_TRUE(target.requests().empty());
}

// The three paths that are let in, with and without the trailing slash. They share one handler and
// one queue, so the counter ends at 3.
TEST_F(HandlerTest, AcceptedPathsAndPeerAddress) {
  for (std::string path : {"/", "/webhook", "/webhook/"}) {
    Call c;
    c.path = path;
    c.headers.emplace_back("X-Forwarded-For", "");  // empty: the peer counts
    EXPECT_EQ(serve(c).status, 202) << path;
  }
  for (const auto& m : queued()) EXPECT_EQ(m.RemoteAddr, "192.0.2.10:51234");
  EXPECT_EQ(received("accepted"), 3);
}

// All these refusals look the same from outside, a 402 with one fixed text; the reason shows only
// in the metric and the log record, which is why each case names both.
TEST_F(HandlerTest, RefusedBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    Call call;
    std::string metric;
    std::string record;
  };
  Call wrongCase;
  wrongCase.path = "/Webhook";
  Call health;
  health.path = "/health";
  Call deeper;
  deeper.path = "/webhook/x";
  Call get;
  // The path stays /webhook, so only the method can be at fault.
  get.method = "GET";
  Call noType;
  noType.headers = {};
  Call emptyType;
  emptyType.headers = {{"Content-Type", ""}};
  Call declared;
  // One byte over MaxBodySize, while the real body has 11 bytes: the refusal must come from the
  // declared length.
  declared.contentLength = 10001;
  Case cases[] = {
      {"/Webhook", wrongCase, "rejected_path",
       R"("level":"WARN","msg":"rejected invalid path","path":"/Webhook","method":"POST","remote":"192.0.2.10:51234"})"},
      {"/health", health, "rejected_path", R"("msg":"rejected invalid path","path":"/health")"},
      {"/webhook/x", deeper, "rejected_path", R"("msg":"rejected invalid path","path":"/webhook/x")"},
      {"GET", get, "rejected_validation",
       R"("level":"WARN","msg":"request validation failed","error":"method not allowed: GET","remote":"192.0.2.10:51234"})"},
      {"no content type", noType, "rejected_validation", R"("error":"missing Content-Type header")"},
      {"empty content type", emptyType, "rejected_validation", R"("error":"missing Content-Type header")"},
      {"declared too long", declared, "rejected_validation", R"("error":"body too large: 10001 > 10000")"},
  };
  for (const auto& c : cases) {
    // The log is emptied so that log[0] belongs to this case. The counters cannot be reset and are
    // compared with their value before the call: rejected_path climbs to 3 over the loop and
    // rejected_validation to 4.
    lines.clear();
    double before = received(c.metric);
    atReply = [&](Recorder&) { EXPECT_EQ(received(c.metric), before + 1) << c.name; };
    Body body("");
    Recorder w = serve(c.call, &body);
    EXPECT_EQ(w.status, 402) << c.name;
    EXPECT_EQ(w.body, "Payment Required\n") << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(body.reads, 0) << c.name;
    auto log = logLines();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_NE(log[0].find(c.record), std::string::npos) << c.name << ": " << log[0];
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(captures().empty());
}

// With no declared length the handler can find the excess only by reading. Log, capture and
// notification each show a different share of the body here.
TEST_F(HandlerTest, BodyOverTheLimitWhileReading) {
  Call c;
  c.contentLength = -1;  // chunked
  c.body = std::string(20000, 'x');
  // A first byte unlike the rest, so an excerpt not taken from the start of the body would fail
  // the Base64 comparison below.
  c.body[0] = '<';
  c.headers.emplace_back("X-Forwarded-For", "<evil>&co");
  Body body("");
  Recorder w = serve(c, &body);
  // One more than MaxBodySize: the extra byte tells a body that is too long from one of exactly
  // 10000 bytes, without reading all 20000.
  EXPECT_EQ(body.lastLimit, 10001u);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, "body too large\n");
  EXPECT_EQ(received("rejected_size"), 1);
  auto log = logLines();
  // At least one and not exactly one, because the forwarder writes to the same logger and may have
  // added its own lines.
  ASSERT_GE(log.size(), 1u);
  EXPECT_NE(
      log[0].find(R"("level":"WARN","msg":"body too large","size":10001,"max":10000,"remote":"<evil>&co"})"),
      std::string::npos)
      << log[0];
  ASSERT_EQ(captures().size(), 1u);
  // The capture holds what was read, cut at 10001 bytes, not the 20000 that were sent.
  EXPECT_EQ(readFile(captures()[0]).size(), 10001u);

  ASSERT_TRUE(target.waitForRequests(1, 5s));
  auto note = target.requests()[0];
  EXPECT_EQ(note.header("X-Forwarder-Error"), "true");
  EXPECT_NE(note.body.find("<ErrorType>receive_validation</ErrorType>"), std::string::npos);
  EXPECT_NE(note.body.find("<ErrorMessage>body too large</ErrorMessage>"), std::string::npos);
  // The header value comes from the client and is escaped for XML here, while the JSON log record
  // above has the same characters as they are.
  EXPECT_NE(note.body.find("<RemoteAddr>&lt;evil&gt;&amp;co</RemoteAddr>"), std::string::npos) << note.body;
  // The notification carries only the first 4096 bytes of the body, in Base64.
  EXPECT_NE(
      note.body.find("<OriginalBody>" + testsupport::Base64(c.body.substr(0, 4096)) + "</OriginalBody>"),
      std::string::npos);
  EXPECT_TRUE(queued().empty());
}

// The other side of the boundary: the read may return up to 10001 bytes but yields 10000, which is
// not over the limit. The length is undeclared, so the check after the read is what decides.
TEST_F(HandlerTest, BodyOfExactlyTheLimitIsAccepted) {
  Call c;
  c.contentLength = -1;
  c.body = std::string(10000, 'y');
  EXPECT_EQ(serve(c).status, 202);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].Body.size(), 10000u);
}

TEST_F(HandlerTest, ReadFailure) {
  Call c;
  c.readFailure = "unexpected EOF";
  Recorder w = serve(c);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "failed to read body\n");
  EXPECT_EQ(received("error"), 1);
  EXPECT_EQ(enqueueFailures(), 0) << "a client's read error is no store failure";
  auto log = logLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(
      log[0].find(
          R"("level":"ERROR","msg":"failed to read body","error":"unexpected EOF","remote":"192.0.2.10:51234"})"),
      std::string::npos)
      << log[0];
  // A failed read hands over no bytes, so there is nothing to capture.
  EXPECT_TRUE(captures().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(HandlerTest, SignatureChecking) {
  // Set before the first serve(), which builds the handler.
  config.ValidateSignature = true;
  config.WebhookSecret = "s3cr3t";
  config.SignatureHeader = "X-Sig";
  const std::string body = "<Envelope>signed</Envelope>";

  Call missing;
  missing.body = body;
  Recorder w = serve(missing);
  // Shows that the capture comes before the signature check; otherwise a refused body would leave
  // no file.
  ASSERT_EQ(captures().size(), 1u) << "the refused body is captured too";
  EXPECT_EQ(readFile(captures()[0]), body);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "invalid signature\n");
  EXPECT_EQ(received("rejected_signature"), 1);
  EXPECT_NE(logLines()[0].find(
                R"("level":"WARN","msg":"invalid signature","remote":"192.0.2.10:51234","header":"X-Sig"})"),
            std::string::npos)
      << logLines()[0];
  ASSERT_TRUE(target.waitForRequests(1, 5s));
  EXPECT_NE(target.requests()[0].body.find("<ErrorMessage>invalid signature</ErrorMessage>"),
            std::string::npos);
  EXPECT_NE(target.requests()[0].body.find("<OriginalBody>" + testsupport::Base64(body) + "</OriginalBody>"),
            std::string::npos);

  // Same body and same handler, now with the hex HMAC of the body under the shared secret. Only
  // this request may be in the queue afterwards.
  Call good = missing;
  good.headers.emplace_back("x-sig", testsupport::HexHMAC(body, "s3cr3t"));  // header names match in any case
  EXPECT_EQ(serve(good).status, 202);
  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Signature, testsupport::HexHMAC(body, "s3cr3t"));
}

TEST_F(HandlerTest, EnqueueFailure) {
  // Closing makes the insert fail while the store object itself stays alive, as the handler still
  // refers to it.
  ASSERT_TRUE(store->Close());
  Recorder w = serve(Call{});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to queue message\n");
  EXPECT_EQ(received("error"), 1);
  EXPECT_EQ(enqueueFailures(), 1);
  auto log = logLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(R"("level":"ERROR","msg":"failed to enqueue message","error":")"), std::string::npos)
      << log[0];
  // Without this wait the check below could pass merely because a notification was still on its
  // way.
  ASSERT_TRUE(fwd->WaitIdle(5s));
  EXPECT_TRUE(target.requests().empty()) << "no notification for a store failure";
}

// The reply and the error metric are those of a store failure; what differs is the separate
// enqueue failure counter, which must stay at 0.
TEST_F(HandlerTest, ClientGoneBeforeTheInsertLeavesNothingQueued) {
  auto gone = base::Context::WithCancel(base::Context());
  gone.Cancel();
  Call c;
  c.ctx = gone;
  Recorder w = serve(c);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to queue message\n");
  EXPECT_NE(logLines().at(0).find(R"("msg":"failed to enqueue message","error":")"), std::string::npos);
  EXPECT_NE(logLines().at(0).find("context canceled"), std::string::npos) << logLines().at(0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(received("error"), 1);
  EXPECT_EQ(enqueueFailures(), 0) << "a client that left is no store failure";
}

}  // namespace

namespace {

// A writer that can wait: the handler may return before answering, and the
// reply is finished by the Resume it got, as the HTTP server does.
class DeferringRecorder : public Recorder {
 public:
  // finish runs outside the lock, and taking the lock afterwards makes what it wrote visible to
  // the thread in wait(). The notification is sent under the lock so that the waiter cannot return
  // and destroy cv while it is still in use.
  net::Resume Defer() override {
    deferred = true;
    return [this](std::move_only_function<void()> finish) {
      finish();
      std::lock_guard lk(mu);
      finished = true;
      cv.notify_all();
    };
  }
  // The predicate covers a reply finished before the wait began. After 10 s it gives false, so a
  // lost reply fails the test and does not hang it.
  bool wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return finished; });
  }
  bool deferred = false;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// A body read as the connection reads it: ReadAsync calls back later, from another thread.
class AsyncBody : public Body {
 public:
  // The base gets its copy before data is moved from, since bases are initialised first. A second
  // copy is needed because the base keeps its own private.
  explicit AsyncBody(std::string data) : Body(data), data_(std::move(data)) {}
  void ReadAsync(size_t limit, Done done) override {
    ++asyncReads;
    lastLimit = limit;
    // Cuts at limit just as ReadAll does. Whatever the handler does in done runs on this thread,
    // not on the one that called ServeHTTP.
    threads.emplace_back([this, limit, done = std::move(done)]() mutable { done(data_.substr(0, limit)); });
  }
  // The threads read data_, so they are joined before the members go; destroying a std::thread
  // still joinable would also end the program.
  ~AsyncBody() override {
    for (auto& t : threads) t.join();
  }
  int asyncReads = 0;

 private:
  std::string data_;
  std::vector<std::thread> threads;
};

}  // namespace

// Where the writer can wait, every outcome is the same as when the caller waits, no
// step blocks (the body is read asynchronously, the capture queued), and a 202
// still comes only once the row is stored.
TEST_F(HandlerTest, DeferredRepliesKeepEveryOutcome) {
  config.ValidateSignature = true;
  config.WebhookSecret = "s3cret";
  config.MaxBodySize = 20;
  // A millisecond apart, so that no capture takes another's name.
  base::ManualClock clock(std::chrono::system_clock::now());
  // This test builds its own capture writer and handler, with no forwarder, so fwd stays null and
  // no notification is sent.
  relay::DebugLogger stepCapture{dir.file("capture"), &logger, &clock};
  relay::WebhookHandler h(config, *store, logger, metrics, stepCapture, nullptr);
  struct Case {
    std::string body;
    bool signedOK;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"<a/>", true, 202, "Accepted"},
      {std::string(20, 'y'), true, 202, "Accepted"},
      {std::string(25, 'x'), true, 413, "body too large\n"},
      {"<c/>", false, 401, "invalid signature\n"},
  };
  // The queue is kept from case to case, so the expected count is a running one: 1, 2, 2, 2.
  size_t stored = 0;
  for (const Case& c : cases) {
    AsyncBody body(c.body);
    net::Request r;
    r.method = "POST";
    r.path = r.target = "/webhook";
    r.remoteAddr = "192.0.2.10:51234";
    r.headers.Add("Content-Type", "text/xml");
    // The signature covers the full body. For the 25-byte case it is thus correct for what was
    // sent, and the 413 shows that size is judged before signature. A bad one is present but
    // wrong, unlike the missing header in SignatureChecking.
    r.headers.Add(config.SignatureHeader, c.signedOK ? testsupport::HexHMAC(c.body, "s3cret") : "00");
    r.contentLength = -1;  // chunked: the size shows only in the body
    r.body = &body;
    DeferringRecorder w;
    size_t want = stored + (c.status == 202 ? 1 : 0);
    w.onReply = [&] {
      if (c.status == 202) {
        EXPECT_EQ(queued().size(), want) << "a 202 comes only once stored";
      }
    };
    clock.Advance(std::chrono::milliseconds(1));
    h.ServeHTTP(w, r);
    ASSERT_TRUE(w.deferred) << c.body << " " << w.status << " " << w.body;
    // ServeHTTP may return before the reply exists, so body, request and writer must stay in place
    // until here, and the results are read only after this.
    ASSERT_TRUE(w.wait()) << c.body;
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
    EXPECT_EQ(body.asyncReads, 1) << c.body;
    EXPECT_EQ(body.reads, 0) << "no blocking read: " << c.body;
    EXPECT_EQ(body.lastLimit, 21u);
    stored = want;
  }
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(received("accepted"), 2);
  auto log = logLines();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find(R"("msg":"message queued")"), std::string::npos);
  EXPECT_NE(log[1].find(R"("msg":"message queued")"), std::string::npos);
  // 21 is MaxBodySize plus one, the most that is read; the 25 bytes sent are never seen in full.
  EXPECT_NE(log[2].find(R"("msg":"body too large","size":21,"max":20)"), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(R"("msg":"invalid signature")"), std::string::npos);
  // Every body that was read is captured, by the capture writer.
  stepCapture.Flush();
  std::vector<std::string> got;
  for (const auto& f : captures()) got.push_back(readFile(f));
  std::sort(got.begin(), got.end());
  // Refused bodies are captured as well, the long one cut to 21 bytes. Both lists are sorted
  // because the directory's order says nothing.
  std::vector<std::string> want = {"<a/>", "<c/>", std::string(20, 'y'), std::string(21, 'x')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got.size(), 4u);
  if (got.size() == 4u) {
    EXPECT_EQ(got, want);
  }
}

// The admin API of the real binary: the token and its lockout from several loopback addresses
// on a clock the test moves, the queue and dead-letter endpoints over a database filled
// directly, the circuit endpoints, the reachability test, readiness near capacity and the
// statistics refresher that feeds the queue gauges; what the store keeps, on either store.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "harness.h"
#include "queue_db.h"
#include "support/http_target.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2e::Do;
using e2e::Relay;
using e2e::RelayEnv;

// The whole header line as curl takes it, and the default of from. TearDownTestSuite searches the
// relay's output for the same token text, so a change of the token has to reach that search too.
const std::string kAuth = "Authorization: Bearer test-admin-token";

std::string url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The write callback of libcurl, which may hand over one body in several pieces, hence the append.
// Any return value other than size * n makes curl abort the transfer with a write error.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// One request sent from the given loopback source address (all of 127/8 reaches 127.0.0.1).
e2e::Response from(const std::string& source, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {kAuth}) {
  e2e::Response resp;
  CURL* c = curl_easy_init();
  // The "host!" prefix makes curl read the rest as an address to bind to and not as the name of a
  // network interface.
  std::string iface = "host!" + source;
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
  // Replaces only the method word: curl still runs the exchange as a GET, so the PUT and POST
  // requests sent through here carry no body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Ignores proxy settings from the environment; through a proxy the relay would see the proxy's
  // address as its peer, not source.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_slist* hdrs = nullptr;
  // Headers of the same name stay separate lines in the given order, which the test of doubled
  // Authorization headers relies on. curl keeps only a pointer to the list, so it is freed after
  // the transfer.
  for (const auto& h : headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  // A failed transfer does not end the test here: the text goes into error, and the status, which
  // curl gives as 0 when no answer came, fails the caller's comparison.
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) resp.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // The string belongs to the handle and goes with curl_easy_cleanup, so it is copied into the map
  // now; it is null when the answer had no such header.
  if (char* ct = nullptr; curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
    resp.headers["content-type"] = ct;
  // Index 0 is the first header of that name, and -1 selects the last request of the handle.
  // Without the header the key stays out of the map, which retryAfter turns into -1. Other headers
  // are not kept, so a test that needs them uses Do.
  if (curl_header* h = nullptr; curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
    resp.headers["retry-after"] = h->value;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return resp;
}

// Malformed JSON is recorded as a failure with the body shown, and the null value that comes back
// lets callers that check is_array go on.
boost::json::value parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

// Waits until the admin listener answers.
void waitAdmin(const RelayEnv& env) {
  // ASSERT_TRUE returns from the function it stands in, so this helper must be void, and a failure
  // ends the helper but not the test that called it.
  ASSERT_TRUE(e2e::Eventually([&] { return Do(url(env.adminPort, "/health")).status == 200; }));
}

// A clean end is part of what is tested: after SIGTERM the process must exit with 0, and otherwise
// the failure shows its standard error.
void stop(Relay& r) {
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0) << r.Stderr();
}

// ---- lockout ----

class Lockout : public ::testing::Test {
 protected:
  // One relay serves the whole suite, so failure counts and the moved clock carry over from test
  // to test. Each test therefore sends its wrong tokens from loopback addresses no other test
  // uses; a new test needs a fresh one. The clock file is written before the relay starts, so that
  // it is there from the beginning.
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    env = new RelayEnv(dir->file("queue.db"));
    env->vars["QUILLET_LOCKOUT_CLOCK_FILE"] = dir->file("clock");
    offset = 0s;
    writeOffset();
    relay = new Relay(env->vars);
    waitAdmin(*env);
  }
  // The relay is stopped first, so that the search covers what it wrote up to its exit. The
  // directory goes last, because it holds the database and the clock file.
  static void TearDownTestSuite() {
    stop(*relay);
    // The token shows nowhere in what the relay wrote.
    for (const auto& l : relay->StdoutLines()) EXPECT_EQ(l.find("test-admin-token"), std::string::npos) << l;
    EXPECT_EQ(relay->Stderr().find("test-admin-token"), std::string::npos);
    delete relay;
    delete env;
    delete dir;
  }
  // Moves the relay's lockout clock forward.
  static void advance(std::chrono::seconds d) {
    // The file holds the total and not the step, so steps add up: 290s and then 70s write "290s"
    // and then "360s" when the offset began at 0. The total is not reset between tests.
    offset += d;
    writeOffset();
  }
  // The temporary stream is closed at the end of the statement, so the new offset is in the file
  // before the test sends its next request.
  static void writeOffset() { std::ofstream(dir->file("clock"), std::ios::trunc) << offset.count() << "s\n"; }
  static e2e::Response right(const std::string& src) {
    return from(src, "GET", url(env->adminPort, "/admin/circuit"));
  }
  // The Retry-After of a reply as whole seconds; -1 when absent or not a plain integer.
  static int retryAfter(const e2e::Response& r) {
    // The check for digits comes before stoi, which would accept a sign, leading blanks or
    // trailing text. An HTTP date thus gives -1 as well, which fails the lower bounds the tests
    // set.
    auto it = r.headers.find("retry-after");
    if (it == r.headers.end() || it->second.empty() ||
        it->second.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::stoi(it->second);
  }
  static e2e::Response wrong(const std::string& src) {
    return from(src, "GET", url(env->adminPort, "/admin/circuit"), {"Authorization: Bearer wrong"});
  }

  // Static because SetUpTestSuite and TearDownTestSuite are; these two create and delete the
  // objects, and the tests only borrow them.
  static testsupport::TempDir* dir;
  static RelayEnv* env;
  static Relay* relay;
  static std::chrono::seconds offset;
};
testsupport::TempDir* Lockout::dir;
RelayEnv* Lockout::env;
Relay* Lockout::relay;
std::chrono::seconds Lockout::offset;

TEST_F(Lockout, FiveWrongTokensLockEvenTheRightOneUntilTheWindowHasPassed) {
  const std::string src = "127.0.0.2";
  for (int i = 0; i < 5; i++) {
    auto r = wrong(src);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, "Unauthorized\n");
  }
  // Sent with the right token, so that a 429 can come only from the lock and not from the token.
  auto locked = right(src);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "Too many failed attempts. Try again later.\n");
  EXPECT_EQ(locked.headers["content-type"], "text/plain; charset=utf-8");
  // The seconds left of the five minutes, less what these few requests took.
  EXPECT_GE(retryAfter(locked), 295);
  EXPECT_LE(retryAfter(locked), 300);
  auto rec = relay->WaitForLog("admin access rejected - IP locked out");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("remote").as_string(), src);
  EXPECT_EQ(rec->at("path").as_string(), "/admin/circuit");

  // Health, readiness and the router's own answers stay open to the locked address.
  EXPECT_EQ(from(src, "GET", url(env->adminPort, "/health"), {}).status, 200);
  EXPECT_EQ(from(src, "GET", url(env->adminPort, "/ready"), {}).status, 200);
  EXPECT_EQ(from(src, "GET", url(env->adminPort, "/admin/status"), {}).status, 404);
  EXPECT_EQ(from(src, "GET", url(env->adminPort, "/admin/circuit/reset"), {}).status, 405);

  // Of the 300 seconds 290 have gone, so at most 10 are left; the lower bound of 5 allows for the
  // real time the requests above took.
  advance(290s);
  // This refused request does not prolong the lock: had it begun a new five minutes at 290
  // seconds, the request at 360 seconds would still get 429.
  auto late = right(src);
  EXPECT_EQ(late.status, 429);
  EXPECT_GE(retryAfter(late), 5);
  EXPECT_LE(retryAfter(late), 10);
  advance(70s);  // six minutes after the fifth failure
  auto open = right(src);
  EXPECT_EQ(open.status, 200);
  EXPECT_FALSE(open.headers.contains("retry-after"));
}

TEST_F(Lockout, ARightTokenWipesTheCount) {
  const std::string src = "127.0.0.3";
  for (int i = 0; i < 4; i++) EXPECT_EQ(wrong(src).status, 401);
  EXPECT_EQ(right(src).status, 200);
  // If the right token had not wiped the count, the first of these would be the fifth failure and
  // the second would already get 429.
  for (int i = 0; i < 4; i++) EXPECT_EQ(wrong(src).status, 401);
  EXPECT_EQ(right(src).status, 200);
  // Counting starts again from the wipe: five in a row still lock.
  for (int i = 0; i < 5; i++) EXPECT_EQ(wrong(src).status, 401);
  EXPECT_EQ(right(src).status, 429);
}

// Seven failures are more than the five that lock, but each is a minute past the five-minute
// window when the next one comes, so they do not add up.
TEST_F(Lockout, WrongTokensSixMinutesApartNeverLock) {
  const std::string src = "127.0.0.4";
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(wrong(src).status, 401) << i;
    advance(360s);
  }
  EXPECT_EQ(right(src).status, 200);
}

TEST_F(Lockout, TheLockIsPerAddress) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(wrong("127.0.0.5").status, 401);
  EXPECT_EQ(right("127.0.0.5").status, 429);
  EXPECT_EQ(right("127.0.0.6").status, 200);
  // X-Forwarded-For names no one: the peer decides.
  EXPECT_EQ(
      from("127.0.0.6", "GET", url(env->adminPort, "/admin/circuit"), {kAuth, "X-Forwarded-For: 127.0.0.5"})
          .status,
      200);
  // The reverse case: a locked address does not get free by naming an open one in the header.
  EXPECT_EQ(
      from("127.0.0.5", "GET", url(env->adminPort, "/admin/circuit"), {kAuth, "X-Forwarded-For: 127.0.0.6"})
          .status,
      429);
}

TEST_F(Lockout, RouterAnswersComeFirstAndNeverCount) {
  const std::string src = "127.0.0.7";
  // A path without a route gives 404, a known path with the wrong method 405 and the list of
  // allowed methods. The status must be the same without a token and with a wrong one.
  const struct {
    std::string method, path;
    long status;
    std::string allow;
  } cases[] = {
      {"GET", "/admin/status", 404, ""},
      {"GET", "/admin/circuit/reset", 405, "POST"},
      {"PUT", "/admin/deadletters", 405, "DELETE, GET, HEAD"},
      {"POST", "/health", 405, "GET, HEAD"},
  };
  for (int round = 0; round < 3; round++)
    for (const auto& c : cases) {
      // Goes through Do because the Allow header is checked, which from does not keep.
      auto r = Do(url(env->adminPort, c.path), {.method = c.method});
      EXPECT_EQ(r.status, c.status) << c.path;
      if (!c.allow.empty()) {
        EXPECT_EQ(r.headers["allow"], c.allow) << c.path;
      }
      // These are the requests that could count: four cases in three rounds make twelve wrong
      // tokens from src, far beyond the five that lock.
      EXPECT_EQ(from(src, c.method, url(env->adminPort, c.path), {"Authorization: Bearer wrong"}).status,
                c.status);
    }
  // Twelve router answers to wrong tokens did not count: four real failures do not lock.
  for (int i = 0; i < 4; i++) EXPECT_EQ(wrong(src).status, 401);
  // A 200 shows that the count stood at four at most; a single router answer counted before would
  // have made five and a 429.
  EXPECT_EQ(right(src).status, 200);
}

TEST_F(Lockout, MissingDoubledAndFloodedHeaders) {
  const std::string src = "127.0.0.1";  // where the raw connection below comes from
  const std::string stats = url(env->adminPort, "/admin/queue/stats");
  // Failures are counted along the way: no header, a lower-case scheme, a bare token and a wrong
  // first value make four, one short of the lock, before the right token wipes them.
  EXPECT_EQ(from(src, "GET", stats, {}).status, 401);
  EXPECT_EQ(from(src, "GET", stats, {"Authorization: bearer test-admin-token"}).status, 401);
  EXPECT_EQ(from(src, "GET", stats, {"Authorization: test-admin-token"}).status, 401);
  // The first of two values counts.
  EXPECT_EQ(from(src, "GET", stats, {"Authorization: Bearer nope", kAuth}).status, 401);
  EXPECT_EQ(from(src, "GET", stats, {kAuth, "Authorization: Bearer nope"}).status, 200);  // wipes
  // The right token stands behind 300 wrong ones, so a 401 shows that the first value still
  // decides in a long list. It is the first failure since the wipe.
  std::vector<std::string> many(300, "Authorization: Bearer nope");
  many.push_back(kAuth);
  EXPECT_EQ(from(src, "GET", stats, many).status, 401);
  // A header block past the server's limit is refused before any route, and counts nothing.
  std::string flood;
  // Each line has 8012 bytes with its name and line end, so 200 of them make about 1.6 MB of
  // headers.
  for (int i = 0; i < 200; i++) flood += "X-Filler: " + std::string(8000, 'x') + "\r\n";
  flood += "Authorization: Bearer nope\r\n";
  auto refused =
      testsupport::DoRequest("127.0.0.1", uint16_t(env->adminPort), "GET", "/admin/queue/stats", flood);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  // With the failure from the long list these make four, so the right token still passes. Had the
  // refused block counted, they would make five and the last request would get 429.
  for (int i = 0; i < 3; i++) EXPECT_EQ(from(src, "GET", stats, {}).status, 401);
  EXPECT_EQ(from(src, "GET", stats).status, 200);
}

// ---- queue and dead letters ----

// The suites of what the store keeps, run with the queue on each store.
class AdminQueue : public ::testing::TestWithParam<e2e::Store> {
 protected:
  // A new database of the test's store, which env then uses.
  std::unique_ptr<e2e::QueueDB> useDb(RelayEnv& env) {
    // Call it before the Relay is constructed, since Use changes the variables the relay starts
    // with. The caller owns the database object and declares it ahead of the Relay, so that it is
    // destroyed after it.
    auto db = e2e::QueueDB::New(GetParam(), dir.path());
    db->Use(env.vars);
    return db;
  }
  // A member of the fixture, which is made anew for each test, so no test sees the rows of
  // another.
  testsupport::TempDir dir;
};
INSTANTIATE_TEST_SUITE_P(Stores, AdminQueue, e2e::BothStores(), e2e::StoreName);
using AdminRefresh = AdminQueue;
// The alias shares the fixture but gives the tests a suite name of their own, and gtest needs an
// instantiation for each such name.
INSTANTIATE_TEST_SUITE_P(Stores, AdminRefresh, e2e::BothStores(), e2e::StoreName);
using AdminReady = AdminQueue;
INSTANTIATE_TEST_SUITE_P(Stores, AdminReady, e2e::BothStores(), e2e::StoreName);

// The newline in front keeps the search off comment lines and longer names that end alike, the
// blank behind it off names that only begin alike. Both are skipped by the + 2: for
// "quillet_queue_pending", 21 characters, the number starts 23 after the match. Gives -1 when the
// series is absent, which no expected value equals.
double scrapeValue(const RelayEnv& env, const std::string& series) {
  auto body = Do(url(env.metricsPort, "/metrics")).body;
  size_t at = body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + series.size() + 2));
}

TEST_P(AdminQueue, EmptyQueueAndMissingIds) {
  RelayEnv env(dir.file("queue.db"), "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  auto db = useDb(env);
  Relay r(env.vars);
  waitAdmin(env);
  auto admin = [&](const std::string& method, const std::string& path) {
    return Do(url(env.adminPort, path), {.method = method, .headers = {kAuth}});
  };

  // The cases run in order against one relay. Ids are signed 64-bit integers, so -3 and +5 are
  // accepted, the latter answered as 5, while 1.5 and a number of twenty digits get 400. Deleting
  // or replaying an id that does not exist still answers 200. In the DELETE of
  // /admin/deadletters/replay the last word is taken for an id and refused.
  const struct {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/admin/queue/messages", 200, "[]\n"},
      {"GET", "/admin/deadletters?limit=5", 200, "[]\n"},
      {"GET", "/admin/queue/stats", 200,
       "{\"pending\":0,\"dead\":0,\"queue_bytes\":0,\"oldest_message_age\":\"0s\","
       "\"oldest_message_age_seconds\":0,\"circuit_state\":\"closed\",\"forwarded_today\":0,"
       "\"failed_today\":0,\"consecutive_failures\":0}\n"},
      {"GET", "/admin/circuit", 200,
       "{\"state\":\"closed\",\"consecutive_failures\":0,\"failure_threshold\":3}\n"},
      {"POST", "/admin/deadletters/replay", 200,
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":0}\n"},
      {"DELETE", "/admin/deadletters", 200, "{\"message\":\"Dead letters deleted\",\"purged\":0}\n"},
      {"DELETE", "/admin/queue/messages/12", 200, "{\"deleted\":12,\"message\":\"Message deleted\"}\n"},
      {"DELETE", "/admin/queue/messages/-3", 200, "{\"deleted\":-3,\"message\":\"Message deleted\"}\n"},
      {"DELETE", "/admin/deadletters/9", 200, "{\"deleted\":9,\"message\":\"Dead letter deleted\"}\n"},
      {"POST", "/admin/deadletters/replay/+5", 200,
       "{\"message\":\"Dead letter moved back to queue\",\"replayed\":5}\n"},
      {"POST", "/admin/circuit/reset", 200,
       "{\"current_state\":\"closed\",\"message\":\"Circuit breaker reset to "
       "closed\",\"previous_state\":\"closed\"}\n"},
      {"DELETE", "/admin/queue/messages/abc", 400, "Invalid message ID\n"},
      {"DELETE", "/admin/queue/messages/1.5", 400, "Invalid message ID\n"},
      {"DELETE", "/admin/queue/messages/99999999999999999999", 400, "Invalid message ID\n"},
      {"DELETE", "/admin/deadletters/replay", 400, "Invalid dead letter ID\n"},
      {"POST", "/admin/deadletters/replay/--5", 400, "Invalid dead letter ID\n"},
  };
  for (const auto& c : cases) {
    auto resp = admin(c.method, c.path);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(resp.headers["content-type"],
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8")
        << c.path;
  }
  // The replay of a missing id still counts one; the empty replay-all counts nothing.
  EXPECT_EQ(scrapeValue(env, "quillet_dead_letters_replayed_total"), 1);

  const struct {
    const char* msg;
    const char* key;
    int64_t value;
  } records[] = {
      {"message deleted via admin API", "id", 12},       {"dead letter deleted via admin API", "id", 9},
      {"dead letter replayed via admin API", "id", 5},   {"dead letters replayed via admin API", "count", 0},
      {"dead letters purged via admin API", "count", 0},
  };
  for (const auto& rec : records) {
    // Waits because a record may reach standard output after the reply it belongs to.
    auto got = r.WaitForLog(rec.msg);
    ASSERT_TRUE(got) << rec.msg;
    EXPECT_EQ(got->at("level").as_string(), "INFO");
    EXPECT_EQ(got->at(rec.key).as_int64(), rec.value) << rec.msg;
  }
  auto reset = r.WaitForLog("circuit breaker reset via admin API");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->at("previous_state").as_string(), "closed");
  // Resetting a closed breaker is no change of state. Looking without a wait is enough: a change
  // would be logged ahead of the reset record, which has already been seen.
  EXPECT_FALSE(r.WaitForLog("circuit breaker state changed", 0ms));
  EXPECT_EQ(scrapeValue(env, "quillet_circuit_state{state=\"closed\"}"), 1);
  stop(r);
}

TEST_P(AdminQueue, LimitsDeletesReplaysAndPurge) {
  // The target is a port with no listener, so no delivery succeeds and the counts below follow the
  // admin calls.
  RelayEnv env(dir.file("queue.db"), "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  auto db = useDb(env);
  // 1005 messages lie above the largest accepted limit of 1000, and 60 dead letters above the
  // default of 50, so both bounds show in the listings.
  db->Fill(1005, 60);
  Relay r(env.vars);
  waitAdmin(env);
  auto admin = [&](const std::string& method, const std::string& path) {
    return Do(url(env.adminPort, path), {.method = method, .headers = {kAuth}});
  };
  auto count = [&](const std::string& path) -> size_t {
    auto resp = admin("GET", path);
    EXPECT_EQ(resp.status, 200) << path;
    // A reply that is no array gives the largest size_t, which matches no expected count.
    auto v = parse(resp.body);
    return v.is_array() ? v.as_array().size() : size_t(-1);
  };
  auto stat = [&](const char* key) {
    return parse(admin("GET", "/admin/queue/stats").body).at(key).as_int64();
  };

  // A limit outside 1 to 1000, or one that is no integer, falls back to 50 and is not clamped:
  // 1001 gives 50, not 1000. Of two limits the first counts, but one with a broken escape is
  // passed over, so "%zz" and then 4 gives 4.
  const struct {
    const char* query;
    size_t messages, dead;
  } limits[] = {
      {"", 50, 50},
      {"?limit=0", 50, 50},
      {"?limit=1001", 50, 50},
      {"?limit=abc", 50, 50},
      {"?limit=", 50, 50},
      {"?limit=1.5", 50, 50},
      {"?limit=-5", 50, 50},
      {"?limit=99999999999999999999", 50, 50},
      {"?limit=1", 1, 1},
      {"?limit=1000", 1000, 60},
      {"?limit=+7", 7, 7},
      {"?limit=%2B7", 7, 7},
      {"?limit=55", 55, 55},
      {"?limit=3&limit=9", 3, 3},
      {"?limit=%zz&limit=4", 4, 4},
  };
  for (const auto& l : limits) {
    EXPECT_EQ(count(std::string("/admin/queue/messages") + l.query), l.messages) << l.query;
    EXPECT_EQ(count(std::string("/admin/deadletters") + l.query), l.dead) << l.query;
  }

  auto listed = parse(admin("GET", "/admin/queue/messages?limit=1").body);
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1);
  auto first = listed.as_array()[0].as_object();
  EXPECT_EQ(first.at("id").as_int64(), 1);
  EXPECT_TRUE(first.at("created_at").as_string().ends_with("Z"));
  EXPECT_EQ(first.at("soap_action").as_string(), "urn:x");
  EXPECT_EQ(first.at("body_size").as_int64(), 4);
  EXPECT_EQ(first.at("status").as_string(), "pending");

  EXPECT_EQ(admin("DELETE", "/admin/queue/messages/1").body,
            "{\"deleted\":1,\"message\":\"Message deleted\"}\n");
  // The counts from here on: 1005 - 1 = 1004 pending; the single replay makes 1005 and leaves 59
  // dead, the delete 58; replaying those gives 1005 + 58 = 1063. The replay counter adds 1 + 58 =
  // 59.
  EXPECT_EQ(stat("pending"), 1004);
  EXPECT_EQ(admin("POST", "/admin/deadletters/replay/1").status, 200);
  EXPECT_EQ(admin("DELETE", "/admin/deadletters/2").status, 200);
  EXPECT_EQ(stat("dead"), 58);
  EXPECT_EQ(stat("pending"), 1005);
  EXPECT_EQ(admin("POST", "/admin/deadletters/replay").body,
            "{\"message\":\"Dead letters moved back to queue\",\"replayed\":58}\n");
  EXPECT_EQ(scrapeValue(env, "quillet_dead_letters_replayed_total"), 59);
  EXPECT_EQ(stat("dead"), 0);
  EXPECT_EQ(stat("pending"), 1063);

  // Dead letters that arrive while the relay runs, then purged.
  db->Query(
      "INSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
      "remote_addr, attempts, last_error, reason) SELECT id, created_at, content_type, soap_action, body, "
      "body_size, remote_addr, attempts, '', 'max_age' FROM queue LIMIT 7");
  EXPECT_EQ(admin("DELETE", "/admin/deadletters").body,
            "{\"message\":\"Dead letters deleted\",\"purged\":7}\n");
  EXPECT_EQ(admin("GET", "/admin/deadletters").body, "[]\n");
  // Still 59: purged letters do not count as replayed.
  EXPECT_EQ(scrapeValue(env, "quillet_dead_letters_replayed_total"), 59);
  stop(r);
}

// ---- the refresher and readiness ----

TEST_P(AdminRefresh, QueueGaugesFollowTheQueue) {
  RelayEnv env(dir.file("queue.db"), "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  auto db = useDb(env);
  // Short, so that the gauges catch up within the time Eventually waits.
  env.vars["QUILLET_STATS_REFRESH_INTERVAL"] = "200ms";
  Relay r(env.vars);
  waitAdmin(env);
  // A value of 0, not the -1 of an absent series: the gauge is exported before any message
  // arrives.
  EXPECT_EQ(scrapeValue(env, "quillet_queue_pending"), 0);
  for (int i = 0; i < 3; i++) {
    auto resp = Do(url(env.webhookPort, "/webhook"),
                   {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<Envelope/>"});
    ASSERT_EQ(resp.status, 202) << resp.body;
  }
  // Polled, because the gauge changes with the next refresh and not with the 202 answer. The
  // target refuses connections, so the three messages stay pending.
  EXPECT_TRUE(e2e::Eventually([&] { return scrapeValue(env, "quillet_queue_pending") == 3; }))
      << scrapeValue(env, "quillet_queue_pending");
  // Three bodies of "<Envelope/>", 11 bytes each.
  EXPECT_EQ(scrapeValue(env, "quillet_queue_bytes"), 33);
  stop(r);
}

TEST_P(AdminReady, NearCapacityCountsPendingMessages) {
  RelayEnv env(dir.file("queue.db"), "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  auto db = useDb(env);
  // 90000 is exactly nine tenths of the maximum set below and still counts as ready; one message
  // more does not. With the dead letters added, the sum of 185000 would be far past the limit.
  db->Fill(90000, 95000);  // dead letters do not count
  env.vars["MAX_QUEUE_LEN"] = "100000";
  {
    Relay r(env.vars);
    waitAdmin(env);
    // Both listeners give the same answer, and neither asks for a token.
    for (int port : {env.adminPort, env.webhookPort}) {
      auto resp = Do(url(port, "/ready"));
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, "{\"status\":\"ready\",\"pending\":90000,\"circuit_state\":\"closed\"}\n");
    }
    stop(r);
  }
  // Added between the two relays, after the first has exited, so the second starts with 90001
  // rows.
  db->Insert({{.body = "<m/>", .contentType = "text/xml", .remoteAddr = "192.0.2.1"}});
  Relay r(env.vars);
  waitAdmin(env);
  for (int port : {env.adminPort, env.webhookPort}) {
    auto resp = Do(url(port, "/ready"));
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, "{\"status\":\"not ready\",\"reason\":\"queue near capacity\",\"pending\":90001}\n");
    EXPECT_EQ(resp.headers["content-type"], "application/json");
  }
  stop(r);
}

// ---- test forward ----

// A target that does not parse is refused at start (process tests); the handler's answer to one
// is in the unit tests.
TEST(AdminTestForward, TargetsThatAnswerOrRefuse) {
  testsupport::HttpTarget unavailable;
  ASSERT_TRUE(unavailable.start());
  // Any HTTP answer makes a target reachable, even a 503; only the target that refuses the
  // connection gives an error.
  unavailable.setStatus(503);
  const std::string closed = "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/";
  const struct {
    std::string target;
    bool reachable;
    int64_t status;
    bool error;
  } cases[] = {
      {unavailable.url("/hook"), true, 503, false},
      {closed, false, 0, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    RelayEnv env(dir.file("queue.db"), c.target);
    Relay r(env.vars);
    waitAdmin(env);
    auto resp = Do(url(env.adminPort, "/admin/test-forward"), {.method = "POST", .headers = {kAuth}});
    EXPECT_EQ(resp.status, 200) << c.target;
    auto o = parse(resp.body).as_object();
    EXPECT_EQ(o.at("target").as_string(), c.target);
    EXPECT_EQ(o.at("reachable").as_bool(), c.reachable) << resp.body;
    // The member is left out when no answer came, which is read as 0 here to fit the table.
    EXPECT_EQ(o.contains("status_code") ? o.at("status_code").as_int64() : 0, c.status) << resp.body;
    EXPECT_EQ(o.contains("error"), c.error) << resp.body;
    EXPECT_EQ(o.at("tls_verified").as_bool(), true);
    stop(r);
  }
  auto reqs = unavailable.requests();
  // The queue stayed empty, so the one request the target saw is the test's own: a HEAD on the
  // configured path, without a message.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/hook");
}

// ---- with the breaker open ----

// Opens the breaker through a failed delivery: needs the forward worker.
TEST(AdminCircuit, OpenBreakerInStatisticsReadinessAndReset) {
  testsupport::TempDir dir;
  RelayEnv env(dir.file("queue.db"), "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  // A single failed delivery opens the breaker. The next probe is then an hour away with no
  // jitter, so no second attempt disturbs the counts, and the time left can be checked closely.
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  env.vars["CIRCUIT_PROBE_INTERVAL"] = "1h";
  env.vars["CIRCUIT_PROBE_JITTER"] = "0s";
  // In this notation the sign is reversed: -5:30 lies east of UTC, which is why the times below
  // end in +05:30.
  env.vars["TZ"] = "XST-5:30";
  Relay r(env.vars);
  waitAdmin(env);
  if (!r.WaitForLog("forward worker started", 3s)) GTEST_SKIP() << "this build delivers nothing yet";
  auto admin = [&](const std::string& method, const std::string& path) {
    return Do(url(env.adminPort, path), {.method = method, .headers = {kAuth}});
  };
  ASSERT_EQ(Do(url(env.webhookPort, "/webhook"),
               {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<Envelope/>"})
                .status,
            202);
  // The breaker opens before the worker records the failure on the row: wait for both.
  ASSERT_TRUE(e2e::Eventually([&] {
    return admin("GET", "/admin/circuit").body.find("\"open\"") != std::string::npos &&
           admin("GET", "/admin/queue/stats").body.find("\"failed_today\":1") != std::string::npos;
  }));

  auto stats = parse(admin("GET", "/admin/queue/stats").body).as_object();
  EXPECT_EQ(stats.at("circuit_state").as_string(), "open");
  EXPECT_EQ(stats.at("consecutive_failures").as_int64(), 1);
  EXPECT_EQ(stats.at("failed_today").as_int64(), 1);
  // Exactly one hour if read at once, otherwise 59 minutes and some seconds; the numeric form
  // below allows for up to ten seconds gone.
  std::string in(stats.at("next_probe_in").as_string());
  EXPECT_TRUE(in == "1h0m0s" || in.starts_with("59m")) << in;
  double secs = stats.at("next_probe_in_seconds").to_number<double>();
  EXPECT_GT(secs, 3590);
  EXPECT_LE(secs, 3600);

  // An open breaker alone does not make the relay unready: it still accepts messages and keeps
  // them.
  EXPECT_EQ(Do(url(env.adminPort, "/ready")).body,
            "{\"status\":\"ready\",\"pending\":1,\"circuit_state\":\"open\"}\n");

  auto circuit = parse(admin("GET", "/admin/circuit").body).as_object();
  EXPECT_EQ(circuit.at("failure_threshold").as_int64(), 1);
  // The circuit endpoint gives times in the local zone, unlike the message listing, whose
  // created_at ends in "Z".
  EXPECT_TRUE(circuit.at("last_failure").as_string().ends_with("+05:30"));
  EXPECT_TRUE(circuit.at("next_probe").as_string().ends_with("+05:30"));

  auto listing = parse(admin("GET", "/admin/queue/messages").body);
  ASSERT_TRUE(listing.is_array());
  auto msgs = listing.as_array();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].as_object().at("attempts").as_int64(), 1);
  EXPECT_TRUE(msgs[0].as_object().contains("last_error"));

  // Nothing left to fail on, then the reset: the hook's record comes before the reply.
  EXPECT_EQ(
      admin("DELETE", "/admin/queue/messages/" + std::to_string(msgs[0].as_object().at("id").as_int64()))
          .status,
      200);
  EXPECT_EQ(admin("POST", "/admin/circuit/reset").body,
            "{\"current_state\":\"closed\",\"message\":\"Circuit breaker reset to "
            "closed\",\"previous_state\":\"open\"}\n");
  // Records reach standard output through the log's writer, maybe after the reply.
  ASSERT_TRUE(r.WaitForLog("circuit breaker reset via admin API", 3s));
  // Picks the two kinds of record that matter and keeps their order, so that other records in
  // between do not disturb the comparison: opened by the failure, closed by the reset, then the
  // reset's own record.
  std::vector<std::string> order;
  for (const auto& rec : r.Records()) {
    std::string msg(rec.at("msg").as_string());
    if (msg == "circuit breaker state changed")
      order.push_back(msg + " " + std::string(rec.at("state").as_string()));
    if (msg == "circuit breaker reset via admin API") order.push_back(msg);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"circuit breaker state changed open",
                                             "circuit breaker state changed closed",
                                             "circuit breaker reset via admin API"}));
  EXPECT_EQ(scrapeValue(env, "quillet_circuit_state{state=\"closed\"}"), 1);
  // With the breaker closed no probe is due, and the member is left out rather than set to zero.
  EXPECT_EQ(parse(admin("GET", "/admin/queue/stats").body).as_object().contains("next_probe_in"), false);
  stop(r);
}

}  // namespace

// The operator's toolbox with the real binary and a real target: parking a poison message,
// showing bodies, paging through many dead letters, filtered replays, a pause that outlives a
// restart, answers that dead-letter at once, backups during intake and delivery (checked by the
// sqlite3 program), the schema version, the admin listener over TLS, and bad input. What the
// store keeps runs with the queue on each store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "harness.h"
#include "queue_db.h"
#include "relay/store/sqlite/sqlite_store.h"
#include "relay/store/sqlite/store_sql.h"
#include "support/http_target.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "unit/store_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::Do;
using e2e::Relay;
using e2e::RelayEnv;
using testsupport::HttpTarget;
using testsupport::RecordedRequest;
using testsupport::TargetReply;

// Do takes each header as one ready-made "Name: value" string, so this holds the whole line. A
// test that wants the 401 answer leaves it out.
const std::string kAuth = "Authorization: Bearer test-admin-token";

std::string url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Uses the overload that reports through ec instead of throwing. A malformed body is recorded as a
// failure together with its text and yields a null value, so a caller's as_object() or as_array()
// on it then throws.
boost::json::value parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

// The exit status is part of every test that ends this way: the relay must leave with 0 on
// SIGTERM. The process has gone when this returns, so callers may then open its database with
// another program or count its log records.
void stop(Relay& r) {
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0) << r.Stderr();
}

// A relay on a database of its own (in its own folder, or a schema of its own), delivering to
// target.
struct Fixture {
  // Tests may still change env.vars after construction, because nothing is launched before
  // start(), which hands the variables to the relay.
  explicit Fixture(const std::string& target, e2e::Store store = e2e::Store::SQLite)
      : env(dir.file("queue.db"), target), queue(e2e::QueueDB::New(store, dir.path())) {
    // A short interval lets retries and deliveries happen well within the time-outs the tests wait
    // for.
    env.vars["DRAIN_INTERVAL"] = "20ms";
    queue->Use(env.vars);
  }
  // Sends the admin token but judges nothing, so tests can look at error answers too. The backup
  // test raises the time-out because its answer is tens of megabytes long.
  e2e::Response admin(const std::string& method, const std::string& path, long timeoutMs = 10000) {
    return Do(url(env.adminPort, path), {.method = method, .headers = {kAuth}, .timeoutMs = timeoutMs});
  }
  // For requests that must succeed. A status other than 200 fails the test with the body in the
  // message, and parsing still follows, so a plain-text error adds a second failure.
  boost::json::value json(const std::string& method, const std::string& path) {
    auto r = admin(method, path);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parse(r.body);
  }
  // Goes to the webhook port and carries no token. Callers check for 202, which is the relay's
  // word that it has taken the message.
  e2e::Response post(const std::string& body, const std::string& type = "text/xml") {
    return Do(url(env.webhookPort, "/webhook"),
              {.method = "POST", .headers = {"Content-Type: " + type}, .body = body});
  }
  // Waits for both the admin and the webhook port, since one may answer before the other. It uses
  // EXPECT because ASSERT can only be used in functions that return void. Each call launches a new
  // process on the same ports and database, so stop the previous one first.
  std::unique_ptr<Relay> start() {
    auto r = std::make_unique<Relay>(env.vars);
    EXPECT_TRUE(e2e::Eventually([&] {
      return Do(url(env.adminPort, "/health")).status == 200 &&
             Do(url(env.webhookPort, "/health")).status == 200;
    })) << r->Stderr();
    return r;
  }
  // Reads one sample from the metrics text, or -1 when the series is absent, which keeps "missing"
  // apart from a real 0. The leading newline skips the name inside "# HELP" and "# TYPE" lines,
  // and the trailing space rules out longer names. The value starts after the newline, the series
  // and the space: for quillet_delivery_paused, 23 characters, that is at + 25. Labels must be
  // spelled exactly as the relay prints them.
  double scrape(const std::string& series) {
    auto body = Do(url(env.metricsPort, "/metrics")).body;
    size_t at = body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + series.size() + 2));
  }

  // The order of these members matters: env and queue are built from dir, so dir must be declared
  // before them, and it is then destroyed after them.
  testsupport::TempDir dir;
  RelayEnv env;
  std::unique_ptr<e2e::QueueDB> queue;
};

// What the store keeps, with the queue on each store.
class ToolboxOn : public ::testing::TestWithParam<e2e::Store> {};
// Runs each TEST_P below once per store, with StoreName labelling the runs. The plain TEST cases
// run once and use a SQLite file.
INSTANTIATE_TEST_SUITE_P(Stores, ToolboxOn, e2e::BothStores(), e2e::StoreName);

// Deliveries only: error notifications carry X-Forwarder-Error.
std::vector<RecordedRequest> deliveries(const HttpTarget& t) {
  // The result is a copy taken at this moment, so a test can index it while the target goes on
  // receiving. Call it again to see later arrivals.
  std::vector<RecordedRequest> out;
  for (auto& r : t.requests())
    if (!r.hasHeader("X-Forwarder-Error")) out.push_back(r);
  return out;
}

// What the sqlite3 program prints for one statement on a file.
std::string sqlite3CLI(const std::string& file, const std::string& sql) {
  // Both arguments stand in single quotes for the shell, so neither may contain one. Joining
  // stderr to stdout puts the program's own error text into the result and the failure message.
  std::string cmd = "sqlite3 '" + file + "' '" + sql + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << "the sqlite3 program is needed";
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the wait status, which is 0 only if the program ran and exited with 0. It also
  // reaps the child, so it must be called even when there was no output.
  EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are gone by now, so callers can compare with a bare "ok" or "7".
  return out;
}

// ---- a poison message ----

TEST_P(ToolboxOn, ParkingAPoisonMessageLetsTheQueueMoveOn) {
  HttpTarget target;
  ASSERT_TRUE(target.start());
  // The body decides the answer, so the same message fails on every attempt while the others would
  // pass. The "no" comes back later as part of last_error.
  target.setHandler([](const RecordedRequest& r) {
    return TargetReply{.status = r.body == "<poison/>" ? 500 : 200, .body = "no"};
  });
  Fixture f(target.url("/hook"), GetParam());
  f.env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1000000";  // the poison keeps failing, never opens it
  auto relay = f.start();
  // The order of these three posts is what the test rests on: the poison has to be the oldest to
  // stand in front of the others.
  ASSERT_EQ(f.post("<poison/>").status, 202);
  ASSERT_EQ(f.post("<after-1/>").status, 202);
  ASSERT_EQ(f.post("<after-2/>").status, 202);
  // The poison leads every pass and nothing behind it goes out.
  ASSERT_TRUE(e2e::Eventually([&] { return deliveries(target).size() >= 5; }));
  for (const auto& d : deliveries(target)) EXPECT_EQ(d.body, "<poison/>");

  auto listing = f.json("GET", "/admin/queue/messages").as_array();
  ASSERT_EQ(listing.size(), 3u);
  // The oldest message is listed first, so this is the poison. The dead letter's body confirms it
  // further down.
  int64_t poison = listing[0].as_object().at("id").as_int64();
  EXPECT_GE(listing[0].as_object().at("attempts").as_int64(), 1);
  auto parked = f.json("POST", "/admin/queue/messages/" + std::to_string(poison) + "/deadletter").as_object();
  // "moved" holds the queue id of the message, not a count. The dead letter gets an id of its own,
  // and the later lookup must use that one.
  EXPECT_EQ(parked.at("moved").as_int64(), poison);
  EXPECT_EQ(parked.at("message").as_string(), "Message moved to dead letters");
  int64_t deadId = parked.at("dead_letter_id").as_int64();

  // The rest is delivered, in order, and the poison waits among the dead letters.
  ASSERT_TRUE(
      e2e::Eventually([&] { return f.json("GET", "/admin/queue/stats").at("pending").as_int64() == 0; }));
  // Only the last two deliveries are compared, because the number of failed poison attempts before
  // them depends on timing.
  auto got = deliveries(target);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].body, "<after-1/>");
  EXPECT_EQ(got.back().body, "<after-2/>");
  auto dead = f.json("GET", "/admin/deadletters/" + std::to_string(deadId)).as_object();
  EXPECT_EQ(dead.at("reason").as_string(), "manual");
  EXPECT_EQ(dead.at("original_id").as_int64(), poison);
  EXPECT_EQ(dead.at("body").as_string(), "<poison/>");
  // The error of the last delivery attempt is kept even though an operator, not the relay, moved
  // the message. It is made of the target's status and its body.
  EXPECT_EQ(dead.at("last_error").as_string(), "target returned 500: no");
  auto rec = relay->WaitForLog("message moved to dead letters via admin API");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("id").as_int64(), poison);
  EXPECT_EQ(rec->at("dead_letter_id").as_int64(), deadId);
  EXPECT_EQ(f.scrape("quillet_dead_letters_created_total{reason=\"manual\"}"), 1);
  // Parked already: no longer pending.
  EXPECT_EQ(f.admin("POST", "/admin/queue/messages/" + std::to_string(poison) + "/deadletter").status, 404);
  stop(*relay);
}

// ---- bodies ----

TEST_P(ToolboxOn, ShowsATextBodyAsItIsAndABinaryOneInBase64) {
  Fixture f("http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/", GetParam());
  f.env.vars["CIRCUIT_PROBE_INTERVAL"] = "1h";
  auto relay = f.start();
  // Pausing before anything is posted keeps both messages in the queue, where the listing and the
  // lookups need them.
  ASSERT_TRUE(f.json("POST", "/admin/delivery/pause").at("paused").as_bool());
  // The umlaut, the sharp s and the euro sign make this valid UTF-8 but not ASCII: 34 characters
  // in 38 bytes. It must still be shown as text, and body_size must count the bytes.
  const std::string text = "<Bestellung>Grüße, €5</Bestellung>";
  // The explicit length is needed because the data contains zero bytes; without it the string
  // would end at the first one, after three bytes. The byte 0xff never occurs in UTF-8, so this
  // body cannot be shown as text.
  const std::string binary("\x1f\x8b\x08\x00\xff\xfe\x00\x01", 8);
  ASSERT_EQ(f.post(text, "text/xml; charset=utf-8").status, 202);
  ASSERT_EQ(f.post(binary, "application/octet-stream").status, 202);
  auto listing = f.json("GET", "/admin/queue/messages").as_array();
  ASSERT_EQ(listing.size(), 2u);

  auto shown =
      f.json("GET", "/admin/queue/messages/" + std::to_string(listing[0].at("id").as_int64())).as_object();
  EXPECT_EQ(shown.at("body").as_string(), text);
  EXPECT_FALSE(shown.contains("body_encoding"));
  EXPECT_EQ(shown.at("body_size").as_int64(), int64_t(text.size()));
  EXPECT_EQ(shown.at("content_type").as_string(), "text/xml; charset=utf-8");
  EXPECT_TRUE(shown.at("remote_addr").as_string().starts_with("127.0.0.1"));
  EXPECT_EQ(shown.at("status").as_string(), "pending");

  shown =
      f.json("GET", "/admin/queue/messages/" + std::to_string(listing[1].at("id").as_int64())).as_object();
  EXPECT_EQ(shown.at("body_encoding").as_string(), "base64");
  EXPECT_EQ(shown.at("body").as_string(), "H4sIAP/+AAE=");
  // The size is that of the stored body, 8 bytes, not of the 12 base64 characters shown.
  EXPECT_EQ(shown.at("body_size").as_int64(), 8);
  stop(*relay);
}

// ---- paging ----

// Dead letters written as another process would, moved in runs at 08:00 to 12:00 of one day:
// dead letter i at 8 + i % 5 o'clock, for "manual", "max_age" or "rejected" as i % 3 says.
void fillDead(const e2e::QueueDB& db, int n) {
  // Called before the relay starts, so the tables have to be created here. A failed ASSERT leaves
  // only this function, not the test that called it.
  ASSERT_TRUE(db.Create());
  const char* reasons[] = {"manual", "max_age", "rejected"};
  std::vector<e2e::NewDead> rows;
  for (int i = 1; i <= n; i++) {
    char moved[32];
    // For example, i = 1 gives 09:00, i = 4 gives 12:00 and i = 5 gives 08:00, so neighbouring
    // rows differ in move time and id order is not time order.
    std::snprintf(moved, sizeof moved, "2027-01-02 %02d:00:00", 8 + i % 5);
    // Original ids start above 100000 so that they cannot be mistaken for the ids of the dead
    // letters themselves.
    rows.push_back({.originalId = 100000 + i,
                    .createdAt = "2027-01-01 09:00:00",
                    .movedAt = moved,
                    .attempts = 1,
                    .lastError = "HTTP 503",
                    .reason = reasons[i % 3]});
  }
  db.InsertDead(rows);
}

TEST_P(ToolboxOn, PagesThroughTwentyFiveHundredDeadLetters) {
  Fixture f("http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/", GetParam());
  // With a limit of 1000 this makes pages of 1000, 1000 and 500, so the walk crosses two page
  // borders and ends on a short page.
  fillDead(*f.queue, 2500);
  auto relay = f.start();
  std::vector<int64_t> seen;
  std::string next = "/admin/deadletters?limit=1000";
  // The bound stops the walk if a broken cursor kept returning full pages. The size check below
  // would then fail.
  for (int pages = 0; pages < 10; pages++) {
    auto page = f.json("GET", next).as_array();
    for (const auto& d : page) {
      seen.push_back(d.at("id").as_int64());
      EXPECT_TRUE(d.as_object().contains("reason"));
    }
    if (page.size() < 1000) break;
    // The cursor names a row, not an upper bound for ids, because the order is by move time. The
    // 12:00 and 11:00 rows, 500 each, fill the first page, and the second begins with 10:00 rows
    // whose ids go up to 2497.
    next = "/admin/deadletters?limit=1000&before_id=" + std::to_string(seen.back());
  }
  ASSERT_EQ(seen.size(), 2500u);
  // Together with the count above, this shows that no dead letter was returned twice and none was
  // left out.
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 2500u);
  // Newest move first: the 12:00 runs lead, the 08:00 run closes.
  EXPECT_EQ(seen.front() % 5, 4);
  // This reads the hour from the id, which works because ids are handed out from 1 in insertion
  // order and so equal i in fillDead: a remainder of 4 means 12:00 and 0 means 08:00.
  EXPECT_EQ(seen.back() % 5, 0);
  // A cursor on the very last row is valid and gives an empty list, not an error.
  EXPECT_EQ(f.json("GET", "/admin/deadletters?before_id=" + std::to_string(seen.back())).as_array().size(),
            0u);
  stop(*relay);
}

// ---- filtered replay ----

TEST_P(ToolboxOn, ReplaysByReasonAndByTime) {
  HttpTarget target;
  ASSERT_TRUE(target.start());
  Fixture f(target.url("/hook"), GetParam());
  fillDead(*f.queue, 30);  // ten of each reason, six of each hour from 08:00 to 12:00
  auto relay = f.start();
  // While delivery is paused, replayed messages stay in the queue, so they can be counted as
  // pending below.
  ASSERT_TRUE(f.json("POST", "/admin/delivery/pause").at("paused").as_bool());
  // The query is put into the URL unescaped, so a plus sign in a time offset must be written as
  // %2B; a bare one would be read as a space.
  auto replay = [&](const std::string& query) {
    return f.json("POST", "/admin/deadletters/replay?" + query).at("replayed").as_int64();
  };
  // Rows 2, 5, 8 and so on up to 29 are the rejected ones, ten in all. A replay moves them out, so
  // the later filters no longer see them.
  EXPECT_EQ(replay("reason=rejected"), 10);
  EXPECT_EQ(replay("reason=rejected"), 0);  // nothing left that matches
  // 10:00 and 11:00 UTC, written with an offset: since is inclusive, until exclusive.
  EXPECT_EQ(replay("since=2027-01-02T11:00:00%2B01:00&until=2027-01-02T12:00:00Z"), 8);
  // Of the twelve rows at 10:00 and 11:00, the rejected 2, 8, 17 and 23 had already gone, which
  // left the 8 above. Here only the 08:00 rows lie before the limit, and of those just 15 and 30
  // are manual.
  EXPECT_EQ(replay("reason=manual&until=2027-01-02T09:00:00Z"), 2);
  auto stats = f.json("GET", "/admin/queue/stats").as_object();
  // The replays moved 10 + 8 + 2 = 20 of the 30 dead letters, which leaves 10.
  EXPECT_EQ(stats.at("pending").as_int64(), 20);
  EXPECT_EQ(stats.at("dead").as_int64(), 10);
  // The counter counts messages, not replay requests: four requests were made, and one of them
  // moved nothing.
  EXPECT_EQ(f.scrape("quillet_dead_letters_replayed_total"), 20);
  // Each replayed message names the dead letter it came from.
  auto rec = relay->WaitForLog("dead letter replayed");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->contains("id"));
  int64_t queueId = rec->at("queue_id").as_int64();
  EXPECT_EQ(f.admin("GET", "/admin/queue/messages/" + std::to_string(queueId)).status, 200);
  // The dead letter is gone once its message is back in the queue: a replay moves it and does not
  // copy it.
  EXPECT_EQ(f.admin("GET", "/admin/deadletters/" + std::to_string(rec->at("id").as_int64())).status, 404);

  // Times that do not read.
  for (auto [query, body] :
       {std::pair{"since=2027-01-02", "Invalid since\n"}, std::pair{"until=tomorrow", "Invalid until\n"},
        std::pair{"since=2027-01-02T10:00:00Z&until=2027-13-02T10:00:00Z", "Invalid until\n"}}) {
    // In the last pair since is valid and only until is not, with a month 13. The request must be
    // refused before anything moves, which the unchanged count of dead letters after the loop
    // confirms.
    auto r = f.admin("POST", std::string("/admin/deadletters/replay?") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, body) << query;
  }
  EXPECT_EQ(f.json("GET", "/admin/queue/stats").at("dead").as_int64(), 10);
  stop(*relay);
}

// ---- pause ----

TEST_P(ToolboxOn, APauseOutlivesARestartUntilResumed) {
  HttpTarget target;
  ASSERT_TRUE(target.start());
  Fixture f(target.url("/hook"), GetParam());
  {
    // The first relay lives in this block so that it has ended before the second one opens the
    // same ports and database.
    auto relay = f.start();
    EXPECT_EQ(f.scrape("quillet_delivery_paused"), 0);
    EXPECT_EQ(f.admin("POST", "/admin/delivery/pause").body,
              "{\"message\":\"Delivery paused\",\"paused\":true}\n");
    // Pausing twice is allowed and gives the same answer as pausing once.
    EXPECT_EQ(f.admin("POST", "/admin/delivery/pause").body,
              "{\"message\":\"Delivery paused\",\"paused\":true}\n");
    EXPECT_EQ(f.scrape("quillet_delivery_paused"), 1);
    ASSERT_EQ(f.post("<while-paused/>").status, 202);  // intake goes on
    ASSERT_TRUE(relay->WaitForLog("delivery paused via admin API"));
    // Stopped before the records are counted, so that no late one can be missed.
    stop(*relay);
    int records = 0;
    for (const auto& rec : relay->Records())
      records += rec.at("msg").as_string() == "delivery paused via admin API";
    EXPECT_EQ(records, 1);  // the second pause changed nothing and said nothing
  }
  // The variables are the same as before and say nothing of a pause, so the new process can only
  // have learned of it from the store.
  auto relay = f.start();
  auto warned = relay->WaitForLog("delivery is paused (POST /admin/delivery/resume to resume)");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->at("level").as_string(), "WARN");
  auto stats = f.json("GET", "/admin/queue/stats").as_object();
  EXPECT_TRUE(stats.at("delivery_paused").as_bool());
  EXPECT_EQ(stats.at("pending").as_int64(), 1);
  EXPECT_EQ(f.scrape("quillet_delivery_paused"), 1);
  // Fifty drain intervals with a message waiting, and nothing goes out.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(deliveries(target).empty());

  EXPECT_EQ(f.admin("POST", "/admin/delivery/resume").body,
            "{\"message\":\"Delivery resumed\",\"paused\":false}\n");
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  EXPECT_EQ(deliveries(target).at(0).body, "<while-paused/>");
  // The field is left out of the statistics when delivery runs, so its absence is what has to be
  // checked, not a false value.
  EXPECT_FALSE(f.json("GET", "/admin/queue/stats").as_object().contains("delivery_paused"));
  EXPECT_EQ(f.scrape("quillet_delivery_paused"), 0);
  EXPECT_EQ(f.scrape("quillet_delivery_pause_changes_total{state=\"resumed\"}"), 1);
  stop(*relay);
}

// ---- answers that dead-letter at once ----

TEST_P(ToolboxOn, DeadLetterStatusesMoveTheRejectedMessageAndDeliverTheRest) {
  HttpTarget target;
  ASSERT_TRUE(target.start());
  target.setHandler([](const RecordedRequest& r) {
    // The rejected order stands in the middle, so the arrival of orders 4 and 5 shows that the
    // queue moved on past it.
    if (r.body == "<order id=\"3\"/>") return TargetReply{.status = 400, .body = "malformed order"};
    return TargetReply{.status = 200};
  });
  Fixture f(target.url("/hook"), GetParam());
  f.env.vars["DEAD_LETTER_STATUSES"] = "400";
  f.env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";  // one failure would open it
  auto relay = f.start();
  for (int i = 1; i <= 5; i++) ASSERT_EQ(f.post("<order id=\"" + std::to_string(i) + "\"/>").status, 202);
  ASSERT_TRUE(e2e::Eventually([&] {
    auto s = f.json("GET", "/admin/queue/stats").as_object();
    // Both counts are awaited together, since the dead letter alone could appear while orders
    // behind it are still pending.
    return s.at("pending").as_int64() == 0 && s.at("dead").as_int64() == 1;
  }));
  auto got = deliveries(target);
  ASSERT_EQ(got.size(), 5u);  // every message once, the rejected one too
  auto dead = f.json("GET", "/admin/deadletters").as_array();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].at("reason").as_string(), "rejected");
  EXPECT_EQ(dead[0].at("last_error").as_string(), "target returned 400: malformed order");
  // One attempt was enough: a listed status is final and is not retried.
  EXPECT_EQ(dead[0].at("attempts").as_int64(), 1);
  auto circuit = f.json("GET", "/admin/circuit").as_object();
  EXPECT_EQ(circuit.at("state").as_string(), "closed");
  EXPECT_EQ(circuit.at("consecutive_failures").as_int64(), 0);
  // A wait of 0ms only looks at what has been logged so far. With a threshold of 1, a single
  // counted failure would have left such a record by now.
  EXPECT_FALSE(relay->WaitForLog("circuit breaker state changed", 0ms));
  auto rec = relay->WaitForLog("dead-lettered rejected message");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("status").as_int64(), 400);
  EXPECT_EQ(rec->at("dead_letter_id").as_int64(), dead[0].at("id").as_int64());
  EXPECT_EQ(f.scrape("quillet_dead_letters_created_total{reason=\"rejected\"}"), 1);
  // The target hears of it as of the other dead-letter moves.
  ASSERT_TRUE(e2e::Eventually([&] {
    // The notification is a request of its own, told apart by its header, and may arrive after the
    // move itself, hence the wait.
    for (const auto& r : target.requests())
      if (r.hasHeader("X-Forwarder-Error") &&
          r.body.find("1 messages rejected by the target with status 400") != std::string::npos)
        return true;
    return false;
  }));
  stop(*relay);
}

TEST(Toolbox, DeadLetterStatusesOutsideFourAndFiveHundredsStopTheStart) {
  testsupport::TempDir dir;
  RelayEnv env(dir.file("queue.db"));
  env.vars["DEAD_LETTER_STATUSES"] = "400,302";
  Relay r(env.vars);
  // No signal is sent, so the relay must end by itself. The 400 in the list is acceptable; the one
  // bad entry, 302, is enough to refuse the start.
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_NE(
      r.Stderr().find("Invalid configuration: DEAD_LETTER_STATUSES must list only 4xx and 5xx statuses"),
      std::string::npos)
      << r.Stderr();
}

// ---- backups ----

TEST(Toolbox, ABackupDuringIntakeAndDeliveryHoldsEveryAcceptedMessage) {
  HttpTarget target;
  ASSERT_TRUE(target.start());
  target.setDelay(2ms);  // a backlog builds up, and delivery goes on all the while
  Fixture f(target.url("/hook"));
  // Enough to copy that the backup takes a while: 40 MB of dead letters.
  {
    // Opening the store once creates the file with its tables. It is closed at the end of the
    // block, before the rows are written directly.
    auto s = relay::NewSQLiteStore(f.dir.file("queue.db"));
    ASSERT_TRUE(s);
  }
  {
    storetest::Raw raw(f.dir.file("queue.db"));
    // The recursive query counts from 1 to 20000 inside SQLite, so one statement writes all rows:
    // 20000 bodies of 2000 random bytes make the 40 MB.
    raw.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO "
        "dead_letters (original_id, created_at, content_type, soap_action, body, body_size, remote_addr, "
        "attempts, last_error, reason) SELECT i, '2027-01-01 09:00:00', 'text/xml', '', randomblob(2000), "
        "2000, "
        "'192.0.2.2', 1, '', 'max_age' FROM n");
  }
  auto relay = f.start();
  // Read by the four senders without the mutex, so it has to be atomic.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> accepted;  // guarded by mu
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; !done; i++) {
        std::string body = "<m sender=\"" + std::to_string(t) + "\" n=\"" + std::to_string(i) + "\"/>";
        auto r = f.post(body);
        // Only a 202 is a promise to keep the message, so any other answer is left out of the list
        // that the copy is checked against.
        if (r.status != 202) continue;
        std::lock_guard lk(mu);
        // The time is taken after the answer has arrived. An entry stamped no later than began was
        // therefore accepted before the backup was asked for, which the check on the copy depends
        // on.
        accepted.emplace_back(std::chrono::steady_clock::now(), body);
      }
    });
  ASSERT_TRUE(e2e::Eventually([&] {
    std::lock_guard lk(mu);
    return accepted.size() >= 300;
  }));
  // Must be taken before the request goes out: it divides the messages the copy has to account for
  // from those it may lack.
  const auto began = std::chrono::steady_clock::now();
  auto backup = f.admin("GET", "/admin/backup", 120000);
  size_t acceptedDuring = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& [at, body] : accepted) acceptedDuring += at > began;
  }
  // The senders stop only after the backup has been received, so intake was under way for all of
  // it. They must be joined before the objects they refer to go away.
  done = true;
  for (auto& s : senders) s.join();
  // Only the start of the body goes into the message, because a failure part-way could otherwise
  // print megabytes.
  ASSERT_EQ(backup.status, 200) << backup.error << backup.body.substr(0, 200);
  EXPECT_EQ(backup.headers["content-type"], "application/vnd.sqlite3");
  EXPECT_TRUE(backup.headers["content-disposition"].starts_with("attachment; filename=\"quillet-backup-"));
  EXPECT_EQ(backup.headers["content-length"], std::to_string(backup.body.size()));
  EXPECT_GT(acceptedDuring, 0u) << "intake stopped during the backup";

  testsupport::TempDir out;
  const std::string copy = out.file("copy.db");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // sqlite3 opens the file.
  std::ofstream(copy, std::ios::binary) << backup.body;
  EXPECT_EQ(sqlite3CLI(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite3CLI(copy, "SELECT COUNT(*) FROM dead_letters"), "20000");

  // Every message answered 202 before the backup began is in the copy's queue, or had been
  // delivered (and so taken out of the queue) before the copy's moment.
  std::set<std::string> inCopy, delivered;
  {
    storetest::Raw raw(copy);
    sqlite3_stmt* st = nullptr;
    // Bodies are stored as blobs, and the cast lets them be read as zero-terminated text. SQLite's
    // pointer is valid only until the next step, so each body is copied into the set at once.
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "SELECT CAST(body AS TEXT) FROM queue", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      inCopy.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  for (const auto& r : deliveries(target)) delivered.insert(r.body);
  size_t before = 0, missing = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& [at, body] : accepted) {
      // Messages accepted after the request began may fall on either side of the copy's moment, so
      // they prove nothing either way.
      if (at > began) continue;
      ++before;
      // Adds 1 only when the body is found in neither place. Each body carries its sender and a
      // running number, so no two messages can stand in for each other.
      missing += !inCopy.contains(body) && !delivered.contains(body);
    }
  }
  EXPECT_GE(before, 300u);
  EXPECT_EQ(missing, 0u) << "of " << before;
  EXPECT_GT(inCopy.size(), 0u) << "the backlog was empty: the backup proved little";
  // No temporary file is left beside the database.
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".backup-"), std::string::npos) << e.path();
  auto rec = relay->WaitForLog("database backed up via admin API");
  ASSERT_TRUE(rec);
  // The logged size must match the bytes the client received, so a cut-off transfer would show
  // here.
  EXPECT_EQ(rec->at("bytes").as_int64(), int64_t(backup.body.size()));
  EXPECT_EQ(f.scrape("quillet_backups_total{result=\"success\"}"), 1);
  stop(*relay);
}

// ---- the schema version ----

TEST(Toolbox, SchemaVersionFreshOldAndNewer) {
  testsupport::TempDir dir;
  {
    // A fresh file gets the current version.
    RelayEnv env(dir.file("fresh/queue.db"));
    Relay r(env.vars);
    ASSERT_TRUE(r.WaitForLog("quillet started, waiting for signals"));
    stop(r);
    // Read only after the relay has stopped, so that the program sees the file in its final state.
    EXPECT_EQ(sqlite3CLI(dir.file("fresh/queue.db"), "PRAGMA user_version"),
              std::to_string(relay::storage::kSchemaVersion));
  }
  {
    // A file of the first layout, version 0, with a message in it: migrated in place.
    std::filesystem::create_directories(dir.file("old"));
    // Makes an empty file, which SQLite accepts as a database without tables.
    std::ofstream(dir.file("old/queue.db"));
    {
      storetest::Raw raw(dir.file("old/queue.db"));
      // Creates the tables but leaves user_version at SQLite's default of 0, which is what marks
      // the file as old.
      raw.Exec(relay::storage::kSchema);
      raw.Exec(
          "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature) VALUES "
          "('text/xml', '', CAST('<from-an-old-relay/>' AS BLOB), 20, '192.0.2.1', '')");
    }
    HttpTarget target;
    ASSERT_TRUE(target.start());
    RelayEnv env(dir.file("old/queue.db"), target.url("/hook"));
    Relay r(env.vars);
    // Delivery of the old row shows that the migration kept the data and left it in a form the
    // relay can read, not just that the version number changed.
    ASSERT_TRUE(target.waitForRequests(1, 10s)) << r.Stderr();
    EXPECT_EQ(target.requests()[0].body, "<from-an-old-relay/>");
    stop(r);
    EXPECT_EQ(sqlite3CLI(dir.file("old/queue.db"), "PRAGMA user_version"),
              std::to_string(relay::storage::kSchemaVersion));
  }
  {
    // A newer file: refused with one clear line, and left as it is.
    sqlite3CLI(dir.file("fresh/queue.db"), "PRAGMA user_version = 7");
    RelayEnv env(dir.file("fresh/queue.db"));
    Relay r(env.vars);
    // Again no signal: the relay must give up by itself, with status 1.
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_NE(
        r.Stderr().find("Failed to create server: create store: failed to migrate database: database schema "
                        "version 7 is newer than this relay's (1): it was written by a later quillet"),
        std::string::npos)
        << r.Stderr();
    EXPECT_EQ(sqlite3CLI(dir.file("fresh/queue.db"), "PRAGMA user_version"), "7");
  }
}

// ---- the admin listener over TLS ----

TEST(Toolbox, AdminOverTLSWithTheWebhookCertificate) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  RelayEnv env(dir.file("queue.db"));
  // Only the admin listener is switched to TLS. The certificate variables are the ones the webhook
  // listener would use as well.
  env.vars["ADMIN_TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = cert.cert;
  env.vars["TLS_KEY"] = cert.key;
  Relay r(env.vars);
  auto starting = r.WaitForLog("admin server starting (TLS)");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->at("cert").as_string(), cert.cert);
  const std::string base = "https://127.0.0.1:" + std::to_string(env.adminPort);
  // The certificate is self-signed, so it serves as its own authority and the client can verify
  // the server against it.
  ASSERT_TRUE(e2e::Eventually([&] { return Do(base + "/health", {.caFile = cert.cert}).status == 200; }));
  auto stats = Do(base + "/admin/queue/stats", {.headers = {kAuth}, .caFile = cert.cert});
  EXPECT_EQ(stats.status, 200) << stats.error;
  // The backup streams over TLS as well.
  auto backup = Do(base + "/admin/backup", {.headers = {kAuth}, .caFile = cert.cert, .timeoutMs = 30000});
  EXPECT_EQ(backup.status, 200) << backup.error;
  // The file header is 15 characters and a zero byte. The explicit length of 16 keeps that zero in
  // the comparison.
  EXPECT_TRUE(backup.body.starts_with(std::string("SQLite format 3\0", 16)));
  // Plain HTTP gets nowhere: the token never travels in the clear.
  auto plain = Do(url(env.adminPort, "/admin/queue/stats"), {.headers = {kAuth}});
  // Just not 200, since the request may fail with an error status or without any HTTP answer.
  EXPECT_NE(plain.status, 200);
  // The webhook listener is untouched: plain HTTP, as configured.
  EXPECT_EQ(Do(url(env.webhookPort, "/health")).status, 200);
  stop(r);
}

TEST(Toolbox, AHangupRenewsTheAdminCertificateWithTheWebhookOne) {
  testsupport::TempDir dir;
  auto first = testsupport::MakeSelfSignedCert(dir.path(), "first");
  auto second = testsupport::MakeSelfSignedCert(dir.path(), "second");
  // The relay is configured with these two paths once. Renewal replaces the contents of the files,
  // never the paths.
  const std::string cert = dir.file("live.pem"), key = dir.file("live-key.pem");
  auto install = [&](const testsupport::CertFiles& from) {
    std::filesystem::copy_file(from.cert, cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from.key, key, std::filesystem::copy_options::overwrite_existing);
  };
  install(first);
  RelayEnv env(dir.file("queue.db"));
  env.vars["ADMIN_TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = cert;
  env.vars["TLS_KEY"] = key;
  Relay r(env.vars);
  const std::string stats = "https://127.0.0.1:" + std::to_string(env.adminPort) + "/admin/queue/stats";
  // Returns the HTTP status when the served certificate verifies against ca. When it does not, the
  // handshake fails, no answer arrives and the status is 0.
  auto trusting = [&](const testsupport::CertFiles& ca) {
    return Do(stats, {.headers = {kAuth}, .caFile = ca.cert}).status;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return trusting(first) == 200; })) << r.Stderr();
  // Shows that the check can tell the two certificates apart; otherwise the results after the
  // reload would mean nothing.
  EXPECT_EQ(trusting(second), 0);
  // Both files must be in place before the signal, so that the reload finds a certificate and a
  // key that belong together.
  install(second);
  r.Signal(SIGHUP);
  // The signal is handled asynchronously, so the new certificate may only be expected once the
  // reload has been logged.
  ASSERT_TRUE(r.WaitForLog("tls certificate reloaded")) << r.Stderr();
  EXPECT_EQ(trusting(second), 200);
  EXPECT_EQ(trusting(first), 0);
  stop(r);
}

// ---- bad input ----

TEST(Toolbox, BadInputGetsClearAnswers) {
  Fixture f("http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/");
  auto relay = f.start();
  // Well-formed but absent ids give 404, ids that are not plain decimal give 400. 0x4d is 77 in
  // hexadecimal, so its 400 shows that it is not read as a number. A reason that matches nothing
  // is no error: it answers 200 with a count of 0.
  const struct {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/admin/queue/messages/77", 404, "Message not found\n"},
      {"GET", "/admin/queue/messages/seven", 400, "Invalid message ID\n"},
      {"GET", "/admin/deadletters/77", 404, "Dead letter not found\n"},
      {"GET", "/admin/deadletters/1e3", 400, "Invalid dead letter ID\n"},
      {"POST", "/admin/queue/messages/77/deadletter", 404, "Message not found\n"},
      {"POST", "/admin/queue/messages/0x4d/deadletter", 400, "Invalid message ID\n"},
      {"GET", "/admin/queue/messages?before_id=last", 400, "Invalid before_id\n"},
      {"GET", "/admin/deadletters?before_id=-", 400, "Invalid before_id\n"},
      {"POST", "/admin/deadletters/replay?since=2027-01-02T10:00Z", 400, "Invalid since\n"},
      {"POST", "/admin/deadletters/replay?until=2027-01-02T10:00:00%2B25:00", 400, "Invalid until\n"},
      {"POST", "/admin/deadletters/replay?reason=none", 200,
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":0}\n"},
      {"POST", "/admin/delivery/resume", 200, "{\"message\":\"Delivery resumed\",\"paused\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = f.admin(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Bodies are compared whole, including the closing newline, so a change of wording in the
    // relay has to be made here too.
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // Resuming what was never paused changed nothing and says nothing.
  EXPECT_FALSE(relay->WaitForLog("delivery resumed via admin API", 200ms));
  // The new routes sit behind the token like the others.
  EXPECT_EQ(Do(url(f.env.adminPort, "/admin/backup")).status, 401);
  // Sent as POST, the method the route expects, so the 401 comes from the missing token and not
  // from a wrong method.
  EXPECT_EQ(Do(url(f.env.adminPort, "/admin/delivery/pause"), {.method = "POST"}).status, 401);
  stop(*relay);
}

}  // namespace

// The libpq layer against a real PostgreSQL server of this program's own, and that server's
// support piece: it starts, answers, and never outlives the program, however the program ends.
#include "relay/store/postgres/pg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/pg_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

// One server serves the tests below, so tables and sessions outlive the test that made them. That
// is why tests drop a table before creating it.
testsupport::PgServer& server() {
  return testsupport::PgServer::SharedOrExit();
}

// A completed TCP handshake is the whole check; nothing is sent. On loopback a port without a
// listener refuses at once, so the function is cheap enough to poll with.
bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::LoopbackAddr(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(PgServer, StartsWithADatabaseOfTheProgramsOwn) {
  auto& s = server();
  auto db =
      s.Query("postgres", "SELECT current_setting('fsync') || ' ' || current_setting('listen_addresses')");
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(*db, "on 127.0.0.1");
  // The database name ends in this process's id, so programs running side by side do not meet in
  // one database. Process 4242 looks for a name ending in _4242.
  auto name = s.Query("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE 'quillet_pg_test_" +
                                      std::to_string(::getpid()) + "'");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "1");
}

// A program that ends without running its destructors or exit handlers (a crash, _exit, a
// time-out's kill) still takes its server and directory with it.
TEST(PgServer, AProgramThatDiesLeavesNoServerBehind) {
  // The pipe carries one line from the child back to the parent, which has no other way to learn
  // the port of the child's server.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto* srv = new testsupport::PgServer;  // never destroyed
    std::string line;
    // The line is the port, a space and the answer, "54321 1" when all went well. A failed start
    // writes port 0 and the reason, which the parent's port check then prints.
    if (auto st = srv->Start(); st) {
      auto q = srv->Query("postgres", "SELECT 1");
      line = std::to_string(srv->Port()) + " " + (q ? *q : "error") + "\n";
    } else {
      line = "0 " + st.error().Message() + "\n";
    }
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which comes only once every write end is closed. The parent must
  // therefore have closed its own copy first; the child's goes with its _exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  // atoi stops at the space, so "54321 1" gives 54321, and "0 reason" or an empty line gives 0 and
  // fails the next check.
  int port = std::atoi(out.c_str());
  ASSERT_GT(port, 0) << out;
  EXPECT_NE(out.find(" 1"), std::string::npos) << out;
  // The child is already reaped here, but its server goes down on its own time. The loop ends at
  // the first refused connect; 20 seconds is only the upper bound.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (portAnswers(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(portAnswers(port)) << "the server of a dead program still listens on " << port;
}

}  // namespace

namespace {

using relay::pg::Conn;
using relay::pg::Params;
using relay::pg::Settings;

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failed connect the
// caller gets a default Conn, so a test that cannot go on without a connection checks Ok() first.
Conn open(const std::string& url = server().DatabaseURL()) {
  auto settings = Settings::Parse(url);
  EXPECT_TRUE(settings) << settings.error().Message();
  auto c = Conn::Open(base::Context(), *settings);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : Conn();
}

// By default, probes start after 2 idle seconds and go out 1 second apart, 3 unanswered ones being
// the limit, and sent data may stay unacknowledged for 4000 ms. Each row overrides some of these
// and checks that the rest keep their defaults.
TEST(PgSettings, KeepalivesAndTimeoutsUnlessTheTextSetsThem) {
  struct Case {
    std::string text;
    std::string keepalivesIdle, userTimeout, host;
    // The effective limit in milliseconds: 7 gives 7000, 1 is raised to 2000, and both 0 and no
    // setting give 5000, so no text here asks for an endless wait.
    int64_t connectMs;
  } cases[] = {
      {"postgresql://u:pw@db.example:5433/q", "2", "4000", "db.example", 5000},
      {"postgres://db.example/q?keepalives_idle=30&connect_timeout=7", "30", "4000", "db.example", 7000},
      {"host=db.example dbname=q tcp_user_timeout=9000 connect_timeout=1", "2", "9000", "db.example", 2000},
      {"dbname=q connect_timeout=0", "2", "4000", "", 5000},
  };
  for (const auto& c : cases) {
    auto s = Settings::Parse(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->Get("keepalives"), "1") << c.text;
    EXPECT_EQ(s->Get("keepalives_idle"), c.keepalivesIdle) << c.text;
    EXPECT_EQ(s->Get("keepalives_interval"), "1") << c.text;
    EXPECT_EQ(s->Get("keepalives_count"), "3") << c.text;
    EXPECT_EQ(s->Get("tcp_user_timeout"), c.userTimeout) << c.text;
    EXPECT_EQ(s->Get("host"), c.host) << c.text;
    EXPECT_EQ(s->ConnectTimeout().count(), c.connectMs) << c.text;
  }
}

// Parse itself has to refuse these, including the timeout that is not a number, before any
// connection is tried.
TEST(PgSettings, UnparsableTextsFailWithLibpqsReason) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"not a url", "missing \"=\" after \"not\""},
      {"postgresql://h/db?nosuch=1", "invalid URI query parameter: \"nosuch\""},
      {"host=h bogus=1", "invalid connection option \"bogus\""},
      {"host='unterminated", "unterminated quoted string"},
      {"host=h connect_timeout=soon",
       "invalid integer value \"soon\" for connection option \"connect_timeout\""},
  };
  for (const auto& c : cases) {
    auto s = Settings::Parse(c.text);
    ASSERT_FALSE(s) << c.text;
    // Matches a part of the message only, so wording around the reason may change without breaking
    // the test.
    EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << c.text << ": " << s.error().Message();
  }
}

// The mask has a fixed length, so "secret" and "only" look alike afterwards. The rows cover a
// password in the user part, in the query, and as a keyword with spaces around the equals sign and
// an escaped quote inside the value, where masking must run on to the closing quote. Texts without
// a password stay as they are.
TEST(PgSettings, RedactMasksEveryFormOfPassword) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u:xxxxx@h:5432/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://u:p%40ss@h/db?sslmode=require&password=two&x=1",
       "postgres://u:xxxxx@h/db?sslmode=require&password=xxxxx&x=1"},
      {"postgres://h/db?password=only", "postgres://h/db?password=xxxxx"},
      {"host=h password=secret dbname=q", "host=h password=xxxxx dbname=q"},
      {"host=h password = 'se cr\\'et' dbname=q", "host=h password = xxxxx dbname=q"},
      {"host=h dbname=q", "host=h dbname=q"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::pg::Redact(c.in), c.out) << c.in;
}

// The server's side of each connection gives up on a vanished client as this side does: a
// session cut off in the middle of a pipeline holds its locks until then, as no session timeout
// runs before a pipeline's sync.
TEST(PgConn, TheServerWatchesTheConnectionAsThisSideDoes) {
  // Adds settings to the server's address in whichever form it has. A keyword text gets them after
  // a space; in a URL "a=1 b=2" becomes "?a=1&b=2", or "&a=1&b=2" if a query is there already.
  // Values must not contain spaces.
  auto with = [](const std::string& more) {
    std::string url = server().DatabaseURL();
    if (url.find("://") == std::string::npos) return url + " " + more;
    std::string q = more;
    std::replace(q.begin(), q.end(), ' ', '&');
    return url + (url.find('?') == std::string::npos ? "?" : "&") + q;
  };
  struct Case {
    std::string url;
    // An empty idle marks the row with keepalives off; its interval and count are not compared.
    std::string idle, interval, count, userTimeout;
  } cases[] = {
      {server().DatabaseURL(), "2", "1", "3", "4000"},
      {with("keepalives_idle=30 tcp_user_timeout=9000"), "30", "1", "3", "9000"},
      {with("keepalives=0"), "", "", "", "4000"},  // keepalives as the server's system has them
  };
  for (const auto& c : cases) {
    Conn conn = open(c.url);
    ASSERT_TRUE(conn.Ok()) << c.url;
    auto show = [&](const char* guc) {
      // SHOW takes no parameters, so the setting's name is put into the text.
      auto r = conn.Exec(base::Context(), (std::string("SHOW ") + guc).c_str());
      EXPECT_TRUE(r) << guc << ": " << r.error().Message();
      return r ? std::string(r->Bytes(0, 0)) : std::string();
    };
    // With keepalives off the values depend on the machine, so the test can only say that this
    // side's 2 was not passed on. The user timeout is a separate setting and still applies.
    if (c.idle.empty()) {
      EXPECT_NE(show("tcp_keepalives_idle"), "2") << c.url;
    } else {
      EXPECT_EQ(show("tcp_keepalives_idle"), c.idle) << c.url;
      EXPECT_EQ(show("tcp_keepalives_interval"), c.interval) << c.url;
      EXPECT_EQ(show("tcp_keepalives_count"), c.count) << c.url;
    }
    EXPECT_EQ(show("tcp_user_timeout"), c.userTimeout) << c.url;
  }
}

TEST(PgConn, ParametersAndResultsRoundTripInBinary) {
  Conn c = open();
  ASSERT_TRUE(c.Ok());
  // All 256 byte values, among them zero and sequences that are not UTF-8, which would be cut or
  // refused if sent as text.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  relay::pg::Statement st{"roundtrip", "SELECT $1::int8, $2::bytea, $3::text, length($4::bytea), $4 IS NULL"};
  for (int round = 0; round < 2; ++round) {  // prepared on the first use, reused on the second
    Params p;
    // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
    // would show. The empty last value must arrive as a zero-length bytea and not as NULL: length
    // 0, IS NULL false.
    p.Int(-9007199254740993).Bytes(bytes).Text("grüße").Bytes("");
    auto r = c.Exec(base::Context(), st, p);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Rows(), 1);
    EXPECT_EQ(r->Int(0, 0).value(), -9007199254740993);
    EXPECT_EQ(r->Bytes(0, 1), bytes);
    EXPECT_EQ(r->Bytes(0, 2), "grüße");
    EXPECT_EQ(r->Int(0, 3).value(), 0);
    EXPECT_EQ(r->Bytes(0, 4), std::string(1, '\0'));  // false, as a binary bool
  }
}

TEST(PgConn, AFailedStatementNamesItsStateAndLeavesTheConnectionUsable) {
  Conn c = open();
  auto r = c.Exec(base::Context(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // An error of the statement must not pass for a lost connection; the session is intact and takes
  // the next statement.
  EXPECT_FALSE(relay::pg::IsConnectionError(r.error()));
  EXPECT_TRUE(c.Ok());
  auto ok = c.Exec(base::Context(), "SELECT 1");
  ASSERT_TRUE(ok) << ok.error().Message();
  // A bare 1 is an int4, so this also reads a four-byte integer through Int.
  EXPECT_EQ(ok->Int(0, 0).value(), 1);
}

TEST(PgConn, APipelineStopsAtTheFirstFailureAndLeavesItsTransactionFailed) {
  Conn c = open();
  ASSERT_TRUE(
      c.ExecScript(base::Context(), "DROP TABLE IF EXISTS pipe; CREATE TABLE pipe (v int8 PRIMARY KEY)"));
  relay::pg::Statement ins{"pipe_insert", "INSERT INTO pipe (v) VALUES ($1)"};
  Params one, two, dup;
  one.Int(1);
  two.Int(2);
  dup.Int(1);
  // The commands hold pointers to the statement and the parameters, which must stay alive until
  // Pipeline returns.
  std::vector<relay::pg::Command> cmds = {
      {.sql = "BEGIN"},
      {.stmt = &ins, .params = &one},
      {.stmt = &ins, .params = &dup},
      {.stmt = &ins, .params = &two},
      {.sql = "COMMIT"},
  };
  auto out = c.Pipeline(base::Context(), cmds);
  // The outer result speaks for the exchange as a whole. A refused statement leaves it successful
  // and shows only in its own entry.
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 5u);
  EXPECT_TRUE((*out)[0].result && (*out)[1].result);
  ASSERT_TRUE((*out)[2].err);
  EXPECT_NE((*out)[2].err->Message().find("SQLSTATE 23505"), std::string::npos) << (*out)[2].err->Message();
  EXPECT_FALSE((*out)[2].skipped);
  // The COMMIT is skipped along with the insert of 2, so the transaction stays open and failed
  // until the ROLLBACK, which also takes back the row 1 that had gone in.
  EXPECT_TRUE((*out)[3].skipped && (*out)[4].skipped);
  EXPECT_TRUE(c.InTransaction());
  ASSERT_TRUE(c.Exec(base::Context(), "ROLLBACK"));
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(server()
                .Query(server().DatabaseURL().substr(server().DatabaseURL().rfind('/') + 1),
                       "SELECT count(*) FROM pipe")
                .value_or("?"),
            "0");
}

// Far more than the socket buffers hold, both ways: the results are read while the commands
// are still being sent.
TEST(PgConn, ALargePipelineDoesNotStall) {
  Conn c = open();
  ASSERT_TRUE(c.ExecScript(base::Context(), "DROP TABLE IF EXISTS big; CREATE TABLE big (b bytea)"));
  // RETURNING sends each body back, so 512 bodies of 64 KiB make 32 MiB in each direction. A
  // client that sent everything before reading would block against a server that is itself blocked
  // on writing results.
  relay::pg::Statement ins{"big_insert", "INSERT INTO big (b) VALUES ($1) RETURNING b"};
  const std::string body(64 << 10, 'x');
  // Sized up front, because the commands point into this vector and growing it would move the
  // elements.
  std::vector<Params> params(512);
  std::vector<relay::pg::Command> cmds;
  cmds.push_back({.sql = "BEGIN"});
  for (auto& p : params) {
    p.Bytes(body);
    cmds.push_back({.stmt = &ins, .params = &p});
  }
  cmds.push_back({.sql = "COMMIT"});
  // The time limit turns a stall into a failure instead of a hung program.
  auto out = c.Pipeline(base::Context::WithTimeout(base::Context(), 60s), cmds);
  ASSERT_TRUE(out) << out.error().Message();
  for (const auto& o : *out) ASSERT_TRUE(o.result) << (o.err ? o.err->Message() : "?");
  // Entry 0 is the BEGIN, so entry 1 is the first insert.
  EXPECT_EQ((*out)[1].result->Bytes(0, 0).size(), body.size());
}

std::string dbName() {
  return server().DatabaseName();
}

// An ended context cancels the statement on the server, and the connection stays usable.
TEST(PgConn, AnEndingContextCancelsTheStatementOnTheServer) {
  Conn c = open();
  auto started = std::chrono::steady_clock::now();
  auto r = c.Exec(base::Context::WithTimeout(base::Context(), 200ms), "SELECT pg_sleep(30)");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsDeadlineExceeded()) << r.error().Message();
  EXPECT_LT(took, 2s);
  // Asked over another connection. The state matters because an idle session still shows its last
  // query, and the cancelled session is kept open.
  EXPECT_EQ(server()
                .Query(dbName(),
                       "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                       "AND state = 'active'")
                .value_or("?"),
            "0");
  EXPECT_TRUE(c.Ok());
  EXPECT_TRUE(c.Exec(base::Context(), "SELECT 1"));

  // A context cancelled beforehand fails the call even on a healthy connection, and reports
  // cancellation, not a passed deadline.
  base::Context done = base::Context::WithCancel(base::Context());
  done.Cancel();
  auto again = c.Exec(done, "SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsCanceled());
}

TEST(PgConn, AConnectionEndedByTheServerIsAConnectionError) {
  Conn c = open();
  auto pid = c.Exec(base::Context(), "SELECT pg_backend_pid()::int8");
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(server().Query(dbName(),
                             "SELECT pg_terminate_backend(" + std::to_string(pid->Int(0, 0).value()) + ")"));
  // The session was ended from outside, and this side finds out with its next statement. Unlike
  // the missing table above, this must count as a connection error and leave the connection
  // unusable.
  auto r = c.Exec(base::Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(relay::pg::IsConnectionError(r.error())) << r.error().Message();
  EXPECT_FALSE(c.Ok());
}

TEST(PgConn, ConnectingFailsWithinItsTimeLimitOrTheContext) {
  // Nothing listens: refused at once.
  int closedPort = testsupport::FreePort();
  auto refused =
      Conn::Open(base::Context(), *Settings::Parse("host=127.0.0.1 port=" + std::to_string(closedPort)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(relay::pg::IsConnectionError(refused.error()));
  EXPECT_NE(refused.error().Message().find("Connection refused"), std::string::npos)
      << refused.error().Message();

  // A listener that never answers: the time limit, or the context when it ends first.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  sockaddr_in a = testsupport::LoopbackAddr(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept, yet the kernel completes the handshake from the backlog. The TCP connect
  // succeeds, and the wait is for a reply to the PostgreSQL startup that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string mute = "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port));
  auto started = std::chrono::steady_clock::now();
  auto timedOut = Conn::Open(base::Context(), *Settings::Parse(mute + " connect_timeout=2"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "timeout expired after 2s");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  started = std::chrono::steady_clock::now();
  // No connect_timeout here, so the default of 5 seconds would apply. Ending within 1 second, with
  // the context's error, shows that the context cut it short.
  auto ended = Conn::Open(base::Context::WithTimeout(base::Context(), 100ms), *Settings::Parse(mute));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().IsDeadlineExceeded()) << ended.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ::close(fd);
}

}  // namespace

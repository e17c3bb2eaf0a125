// Helpers and baselines of the delivery benchmark (bench/delivery_bench.sh): fills a queue file,
// waits until a running relay has emptied it, and times the two plain libcurl loops that bound
// what strictly sequential delivery can reach.
//
//   delivery_bench fill <db> <n> <bytes>             N pending rows in the relay's schema
//   delivery_bench wait-empty <db> <timeout-secs>    returns once no pending row is left
//   delivery_bench wait-gone <db> <n> <timeout-secs> returns once no row with id <= n is left
//   delivery_bench post <url> <n> <bytes>            N POSTs on one kept-alive connection
//   delivery_bench post-durable <url> <n> <bytes> <db>
//                                                    the same, each followed by a durable
//                                                    delete from a WAL queue (synchronous FULL)
// and the same for a queue on PostgreSQL (bench/pg_delivery_bench.sh), <db url> a libpq URI:
//   delivery_bench fill-pg <db url> <n> <bytes>      N pending rows in the relay's schema
//   delivery_bench wait-gone-pg <db url> <n> <timeout-secs>
//   delivery_bench post-pg <url> <n> <bytes> <db url>
//                                                    fills the queue, then reads it oldest first
//                                                    and POSTs each body, deleting its row in a
//                                                    commit of its own (synchronous_commit off)
//   delivery_bench post-pg-durable <url> <n> <bytes> <db url>
//                                                    the same, each commit waiting for the disk
//                                                    (synchronous_commit on)
// The loops print "seconds=<wall> cpu=<user + system CPU> user=<user CPU> ok=<2xx answers>".
#include <curl/curl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/store/postgres/pg_store.h"
#include "relay/store/sqlite/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The i-th body: a SOAP envelope of exactly `bytes` bytes (at least its frame).
std::string body(long i, size_t bytes) {
  std::string head =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><soap:Body><Notify><Seq>" +
      std::to_string(i) + "</Seq><Data>";
  std::string tail = "</Data></Notify></soap:Body></soap:Envelope>";
  size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  return head + std::string(fill, 'x') + tail;
}

bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// Inserts n rows into `queue` of an open database in one transaction.
bool insertRows(sqlite3* db, long n, size_t bytes) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  if (!check(sqlite3_prepare_v2(
                 db,
                 "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, "
                 "signature, status) VALUES ('text/xml; charset=utf-8', 'urn:quillet:bench#Notify', "
                 "?, ?, '203.0.113.7', '', 'pending')",
                 -1, &st, nullptr),
             db, "prepare insert"))
    return false;
  for (long i = 0; i < n; i++) {
    std::string b = body(i, bytes);
    sqlite3_reset(st);
    sqlite3_bind_blob(st, 1, b.data(), int(b.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, int64_t(b.size()));
    if (!check(sqlite3_step(st), db, "insert")) return false;
  }
  sqlite3_finalize(st);
  return check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

int fill(const char* path, long n, size_t bytes) {
  {
    auto store = relay::NewSQLiteStore(path);  // the relay's own schema and settings
    if (!store) {
      std::fprintf(stderr, "create store: %s\n", store.error().Message().c_str());
      return 1;
    }
    (void)(*store)->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path, &db);
  bool ok = insertRows(db, n, bytes);
  sqlite3_close(db);
  return ok ? 0 : 1;
}

long pendingRows(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  long n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM queue WHERE status = 'pending'", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = long(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return n;
}

int waitEmpty(const char* path, double timeoutSecs) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 1000);
  auto end = Clock::now() + std::chrono::duration<double>(timeoutSecs);
  while (pendingRows(db) != 0) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "queue not empty after %.0f s\n", timeoutSecs);
      sqlite3_close(db);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3_close(db);
  return 0;
}

// Returns once no row with an id up to n is left: the first n messages are delivered, whatever
// arrived after them.
int waitGone(const char* path, long n, double timeoutSecs) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT EXISTS (SELECT 1 FROM queue WHERE id <= ?)", -1, &st, nullptr);
  auto end = Clock::now() + std::chrono::duration<double>(timeoutSecs);
  for (;;) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, n);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 0) break;
    if (Clock::now() > end) {
      std::fprintf(stderr, "the first %ld messages not delivered after %.0f s\n", n, timeoutSecs);
      sqlite3_finalize(st);
      sqlite3_close(db);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// One easy handle for the whole loop keeps one connection alive; the request carries the same
// header set as a delivery.
struct Poster {
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  explicit Poster(const char* url) {
    for (const char* line : {"Content-Type: text/xml; charset=utf-8", "Soapaction: urn:quillet:bench#Notify",
                             "X-Forwarded-For: 203.0.113.7", "X-Forwarded-At: 2024-01-31T23:59:59Z",
                             "X-Forward-Attempt: 1", "Accept:", "Expect:"})
      hdrs = curl_slist_append(hdrs, line);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quillet/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  }
  ~Poster() {
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
  }
  bool post(const std::string& b) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    if (curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }
};

// CPU seconds of this process: user + system, and user alone.
std::pair<double, double> cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), secs(ru.ru_utime)};
}

// The loop's wall time and the process's CPU time since the given readings.
void report(Clock::time_point start, std::pair<double, double> cpuStart, long ok) {
  auto cpu = cpuSeconds();
  std::printf("seconds=%.6f cpu=%.6f user=%.6f ok=%ld\n",
              std::chrono::duration<double>(Clock::now() - start).count(), cpu.first - cpuStart.first,
              cpu.second - cpuStart.second, ok);
}

int post(const char* url, long n, size_t bytes) {
  Poster p(url);
  std::vector<std::string> bodies;
  for (long i = 0; i < n; i++) bodies.push_back(body(i, bytes));
  long ok = 0;
  auto cpu = cpuSeconds();
  auto start = Clock::now();
  for (const auto& b : bodies) ok += p.post(b);
  report(start, cpu, ok);
  return 0;
}

// Reads the queue oldest first a batch at a time, POSTs each body, and deletes its row in a
// commit of its own, as strictly sequential delivery with a durable delete must. The file, its
// indexes and its log settings are the relay's, so that only the delivery path differs.
int postDurable(const char* url, long n, size_t bytes, const char* path) {
  // The same queue file as the relay starts on: its schema, filled and closed.
  if (fill(path, n, bytes) != 0) return 1;
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=4096;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *sel = nullptr, *del = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, body FROM queue WHERE status = 'pending' ORDER BY id LIMIT 100", -1,
                     &sel, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM queue WHERE id = ?", -1, &del, nullptr);
  Poster p(url);
  long ok = 0;
  auto cpu = cpuSeconds();
  auto start = Clock::now();
  for (bool more = true; more;) {
    more = false;
    std::vector<std::pair<int64_t, std::string>> batch;
    sqlite3_reset(sel);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      auto data = static_cast<const char*>(sqlite3_column_blob(sel, 1));
      batch.emplace_back(sqlite3_column_int64(sel, 0),
                         std::string(data, size_t(sqlite3_column_bytes(sel, 1))));
    }
    sqlite3_reset(sel);
    for (const auto& [id, b] : batch) {
      if (!p.post(b)) continue;
      ok++;
      sqlite3_reset(del);
      sqlite3_bind_int64(del, 1, id);
      if (!check(sqlite3_step(del), db, "delete")) return 1;
      more = true;
    }
  }
  report(start, cpu, ok);
  sqlite3_finalize(sel);
  sqlite3_finalize(del);
  sqlite3_close(db);
  return 0;
}

// --- the queue on PostgreSQL ----------------------------------------------------------------------

PGconn* connectPg(const char* url) {
  PGconn* c = PQconnectdb(url);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

bool execPg(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// N pending rows in one transaction, counted in the totals the relays read the queue's size from.
int fillPg(const char* url, long n, size_t bytes) {
  {
    auto store = relay::NewPostgresStore(url, {.startRetry = std::chrono::seconds(5)});
    if (!store) {
      std::fprintf(stderr, "create store: %s\n", store.error().Message().c_str());
      return 1;
    }
    (void)(*store)->Close();
  }
  PGconn* c = connectPg(url);
  if (!c) return 1;
  bool ok = execPg(c, "BEGIN");
  int64_t total = 0;
  for (long i = 0; ok && i < n; i++) {
    std::string b = body(i, bytes), size = std::to_string(b.size());
    const char* values[2] = {b.data(), size.c_str()};
    const int lengths[2] = {int(b.size()), 0};
    const int formats[2] = {1, 0};
    PGresult* r =
        PQexecParams(c,
                     "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, "
                     "signature, status) VALUES ('text/xml; charset=utf-8', 'urn:quillet:bench#Notify', "
                     "$1::bytea, $2::int8, '203.0.113.7', '', 'pending')",
                     2, nullptr, values, lengths, formats, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "insert: %s", PQresultErrorMessage(r));
    PQclear(r);
    total += int64_t(b.size());
  }
  std::string totals = "INSERT INTO queue_totals (relay, pending, bytes) VALUES ('outside', " +
                       std::to_string(n) + ", " + std::to_string(total) + ")";
  ok = ok && execPg(c, totals.c_str()) && execPg(c, "COMMIT");
  PQfinish(c);
  return ok ? 0 : 1;
}

int waitGonePg(const char* url, long n, double timeoutSecs) {
  PGconn* c = connectPg(url);
  if (!c) return 1;
  std::string sql = "SELECT EXISTS (SELECT 1 FROM queue WHERE id <= " + std::to_string(n) + ")";
  auto end = Clock::now() + std::chrono::duration<double>(timeoutSecs);
  for (;;) {
    PGresult* r = PQexec(c, sql.c_str());
    bool gone = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "f";
    PQclear(r);
    if (gone) break;
    if (Clock::now() > end) {
      std::fprintf(stderr, "the first %ld messages not delivered after %.0f s\n", n, timeoutSecs);
      PQfinish(c);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PQfinish(c);
  return 0;
}

// Strictly sequential delivery from PostgreSQL: the oldest rows a batch at a time, each body
// POSTed and its row deleted in a commit of its own, which does not wait for the disk
// (synchronous_commit off: a delete lost in a crash delivers a message again, as allowed).
// Durable, each commit waits for the disk before the next POST, as the drain's marks do on a
// shared queue, so that a crash of the server delivers at most one message again.
int postPg(const char* url, long n, size_t bytes, const char* dbURL, bool durable) {
  if (fillPg(dbURL, n, bytes) != 0) return 1;
  PGconn* c = connectPg(dbURL);
  if (!c || !execPg(c, durable ? "SET synchronous_commit = on" : "SET synchronous_commit = off")) return 1;
  PGresult* prep = PQprepare(c, "del", "DELETE FROM queue WHERE id = $1::int8", 1, nullptr);
  if (PQresultStatus(prep) != PGRES_COMMAND_OK) return 1;
  PQclear(prep);
  Poster p(url);
  long ok = 0;
  auto cpu = cpuSeconds();
  auto start = Clock::now();
  for (bool more = true; more;) {
    more = false;
    PGresult* sel =
        PQexecParams(c, "SELECT id, body FROM queue WHERE status = 'pending' ORDER BY id LIMIT 100", 0,
                     nullptr, nullptr, nullptr, nullptr, 1);
    if (PQresultStatus(sel) != PGRES_TUPLES_OK) return 1;
    for (int i = 0; i < PQntuples(sel); i++) {
      int64_t id = int64_t(__builtin_bswap64(*reinterpret_cast<const uint64_t*>(PQgetvalue(sel, i, 0))));
      std::string b(PQgetvalue(sel, i, 1), size_t(PQgetlength(sel, i, 1)));
      if (!p.post(b)) continue;
      ok++;
      std::string ids = std::to_string(id);
      const char* values[1] = {ids.c_str()};
      PGresult* del = PQexecPrepared(c, "del", 1, values, nullptr, nullptr, 0);
      if (PQresultStatus(del) != PGRES_COMMAND_OK) return 1;
      PQclear(del);
      more = true;
    }
    PQclear(sel);
  }
  report(start, cpu, ok);
  PQfinish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc == 5) return fill(argv[2], std::atol(argv[3]), size_t(std::atol(argv[4])));
  if (mode == "wait-empty" && argc == 4) return waitEmpty(argv[2], std::atof(argv[3]));
  if (mode == "wait-gone" && argc == 5) return waitGone(argv[2], std::atol(argv[3]), std::atof(argv[4]));
  if (mode == "post" && argc == 5) return post(argv[2], std::atol(argv[3]), size_t(std::atol(argv[4])));
  if (mode == "post-durable" && argc == 6)
    return postDurable(argv[2], std::atol(argv[3]), size_t(std::atol(argv[4])), argv[5]);
  if (mode == "fill-pg" && argc == 5) return fillPg(argv[2], std::atol(argv[3]), size_t(std::atol(argv[4])));
  if (mode == "wait-gone-pg" && argc == 5) return waitGonePg(argv[2], std::atol(argv[3]), std::atof(argv[4]));
  if ((mode == "post-pg" || mode == "post-pg-durable") && argc == 6)
    return postPg(argv[2], std::atol(argv[3]), size_t(std::atol(argv[4])), argv[5],
                  mode == "post-pg-durable");
  std::fprintf(
      stderr,
      "usage: delivery_bench fill <db> <n> <bytes> | wait-empty <db> <secs> | wait-gone <db> <n> "
      "<secs> | post <url> <n> <bytes> | "
      "post-durable <url> <n> <bytes> <db> | fill-pg <db url> <n> <bytes> | wait-gone-pg <db url> <n> "
      "<secs> | post-pg[-durable] <url> <n> <bytes> <db url>\n");
  return 2;
}

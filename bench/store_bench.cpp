// Intake rate of the store: Enqueue of 1 KiB bodies from one thread and from 64 threads, against
// a plain loop of single-row autocommit INSERTs (WAL, synchronous FULL) on the same disk.
// Usage: store_bench [directory (default ./store-bench-data)] [seconds per run (default 3)]
#include <sqlite3.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relay/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInsert =
    "\n\t\tINSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature, status)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, 'pending')\n\t";

std::string g_dir;
double g_seconds = 3;
int g_run = 0;

std::string body1k() {
  std::string b = "<soap:Envelope><soap:Body>";
  while (b.size() < 1024 - 30) b += char('a' + b.size() % 26);
  b += "</soap:Body></soap:Envelope>";
  b.resize(1024, ' ');
  return b;
}

// A fresh database file with the store's schema.
std::string freshDb() {
  std::string path = g_dir + "/run" + std::to_string(++g_run) + ".db";
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto s = relay::NewSQLiteStore(path);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  (void)(*s)->Close();
  return path;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

constexpr const char* kCounter =
    "INSERT INTO daily_stats (date, received) VALUES (?, ?) ON CONFLICT(date) DO UPDATE SET received = "
    "received + ?";

// Rows per second of a plain C loop committing rowsPerCommit rows at a time; withCounter adds
// the day's counter update to each commit, the work Enqueue does beyond the insert.
double plainLoop(int rowsPerCommit, bool withCounter = false) {
  std::string path = freshDb();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db,
        "pragma");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr), db, "prepare");
  sqlite3_stmt* ctr = nullptr;
  check(sqlite3_prepare_v2(db, kCounter, -1, &ctr, nullptr), db, "prepare");
  bool tx = rowsPerCommit > 1 || withCounter;
  std::string body = body1k();
  int64_t rows = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(g_seconds);
  while (Clock::now() < end) {
    if (tx) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (int i = 0; i < rowsPerCommit; ++i) {
      sqlite3_bind_text(ins, 1, "text/xml", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, "urn:bench", -1, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 3, body.data(), int(body.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 4, int64_t(body.size()));
      sqlite3_bind_text(ins, 5, "127.0.0.1", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 6, "", -1, SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
    if (withCounter) {
      sqlite3_bind_text(ctr, 1, "2025-01-01", -1, SQLITE_STATIC);
      sqlite3_bind_int64(ctr, 2, rowsPerCommit);
      sqlite3_bind_int64(ctr, 3, rowsPerCommit);
      check(sqlite3_step(ctr), db, "counter");
      sqlite3_reset(ctr);
    }
    if (tx) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    rows += rowsPerCommit;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(ctr);
  sqlite3_close(db);
  return double(rows) / secs;
}

struct StoreRun {
  double rate = 0;
  uint64_t commits = 0;
  int64_t ops = 0;
};

StoreRun storeEnqueue(int threads) {
  std::string path = freshDb();
  auto s = relay::NewSQLiteStore(path);
  if (!s) std::exit(1);
  relay::SQLiteStore& store = **s;
  relay::Message m;
  m.ContentType = "text/xml";
  m.SOAPAction = "urn:bench";
  m.Body = body1k();
  m.RemoteAddr = "127.0.0.1";
  std::atomic<int64_t> ops{0};
  std::atomic<bool> failed{false};
  base::Context ctx;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(g_seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        auto id = store.Enqueue(ctx, m);
        if (!id) {
          std::fprintf(stderr, "enqueue: %s\n", id.error().Message().c_str());
          failed = true;
          return;
        }
        ops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::exit(1);
  StoreRun r;
  r.ops = ops;
  r.rate = double(ops) / secs;
  r.commits = store.Commits();
  (void)store.Close();
  return r;
}

const char* fsName(long type) {
  switch (type) {
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = argc > 1 ? argv[1] : "store-bench-data";
  if (argc > 2) g_seconds = std::atof(argv[2]);
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::create_directories(g_dir);
  struct statfs sf {};
  if (statfs(g_dir.c_str(), &sf) == 0) {
    std::printf("directory %s on %s (f_type 0x%lx)\n", std::filesystem::absolute(g_dir).c_str(),
                fsName(sf.f_type), long(sf.f_type));
    if (sf.f_type == 0x01021994)
      std::printf("warning: tmpfs does not flush; the figures say nothing about a disk\n");
  }
  std::printf(
      "%.1f s per run, %d rounds (runs interleaved, medians), 1 KiB bodies, WAL, synchronous FULL\n\n",
      g_seconds, rounds);

  // The runs alternate so that a slow spell of the disk or the machine hits all of them alike.
  std::vector<double> plain, plainCtr, plain64, one, many, perCommit;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(plainLoop(1));
    plainCtr.push_back(plainLoop(1, true));
    StoreRun o = storeEnqueue(1);
    one.push_back(o.rate);
    StoreRun m = storeEnqueue(64);
    many.push_back(m.rate);
    perCommit.push_back(double(m.ops) / double(m.commits ? m.commits : 1));
    plain64.push_back(plainLoop(64));
    std::printf(
        "round %d: plain %.0f/s, plain+counter %.0f/s, Enqueue x1 %.0f/s (%.2fx), Enqueue x64 %.0f/s "
        "(%.1fx), "
        "plain 64/commit %.0f/s\n",
        r + 1, plain.back(), plainCtr.back(), one.back(), one.back() / plain.back(), many.back(),
        many.back() / plain.back(), plain64.back());
  }
  double p = median(plain);
  std::printf("\nplain loop, 1 row per commit:     %9.0f rows/s\n", p);
  std::printf("plain loop, row + counter/commit: %9.0f rows/s  (%.2fx)\n", median(plainCtr),
              median(plainCtr) / p);
  std::printf("plain loop, 64 rows per commit:   %9.0f rows/s  (%.1fx)\n", median(plain64),
              median(plain64) / p);
  std::printf("Enqueue, 1 thread:                %9.0f ops/s   (%.2fx plain)\n", median(one),
              median(one) / p);
  std::printf("Enqueue, 64 threads:              %9.0f ops/s   (%.1fx plain; %.1f ops per commit)\n",
              median(many), median(many) / p, median(perCommit));
  std::filesystem::remove_all(g_dir);
  return 0;
}

// Intake rate and CPU cost of the store: Enqueue from one thread and from 64 threads, and
// EnqueueAsync with 64 in flight, against plain loops of INSERTs (WAL, synchronous FULL) on the
// same disk. Usage: store_bench [directory (default ./store-bench-data)] [seconds per run
// (default 3)] [rounds (default 3)] [body bytes (default 1024)] [only the variants whose name
// contains this text]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/store/sqlite/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInsert =
    "\n\t\tINSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature, status)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?, 'pending')\n\t";

std::string g_dir;
double g_seconds = 3;
int g_run = 0;
size_t g_bodySize = 1024;

std::string body() {
  std::string b = "<soap:Envelope><soap:Body>";
  while (b.size() + 30 < g_bodySize) b += char('a' + b.size() % 26);
  b += "</soap:Body></soap:Envelope>";
  b.resize(g_bodySize, ' ');
  return b;
}

// CPU time (user and system) so far of the whole process, or of the calling thread.
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Rows per second and CPU microseconds per row of one run: the whole process's, and the part
// spent outside the thread that drives the run (for the store: its writer thread).
struct Run {
  double rate = 0;
  double cpuPerRow = 0;    // µs
  double otherPerRow = 0;  // µs
  uint64_t commits = 0;
  int64_t ops = 0;
};

struct CpuMark {
  Clock::time_point start = Clock::now();
  double all = cpuSeconds(), mine = cpuSeconds(RUSAGE_THREAD);
};

Run finish(int64_t rows, const CpuMark& m) {
  Run r;
  r.ops = rows;
  double secs = std::chrono::duration<double>(Clock::now() - m.start).count();
  r.rate = double(rows) / secs;
  if (rows) {
    double all = cpuSeconds() - m.all, mine = cpuSeconds(RUSAGE_THREAD) - m.mine;
    r.cpuPerRow = all * 1e6 / double(rows);
    r.otherPerRow = (all - mine) * 1e6 / double(rows);
  }
  return r;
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
Run plainLoop(int rowsPerCommit, bool withCounter = false) {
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
  std::string body = ::body();
  int64_t rows = 0;
  CpuMark mark;
  auto end = mark.start + std::chrono::duration<double>(g_seconds);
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
  Run r = finish(rows, mark);
  sqlite3_finalize(ins);
  sqlite3_finalize(ctr);
  sqlite3_close(db);
  return r;
}

relay::Message benchMessage() {
  relay::Message m;
  m.ContentType = "text/xml";
  m.SOAPAction = "urn:bench";
  m.Body = body();
  m.RemoteAddr = "127.0.0.1";
  return m;
}

Run storeEnqueue(int threads) {
  std::string path = freshDb();
  auto s = relay::NewSQLiteStore(path);
  if (!s) std::exit(1);
  relay::SQLiteStore& store = **s;
  relay::Message m = benchMessage();
  std::atomic<int64_t> ops{0};
  std::atomic<bool> failed{false};
  base::Context ctx;
  CpuMark mark;
  auto end = mark.start + std::chrono::duration<double>(g_seconds);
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
  Run r = finish(ops, mark);
  if (failed) std::exit(1);
  r.commits = store.Commits();
  (void)store.Close();
  return r;
}

// EnqueueAsync as the intake calls it: one thread hands messages over (each a copy of the same
// message, as a request would bring its own) and keeps `window` of them in flight.
Run storeEnqueueAsync(int window) {
  std::string path = freshDb();
  auto s = relay::NewSQLiteStore(path);
  if (!s) std::exit(1);
  relay::SQLiteStore& store = **s;
  relay::Message m = benchMessage();
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int64_t done = 0;
  bool failed = false;
  bool sleeping = false;  // the driver waits for room; the first callback to see it wakes it, once
  base::Context ctx;
  CpuMark mark;
  auto end = mark.start + std::chrono::duration<double>(g_seconds);
  while (Clock::now() < end) {
    {
      std::unique_lock lk(mu);
      while (inFlight >= window) {
        sleeping = true;
        cv.wait(lk);
      }
      if (failed) break;
      ++inFlight;
    }
    store.EnqueueAsync(ctx, m, [&](base::Result<int64_t> id) {
      bool wake = false;
      {
        std::lock_guard lk(mu);
        if (!id) failed = true;
        --inFlight;
        ++done;
        std::swap(wake, sleeping);
      }
      if (wake) cv.notify_one();
    });
  }
  {
    std::unique_lock lk(mu);
    while (inFlight > 0) {
      sleeping = true;
      cv.wait(lk);
    }
  }
  Run r = finish(done, mark);
  if (failed) {
    std::fprintf(stderr, "enqueue failed\n");
    std::exit(1);
  }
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
  if (argc > 4) g_bodySize = size_t(std::atol(argv[4]));
  std::string only = argc > 5 ? argv[5] : "";
  std::filesystem::create_directories(g_dir);
  struct statfs sf {};
  if (statfs(g_dir.c_str(), &sf) == 0) {
    std::printf("directory %s on %s (f_type 0x%lx)\n", std::filesystem::absolute(g_dir).c_str(),
                fsName(sf.f_type), long(sf.f_type));
    if (sf.f_type == 0x01021994)
      std::printf("warning: tmpfs does not flush; the figures say nothing about a disk\n");
  }
  std::printf(
      "%.1f s per run, %d rounds (runs interleaved, medians), %zu-byte bodies, WAL, synchronous FULL\n\n",
      g_seconds, rounds, g_bodySize);

  // The runs alternate so that a slow spell of the disk or the machine hits all of them alike.
  struct Variant {
    const char* name;
    std::function<Run()> run;
    std::vector<double> rate, cpu, other, perCommit;
  };
  std::vector<Variant> vs = {
      {"plain loop, 1 row per commit", [] { return plainLoop(1); }},
      {"plain loop, 64 rows per commit", [] { return plainLoop(64); }},
      {"plain loop, row + counter/commit", [] { return plainLoop(1, true); }},
      {"plain loop, 64 rows + counter", [] { return plainLoop(64, true); }},
      {"Enqueue, 1 thread", [] { return storeEnqueue(1); }},
      {"Enqueue, 64 threads", [] { return storeEnqueue(64); }},
      {"EnqueueAsync, 64 in flight", [] { return storeEnqueueAsync(64); }},
  };
  // The two references (1 and 64 rows per commit) always run: the ratios are to them.
  if (!only.empty()) {
    std::vector<Variant> kept;
    for (size_t i = 0; i < vs.size(); ++i)
      if (i < 2 || std::string(vs[i].name).find(only) != std::string::npos) kept.push_back(vs[i]);
    vs = std::move(kept);
  }
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d:", r + 1);
    for (auto& v : vs) {
      Run x = v.run();
      v.rate.push_back(x.rate);
      v.cpu.push_back(x.cpuPerRow);
      v.other.push_back(x.otherPerRow);
      v.perCommit.push_back(x.commits ? double(x.ops) / double(x.commits) : 0);
      std::printf(" %.0f/s %.1fus;", x.rate, x.cpuPerRow);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  double p = median(vs[0].rate);
  double p64cpu = median(vs[1].cpu);
  std::printf("\n%-32s %8s %8s %11s %12s %11s\n", "", "rows/s", "x plain", "CPU us/row", "x 64/commit",
              "other thr us");
  for (auto& v : vs) {
    std::printf("%-32s %8.0f %8.2f %11.2f %12.2f", v.name, median(v.rate), median(v.rate) / p, median(v.cpu),
                median(v.cpu) / p64cpu);
    if (median(v.other) > 0.05) std::printf(" %11.2f", median(v.other));
    if (median(v.perCommit) > 0) std::printf("   %.1f per commit", median(v.perCommit));
    std::printf("\n");
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}

// What SQLite alone costs for the rows the intake stores: the store's schema, its prepared
// INSERT, a given body size, a number of rows per commit, WAL with synchronous FULL. The bound
// the relay's storage rate and CPU per row are measured against (bench/intake_bench.sh).
//
//   sqlite_rows_bench <dir> <body bytes> [seconds=5] [rows per commit=64]
// prints: RESULT rows=<n> seconds=<s> rate=<rows/s> cpu_us_per_row=<us>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/store/sqlite/store_sql.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <body bytes> [seconds] [rows per commit]\n", argv[0]);
    return 2;
  }
  std::string path = std::string(argv[1]) + "/rows.db";
  size_t size = std::strtoul(argv[2], nullptr, 10);
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  int batch = argc > 4 ? std::atoi(argv[4]) : 64;

  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // The store's own settings.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=4096;",
                     nullptr, nullptr, nullptr),
        db, "pragma");
  check(sqlite3_exec(db, relay::storage::kSchema, nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, relay::storage::kEnqueueSQL, -1, &ins, nullptr), db, "prepare");
  std::string body(size, 'x');
  for (size_t i = 0; i < size; ++i) body[i] = char('a' + i % 26);

  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  double c0 = cpuSeconds();
  long rows = 0;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (int i = 0; i < batch; ++i) {
      sqlite3_bind_text(ins, 1, "text/xml; charset=utf-8", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, "urn:quillet:bench#Notify", -1, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 3, body.data(), int(body.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 4, int64_t(body.size()));
      sqlite3_bind_text(ins, 5, "127.0.0.1:50000", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 6, "", -1, SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
      ++rows;
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - c0;
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::printf("RESULT rows=%ld seconds=%.3f rate=%.0f cpu_us_per_row=%.2f\n", rows, wall, double(rows) / wall,
              cpu * 1e6 / double(rows));
  return 0;
}

// What PostgreSQL alone costs for the rows the intake stores: the store's schema (made by the
// store itself), the store's INSERT, a given body size, one connection, and a number of rows per
// commit sent as one libpq pipeline (BEGIN, the INSERTs, COMMIT: one round trip per commit). The
// bound the relay on PostgreSQL is measured against (bench/pg_intake_bench.sh).
//
//   pg_rows_bench <database URL> <body bytes> [seconds=5] [rows per commit=64]
// prints: RESULT rows=<n> seconds=<s> rate=<rows/s> cpu_us_per_row=<us of this program>
//         backend_cpu_s=<CPU seconds of its server process over the run, read from /proc when the
//         server runs on this machine, else 0>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "relay/store/postgres/pg_store.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of a process of this machine; 0 when it cannot be read.
double cpuOfProcess(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the name may hold blanks: fields count from its end
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

[[noreturn]] void die(PGconn* c, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(c));
  std::exit(1);
}

// Reads the results of one command of the pipeline (up to its NULL), failing on an error.
void expect(PGconn* c, ExecStatusType want, const char* what) {
  PGresult* r = PQgetResult(c);
  if (!r) die(c, what);
  if (PQresultStatus(r) != want) {
    std::fprintf(stderr, "%s: %s\n", what, PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
  if (PQgetResult(c)) die(c, "more results than one");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database URL> <body bytes> [seconds] [rows per commit]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  size_t size = std::strtoul(argv[2], nullptr, 10);
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  int batch = argc > 4 ? std::atoi(argv[4]) : 64;
  {
    // The relay's own schema, made as a relay's first start makes it.
    auto store = relay::NewPostgresStore(url, {.startRetry = std::chrono::seconds(5)});
    if (!store) {
      std::fprintf(stderr, "create store: %s\n", store.error().Message().c_str());
      return 1;
    }
    (void)(*store)->Close();
  }
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) die(c, "connect");
  // The store's INSERT, its parameters binary as the store sends them.
  const Oid types[6] = {17, 17, 17, 20, 17, 17};  // bytea, bytea, bytea, int8, bytea, bytea
  PGresult* prep = PQprepare(c, "enqueue",
                             "INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, "
                             "signature, status) VALUES ($1, $2, $3, $4, $5, $6, 'pending') RETURNING id",
                             6, types);
  if (PQresultStatus(prep) != PGRES_COMMAND_OK) die(c, "prepare");
  PQclear(prep);

  std::string body(size, 'x');
  for (size_t i = 0; i < size; ++i) body[i] = char('a' + i % 26);
  const std::string type = "text/xml; charset=utf-8", action = "urn:quillet:bench#Notify",
                    remote = "203.0.113.7:40000", signature;
  uint64_t sizeBE = __builtin_bswap64(uint64_t(size));
  const char* values[6] = {type.data(),   action.data(),
                           body.data(),   reinterpret_cast<const char*>(&sizeBE),
                           remote.data(), signature.data()};
  const int lengths[6] = {int(type.size()), int(action.size()), int(body.size()), 8, int(remote.size()), 0};
  const int formats[6] = {1, 1, 1, 1, 1, 1};

  if (!PQenterPipelineMode(c)) die(c, "pipeline mode");
  const int backend = PQbackendPID(c);
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  double c0 = cpuSeconds(), b0 = cpuOfProcess(backend);
  long rows = 0;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    if (!PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 1)) die(c, "send BEGIN");
    for (int i = 0; i < batch; ++i)
      if (!PQsendQueryPrepared(c, "enqueue", 6, values, lengths, formats, 1)) die(c, "send INSERT");
    if (!PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1)) die(c, "send COMMIT");
    if (!PQpipelineSync(c)) die(c, "sync");
    expect(c, PGRES_COMMAND_OK, "BEGIN");
    for (int i = 0; i < batch; ++i) expect(c, PGRES_TUPLES_OK, "INSERT");
    expect(c, PGRES_COMMAND_OK, "COMMIT");
    PGresult* sync = PQgetResult(c);
    if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die(c, "sync result");
    PQclear(sync);
    rows += batch;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - c0, backendCpu = cpuOfProcess(backend) - b0;
  PQfinish(c);
  std::printf("RESULT rows=%ld seconds=%.3f rate=%.0f cpu_us_per_row=%.2f backend_cpu_s=%.3f\n", rows, secs,
              double(rows) / secs, cpu * 1e6 / double(rows), backendCpu);
  return 0;
}

// A thin layer over libpq, as sqlite.h is over SQLite: connection settings, a connection,
// parameters, results and pipelines, with every wait bounded by a cancellation context.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace relay::pg {

// The code of errors that mean the connection is gone (or was given up): the outcome of what
// was in flight on it is unknown.
inline constexpr int kConnectionError = 0x7067;
inline bool IsConnectionError(const base::Error& e) {
  return e.Code() == kConnectionError;
}

// What a connection is opened with: the keywords of a URI or keyword string, and ours where the
// text does not set them: TCP keepalives and tcp_user_timeout, so that a dead server is noticed
// in seconds rather than minutes, and a time limit for connecting.
class Settings {
 public:
  // Reads a postgres:// or postgresql:// URI or a keyword string ("host=... dbname=...").
  static base::Result<Settings> Parse(const std::string& conninfo);

  // connect_timeout when set (at least 2 seconds, as libpq reads it), else 5 seconds.
  std::chrono::milliseconds ConnectTimeout() const { return connectTimeout_; }
  // The value given for a keyword, or empty.
  std::string Get(std::string_view keyword) const;

 private:
  friend class Conn;
  std::vector<std::string> keys_, values_;
  std::chrono::milliseconds connectTimeout_{5000};
};

// The text with its password (in a URI's user information or query, or a password keyword)
// replaced by "xxxxx", for logs.
std::string Redact(std::string_view conninfo);

// The parameters of one statement. Integers are sent as binary int8, byte strings as binary
// bytea, texts as binary text (which must be valid in the database's encoding). Views must
// outlive the statement's sending.
class Params {
 public:
  Params& Int(int64_t v);
  Params& Bytes(std::string_view v);
  Params& Text(std::string_view v);

  int Count() const { return int(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  const char* const* Values() const { return values_.data(); }
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  void add(Oid type, const char* data, int len);
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::deque<uint64_t> ints_;  // the big-endian integers that values_ point into
};

// A statement prepared on each connection on its first use there.
struct Statement {
  const char* name;
  const char* sql;
};

// A result of a statement; all values come in binary form.
class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r, PQclear) {}
  int Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // The raw value (bytea and text alike).
  std::string_view Bytes(int row, int col) const;
  // An int2, int4 or int8 value; null reads as 0.
  base::Result<int64_t> Int(int row, int col) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t Affected() const;
  PGresult* get() const { return r_.get(); }

 private:
  std::shared_ptr<PGresult> r_;
};

// One statement of a pipeline: a prepared statement, or SQL sent as it is, with its parameters.
struct Command {
  const Statement* stmt = nullptr;
  const char* sql = nullptr;
  const Params* params = nullptr;
};

// What became of one command of a pipeline.
struct Outcome {
  std::optional<Result> result;    // it ran
  std::optional<base::Error> err;  // it failed, or was not run because an earlier one failed
  bool skipped = false;            // not run: an earlier command of the pipeline failed
};

class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects within the context and the settings' time limit. Notices are not printed.
  static base::Result<Conn> Open(const base::Context& ctx, const Settings& settings);

  // Open and not known to be broken; a connection that is not has to be replaced.
  bool Ok() const;
  // Inside a transaction block (also a failed one) after the last command.
  bool InTransaction() const;

  // One statement with its parameters; a failed statement is an error with its SQLSTATE.
  base::Result<Result> Exec(const base::Context& ctx, const Statement& stmt, const Params& params);
  base::Result<Result> Exec(const base::Context& ctx, const char* sql, const Params& params = {});
  // Several statements in one text, without parameters, run in order until one fails.
  base::Status ExecScript(const base::Context& ctx, const char* sql);
  // The commands in one round trip: all sent, then one sync, then every result read. After a
  // failure the server skips the rest up to the sync (and a transaction block is left failed).
  // An error (a connection error) means the outcome of all of them is unknown.
  base::Result<std::vector<Outcome>> Pipeline(const base::Context& ctx, std::span<const Command> cmds);

  // Drops the connection (the server ends what it was doing for it).
  void Close();

 private:
  struct Waker;
  base::Status pump(const base::Context& ctx, bool wantResult);
  // Sets the server's keepalives and user timeout on this session to the connection's own.
  base::Status watchFromTheServer(const base::Context& ctx, const Settings& settings);
  base::Error lost(const std::string& what);
  void onEnded(const base::Context& ctx);
  base::Result<PGresult*> nextResult(const base::Context& ctx);

  PGconn* c_ = nullptr;
  int wake_ = -1;  // an eventfd written when the current caller's context ends
  bool broken_ = false;
  // A cancel request was sent for the current call; past the grace, the connection is dropped.
  std::optional<std::chrono::steady_clock::time_point> cancelGrace_;
  std::set<std::string> prepared_;
};

}  // namespace relay::pg

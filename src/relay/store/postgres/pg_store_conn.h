// The PostgreSQL store's connections: a link that re-opens its connection after a loss, no more
// often than a growing back-off allows, and a small pool of links for reads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "relay/store/postgres/pg.h"

namespace relay::pgstore {

base::Error ClosedError();

// Wraps e with prefix ("prefix: e"), or returns e when there is no prefix.
base::Error Wrap(const char* prefix, const base::Error& e);

// One connection, re-opened when it breaks. Not safe for concurrent use: one holder at a time.
class Link {
 public:
  // name is how the log calls the connection; a null logger logs nothing.
  Link(const pg::Settings& settings, std::string name, base::Logger* logger)
      : settings_(settings), name_(std::move(name)), logger_(logger) {}

  // The open connection, or a new one when the back-off has passed; otherwise (and when
  // opening fails) "failed to connect to database: %w" with the last attempt's cause, at once.
  base::Result<pg::Conn*> Get(const base::Context& ctx);
  // To be called after each use, with the failure if there was one: a connection that broke is
  // dropped (and its loss logged), and the next Get opens one.
  void Check(const base::Error* cause = nullptr);
  // Drops the connection.
  void Close() { conn_.Close(); }

  // Back-off between attempts: from 100 ms, doubling, up to 2 s.
  static constexpr std::chrono::milliseconds kMinBackoff{100}, kMaxBackoff{2000};

 private:
  const pg::Settings& settings_;
  std::string name_;
  base::Logger* logger_;
  pg::Conn conn_;
  bool lost_ = false;  // a connection broke and none has been opened since
  std::optional<base::Error> lastErr_;
  std::chrono::steady_clock::time_point nextTry_{};
  std::chrono::milliseconds backoff_{0};
};

// Links for reads, each used by one caller at a time; callers wait for a free one as long as
// their contexts allow.
class Pool {
 public:
  Pool(const pg::Settings& settings, size_t size, const std::string& name, base::Logger* logger);

  // Runs f on a connection of the pool; prefix wraps a failure to get one, as it would wrap a
  // failure of f's first statement.
  template <typename F>
  auto With(const base::Context& ctx, const char* prefix, F&& f) -> decltype(f(std::declval<pg::Conn&>()));

  // Later calls fail; waits until every link is back, then closes them.
  void Close();

 private:
  base::Result<Link*> acquire(const base::Context& ctx);
  void release(Link* l);

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Link>> links_;  // made by the constructor, then only read
  std::vector<Link*> free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

template <typename F>
auto Pool::With(const base::Context& ctx, const char* prefix, F&& f)
    -> decltype(f(std::declval<pg::Conn&>())) {
  auto l = acquire(ctx);
  if (!l) return std::unexpected(Wrap(prefix, l.error()));
  auto c = (*l)->Get(ctx);
  if (!c) {
    release(*l);
    return std::unexpected(Wrap(prefix, c.error()));
  }
  auto r = f(**c);
  (*l)->Check(r ? nullptr : &r.error());
  release(*l);
  return r;
}

}  // namespace relay::pgstore

// Re-opening lost connections with back-off, and the read pool. While the server cannot be
// reached, callers learn it at once from the last attempt instead of each waiting for a new one.
#include "relay/store/postgres/pg_store_conn.h"

#include <algorithm>

namespace relay::pgstore {

base::Error ClosedError() {
  return base::Error("database is closed");
}

base::Error Wrap(const char* prefix, const base::Error& e) {
  return prefix ? base::Error::Wrap(prefix, e) : e;
}

base::Result<pg::Conn*> Link::Get(const base::Context& ctx) {
  if (conn_.Ok()) return &conn_;
  auto now = std::chrono::steady_clock::now();
  if (lastErr_ && now < nextTry_) return base::Fail(*lastErr_);
  auto c = pg::Conn::Open(ctx, settings_);
  if (!c) {
    // A context that ended says nothing about the server.
    if (c.error().IsContextError()) return base::Fail(c.error());
    lastErr_ = base::Error::Wrap("failed to connect to database", c.error());
    backoff_ = std::clamp(backoff_ * 2, kMinBackoff, kMaxBackoff);
    nextTry_ = std::chrono::steady_clock::now() + backoff_;
    return base::Fail(*lastErr_);
  }
  if (logger_ && lost_) logger_->Info("database connection re-established", {{"connection", name_}});
  conn_ = std::move(*c);
  lost_ = false;
  lastErr_.reset();
  backoff_ = std::chrono::milliseconds(0);
  return &conn_;
}

void Link::Check(const base::Error* cause) {
  if (conn_.Ok()) return;
  if (logger_ && !lost_) {
    if (cause)
      logger_->Warn("database connection lost", {{"connection", name_}, {"error", *cause}});
    else
      logger_->Warn("database connection lost", {{"connection", name_}});
  }
  lost_ = true;
  conn_.Close();
}

Pool::Pool(const pg::Settings& settings, size_t size, const std::string& name, base::Logger* logger) {
  base::MutexLock lk(mu_);  // nobody else can see it yet; the analysis wants it all the same
  for (size_t i = 0; i < size; ++i) {
    links_.push_back(std::make_unique<Link>(settings, name, logger));
    free_.push_back(links_.back().get());
  }
}

base::Result<Link*> Pool::acquire(const base::Context& ctx) {
  base::OnDoneGuard guard(ctx, [&] {
    { base::MutexLock lk(mu_); }
    cv_.NotifyAll();
  });
  base::MutexLock lk(mu_);
  while (!closed_ && free_.empty() && !ctx.Done()) cv_.Wait(mu_);
  if (closed_) return base::Fail(ClosedError());
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Context::CanceledError()));
  Link* l = free_.back();
  free_.pop_back();
  return l;
}

void Pool::release(Link* l) {
  {
    base::MutexLock lk(mu_);
    free_.push_back(l);
  }
  cv_.NotifyAll();
}

void Pool::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  cv_.NotifyAll();
  while (free_.size() != links_.size()) cv_.Wait(mu_);
  for (auto& l : links_) l->Close();
}

}  // namespace relay::pgstore

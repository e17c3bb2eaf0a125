// libpq behind RAII types: non-blocking connections polled with the caller's context, which,
// when it ends, sends a cancel request for the running statement from a thread of its own.
#include "relay/store/postgres/pg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace relay::pg {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a cancelled statement may take to end before its connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(1);

constexpr Oid kInt8 = 20, kBytea = 17, kText = 25;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// a log attribute reads better as one line.
std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

base::Error connError(std::string msg) {
  return base::Error(std::move(msg)).WithCode(kConnectionError);
}

base::Error resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string msg = primary ? std::string(primary) : oneLine(PQresultErrorMessage(r));
  if (msg.empty()) msg = PQresStatus(PQresultStatus(r));
  if (state) msg += std::string(" (SQLSTATE ") + state + ")";
  return base::Error(std::move(msg));
}

// Sends cancel requests one after another: PQcancel connects to the server and waits for it,
// which no caller whose context has ended should have to do.
class Canceller {
 public:
  static void Send(PGcancel* c) {
    static Canceller* k = new Canceller();  // lives for the whole process
    k->push(c);
  }

 private:
  Canceller() {
    std::thread([this] {
      base::NameThread("quillet-cancel");
      run();
    }).detach();
  }
  void push(PGcancel* c) {
    {
      base::MutexLock lk(mu_);
      q_.push_back(c);
    }
    cv_.NotifyOne();
  }
  void run() {
    base::MutexLock lk(mu_);
    for (;;) {
      while (q_.empty()) cv_.Wait(mu_);
      PGcancel* c = q_.front();
      q_.pop_front();
      lk.Unlock();
      char err[256];
      (void)PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
      lk.Lock();
    }
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<PGcancel*> q_ GUARDED_BY(mu_);
};

void drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

enum class Woke { Socket, Context, Timeout };

// Waits for events on fd, for the wake descriptor, or until the deadline.
Woke waitFd(int fd, short events, int wake, std::optional<SteadyClock::time_point> deadline, short& revents) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int timeout = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    timeout = int(std::clamp<int64_t>(left, 0, 60000));
  }
  int n = ::poll(p, 2, timeout);
  if (n < 0 && errno == EINTR) return Woke::Context;  // looked at again by the caller
  if (n == 0) return Woke::Timeout;
  revents = p[0].revents;
  if (p[1].revents) {
    drain(wake);
    if (!revents) return Woke::Context;
  }
  return Woke::Socket;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

// --- Settings ------------------------------------------------------------------------------------

base::Result<Settings> Settings::Parse(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? oneLine(err) : "out of memory";
    PQfreemem(err);
    return base::Fail(msg);
  }
  Settings s;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    s.keys_.emplace_back(o->keyword);
    s.values_.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  auto setDefault = [&](const char* k, const char* v) {
    if (std::find(s.keys_.begin(), s.keys_.end(), k) != s.keys_.end()) return;
    s.keys_.emplace_back(k);
    s.values_.emplace_back(v);
  };
  setDefault("keepalives", "1");
  setDefault("keepalives_idle", "2");
  setDefault("keepalives_interval", "1");
  setDefault("keepalives_count", "3");
  setDefault("tcp_user_timeout", "4000");
  setDefault("fallback_application_name", "quillet");
  // Texts go both ways as UTF-8 whatever the database's own encoding.
  setDefault("client_encoding", "UTF8");
  if (std::string t = s.Get("connect_timeout"); !t.empty()) {
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size())
      return base::Fail("invalid integer value \"" + t + "\" for connection option \"connect_timeout\"");
    if (v > 0) s.connectTimeout_ = std::chrono::seconds(std::max(v, 2));
  }
  return s;
}

std::string Settings::Get(std::string_view keyword) const {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == keyword) return values_[i];
  return std::string();
}

std::string Redact(std::string_view in) {
  std::string s(in);
  constexpr std::string_view kMask = "xxxxx";
  if (startsWith(s, "postgres://") || startsWith(s, "postgresql://")) {
    size_t hostStart = s.find("://") + 3;
    size_t hostEnd = s.find_first_of("/?#", hostStart);
    size_t at = s.rfind('@', hostEnd == std::string::npos ? s.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart) {
      size_t colon = s.find(':', hostStart);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, kMask);
    }
    // The query may carry any keyword, the password among them.
    size_t q = s.find('?');
    while (q != std::string::npos) {
      size_t key = q + 1;
      size_t eq = s.find('=', key);
      size_t end = s.find_first_of("&#", key);
      if (eq != std::string::npos && (end == std::string::npos || eq < end) &&
          std::string_view(s).substr(key, eq - key) == "password") {
        size_t valEnd = end == std::string::npos ? s.size() : end;
        s.replace(eq + 1, valEnd - eq - 1, kMask);
        end = s.find_first_of("&#", key);
      }
      q = (end != std::string::npos && s[end] == '&') ? end : std::string::npos;
    }
    return s;
  }
  // A keyword string: keyword = value pairs, values bare or in single quotes with backslash escapes.
  std::string out;
  size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t kStart = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '=') ++i;
    std::string key = s.substr(kStart, i - kStart);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      out.append(s, start, std::string::npos);
      return out;
    }
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    out.append(s, start, i - start);
    size_t vStart = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !isSpace(s[i])) i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    i = std::min(i, s.size());
    if (key == "password")
      out.append(kMask);
    else
      out.append(s, vStart, i - vStart);
  }
  return out;
}

// --- Params and Result ---------------------------------------------------------------------------

void Params::add(Oid type, const char* data, int len) {
  types_.push_back(type);
  values_.push_back(data);
  lengths_.push_back(len);
  formats_.push_back(1);
}

Params& Params::Int(int64_t v) {
  ints_.push_back(__builtin_bswap64(uint64_t(v)));
  add(kInt8, reinterpret_cast<const char*>(&ints_.back()), 8);
  return *this;
}

Params& Params::Bytes(std::string_view v) {
  // A null pointer would be a NULL value; an empty byte string is not one.
  add(kBytea, v.empty() ? "" : v.data(), int(v.size()));
  return *this;
}

Params& Params::Text(std::string_view v) {
  add(kText, v.empty() ? "" : v.data(), int(v.size()));
  return *this;
}

std::string_view Result::Bytes(int row, int col) const {
  return {PQgetvalue(r_.get(), row, col), size_t(PQgetlength(r_.get(), row, col))};
}

base::Result<int64_t> Result::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  auto v = Bytes(row, col);
  auto be = [&](size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = (x << 8) | uint8_t(v[i]);
    return x;
  };
  switch (v.size()) {
    case 2: return int64_t(int16_t(be(2)));
    case 4: return int64_t(int32_t(be(4)));
    case 8: return int64_t(be(8));
  }
  return base::Fail("column " + std::to_string(col) + " is no integer (" + std::to_string(v.size()) +
                    " bytes)");
}

int64_t Result::Affected() const {
  const char* t = r_ ? PQcmdTuples(r_.get()) : "";
  int64_t n = 0;
  std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// --- Conn ----------------------------------------------------------------------------------------

// For the length of one call: the caller's context ending wakes the poll.
struct Conn::Waker {
  Waker(Conn& c, const base::Context& ctx)
      : guard(ctx, [fd = c.wake_] {
          uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        }) {
    c.cancelGrace_.reset();
  }
  base::OnDoneGuard guard;
};

Conn::~Conn() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

Conn::Conn(Conn&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      wake_(std::exchange(o.wake_, -1)),
      broken_(o.broken_),
      cancelGrace_(o.cancelGrace_),
      prepared_(std::move(o.prepared_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    if (wake_ >= 0) ::close(wake_);
    c_ = std::exchange(o.c_, nullptr);
    wake_ = std::exchange(o.wake_, -1);
    broken_ = o.broken_;
    cancelGrace_ = o.cancelGrace_;
    prepared_ = std::move(o.prepared_);
  }
  return *this;
}

void Conn::Close() {
  if (c_) PQfinish(c_);
  c_ = nullptr;
  prepared_.clear();
}

bool Conn::Ok() const {
  return c_ && !broken_ && PQstatus(c_) == CONNECTION_OK;
}

bool Conn::InTransaction() const {
  if (!c_) return false;
  auto st = PQtransactionStatus(c_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

base::Error Conn::lost(const std::string& what) {
  std::string msg = c_ ? oneLine(PQerrorMessage(c_)) : std::string();
  broken_ = true;
  if (msg.empty()) msg = what;
  return connError(msg);
}

base::Result<Conn> Conn::Open(const base::Context& ctx, const Settings& settings) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  std::vector<const char*> k, v;
  for (size_t i = 0; i < settings.keys_.size(); ++i) {
    k.push_back(settings.keys_[i].c_str());
    v.push_back(settings.values_[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  Conn conn;
  conn.wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (conn.wake_ < 0) return base::Fail(std::string("eventfd: ") + std::strerror(errno));
  conn.c_ = PQconnectStartParams(k.data(), v.data(), 0);
  if (!conn.c_) return base::Fail(connError("out of memory"));
  // Notices ("relation already exists, skipping") are for interactive clients; standard error
  // carries only the relay's own lines.
  PQsetNoticeProcessor(
      conn.c_, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn.c_) == CONNECTION_BAD) return base::Fail(conn.lost("connection failed"));
  Waker waker(conn, ctx);
  auto deadline = SteadyClock::now() + settings.ConnectTimeout();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return base::Fail(conn.lost("connection failed"));
    if (auto e = ctx.Err()) return base::Fail(*e);
    short revents = 0;
    Woke w = waitFd(PQsocket(conn.c_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, conn.wake_, deadline,
                    revents);
    if (w == Woke::Timeout) {
      if (SteadyClock::now() < deadline) continue;
      return base::Fail(connError("timeout expired after " +
                                  std::to_string(settings.ConnectTimeout().count() / 1000) + "s"));
    }
    if (w == Woke::Context) continue;
    st = PQconnectPoll(conn.c_);
  }
  if (PQsetnonblocking(conn.c_, 1) != 0)
    return base::Fail(conn.lost("cannot make the connection non-blocking"));
  if (auto s = conn.watchFromTheServer(ctx, settings); !s) return base::Fail(s.error());
  return conn;
}

// The server watches the connection as this side does. A session whose client is cut off in the
// middle of a pipeline (before its Sync, when none of the session timeouts runs) waits for the
// rest, holding its transaction's locks, until the server's keepalives give up: with the system's
// defaults, two hours. The values are the connection's own, which are numbers (or the SET is
// left out); a server that refuses one keeps the connection as it is.
base::Status Conn::watchFromTheServer(const base::Context& ctx, const Settings& settings) {
  auto number = [](const std::string& v) {
    return !v.empty() && v.size() < 10 &&
           std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string set;
  auto add = [&](const char* guc, const char* keyword) {
    if (std::string v = settings.Get(keyword); number(v)) set += std::string("SET ") + guc + " = " + v + "; ";
  };
  if (settings.Get("keepalives") != "0") {
    add("tcp_keepalives_idle", "keepalives_idle");
    add("tcp_keepalives_interval", "keepalives_interval");
    add("tcp_keepalives_count", "keepalives_count");
  }
  add("tcp_user_timeout", "tcp_user_timeout");
  if (set.empty()) return base::Ok();
  auto s = ExecScript(base::Context::WithTimeout(ctx, settings.ConnectTimeout()), set.c_str());
  if (!s && !Ok()) return s;
  return base::Ok();
}

void Conn::onEnded(const base::Context&) {
  if (cancelGrace_ || !c_) return;
  if (PGcancel* pc = PQgetCancel(c_)) Canceller::Send(pc);
  cancelGrace_ = SteadyClock::now() + kCancelGrace;
}

// Sends what libpq holds and reads what has come, until libpq can hand out a result without
// blocking (wantResult) or has sent everything (!wantResult). An ended context sends a cancel
// request and waits on for the grace; past it the connection is dropped.
base::Status Conn::pump(const base::Context& ctx, bool wantResult) {
  for (;;) {
    if (!c_) return base::Fail(connError("connection closed"));
    int f = PQflush(c_);
    if (f < 0) return base::Fail(lost("could not send data to server"));
    bool more = f == 1;
    if (wantResult ? !PQisBusy(c_) : !more) return base::Ok();
    if (ctx.Done()) onEnded(ctx);
    short revents = 0;
    Woke w = waitFd(PQsocket(c_), short(POLLIN | (more ? POLLOUT : 0)), wake_, cancelGrace_, revents);
    if (w == Woke::Timeout) {
      // The statement did not end in time: the connection goes, and with it the statement
      // (the server ends it once it notices).
      Close();
      broken_ = true;
      return base::Fail(ctx.Err().value_or(base::Context::CanceledError()));
    }
    if (w == Woke::Context) continue;
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(c_))
      return base::Fail(lost("connection lost"));
  }
}

base::Result<PGresult*> Conn::nextResult(const base::Context& ctx) {
  if (auto s = pump(ctx, true); !s) return base::Fail(s.error());
  PGresult* r = PQgetResult(c_);
  if (!r && PQstatus(c_) != CONNECTION_OK) return base::Fail(lost("connection lost"));
  return r;
}

base::Result<std::vector<Outcome>> Conn::Pipeline(const base::Context& ctx, std::span<const Command> cmds) {
  if (!Ok()) return base::Fail(connError("connection is not open"));
  if (auto e = ctx.Err()) return base::Fail(*e);
  Waker waker(*this, ctx);
  if (!PQenterPipelineMode(c_)) return base::Fail(lost("cannot enter pipeline mode"));
  struct Expect {
    size_t cmd;
    bool prepare;
  };
  std::vector<Expect> expect;
  std::set<std::string> preparing;
  static const Params kNone;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Command& c = cmds[i];
    const Params& p = c.params ? *c.params : kNone;
    int ok;
    if (c.stmt) {
      if (!prepared_.contains(c.stmt->name) && !preparing.contains(c.stmt->name)) {
        if (!PQsendPrepare(c_, c.stmt->name, c.stmt->sql, p.Count(), p.Types()))
          return base::Fail(lost("cannot send statement"));
        preparing.insert(c.stmt->name);
        expect.push_back({i, true});
      }
      ok = PQsendQueryPrepared(c_, c.stmt->name, p.Count(), p.Values(), p.Lengths(), p.Formats(), 1);
    } else {
      ok = PQsendQueryParams(c_, c.sql, p.Count(), p.Types(), p.Values(), p.Lengths(), p.Formats(), 1);
    }
    if (!ok) return base::Fail(lost("cannot send statement"));
    expect.push_back({i, false});
    // A large pipeline goes out while it is built; reading meanwhile keeps the server from
    // stalling on results nobody takes.
    if (PQflush(c_) == 1) {
      if (auto s = pump(ctx, false); !s) return base::Fail(s.error());
    }
  }
  if (!PQpipelineSync(c_)) return base::Fail(lost("cannot send sync"));
  if (auto s = pump(ctx, false); !s) return base::Fail(s.error());

  std::vector<Outcome> out(cmds.size());
  std::optional<base::Error> prepareErr;
  for (const Expect& e : expect) {
    auto r = nextResult(ctx);
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Fail(lost("pipeline out of step"));
    Result res(*r);
    auto st = PQresultStatus(*r);
    if (e.prepare) {
      if (st == PGRES_COMMAND_OK)
        prepared_.insert(cmds[e.cmd].stmt->name);
      else if (st != PGRES_PIPELINE_ABORTED)
        prepareErr = resultError(*r);
    } else {
      Outcome& o = out[e.cmd];
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        o.result = res;
      } else if (st == PGRES_PIPELINE_ABORTED) {
        o.skipped = true;
        o.err = prepareErr ? *prepareErr : base::Error("not run: an earlier statement failed");
      } else {
        o.err = resultError(*r);
      }
      prepareErr.reset();
    }
    // Each command's results end with a null result.
    auto end = nextResult(ctx);
    if (!end) return base::Fail(end.error());
    if (*end) {
      PQclear(*end);
      return base::Fail(lost("pipeline out of step"));
    }
  }
  auto sync = nextResult(ctx);
  if (!sync) return base::Fail(sync.error());
  if (!*sync || PQresultStatus(*sync) != PGRES_PIPELINE_SYNC) {
    if (*sync) PQclear(*sync);
    return base::Fail(lost("pipeline out of step"));
  }
  PQclear(*sync);
  if (!PQexitPipelineMode(c_)) return base::Fail(lost("cannot leave pipeline mode"));
  if (cancelGrace_) return base::Fail(ctx.Err().value_or(base::Context::CanceledError()));
  return out;
}

base::Result<Result> Conn::Exec(const base::Context& ctx, const Statement& stmt, const Params& params) {
  Command c{.stmt = &stmt, .params = &params};
  auto r = Pipeline(ctx, std::span(&c, 1));
  if (!r) return base::Fail(r.error());
  if ((*r)[0].err) return base::Fail(*(*r)[0].err);
  return *(*r)[0].result;
}

base::Result<Result> Conn::Exec(const base::Context& ctx, const char* sql, const Params& params) {
  Command c{.sql = sql, .params = &params};
  auto r = Pipeline(ctx, std::span(&c, 1));
  if (!r) return base::Fail(r.error());
  if ((*r)[0].err) return base::Fail(*(*r)[0].err);
  return *(*r)[0].result;
}

base::Status Conn::ExecScript(const base::Context& ctx, const char* sql) {
  if (!Ok()) return base::Fail(connError("connection is not open"));
  if (auto e = ctx.Err()) return base::Fail(*e);
  Waker waker(*this, ctx);
  if (!PQsendQuery(c_, sql)) return base::Fail(lost("cannot send statement"));
  std::optional<base::Error> first;
  for (;;) {
    auto r = nextResult(ctx);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    Result res(*r);
    auto st = PQresultStatus(*r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !first) first = resultError(*r);
  }
  if (cancelGrace_) return base::Fail(ctx.Err().value_or(base::Context::CanceledError()));
  if (first) return base::Fail(*first);
  return base::Ok();
}

}  // namespace relay::pg

// PostgresStore: each write operation is one statement handed to the group-commit writer; reads
// take a connection of the read pool; start-up connects with retries and migrates the schema.
#include "relay/store/postgres/pg_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "relay/store/drain_lease.h"
#include "relay/store/postgres/lease.h"
#include "relay/store/postgres/pg.h"
#include "relay/store/postgres/pg_store_conn.h"
#include "relay/store/postgres/pg_store_sql.h"
#include "relay/store/postgres/pg_store_writer.h"
#include "relay/store/time_text.h"

namespace relay {

using pgstore::WriteOp;

// The store owns this through a unique_ptr and each drain lease borrows it by reference. Members
// are built in declaration order, so settings, relay, clock and logger must stay above the writer
// and the pools, which are constructed from them.
struct PostgresStore::Impl {
  // Inside the initializers s and name have been moved from once settings and relay are set, so
  // the writer and the pools take the members instead. The logger parameter hides the member of
  // the same name.
  Impl(pg::Settings s, std::string name, const base::Clock& c, base::Logger* logger)
      : settings(std::move(s)),
        relay(std::move(name)),
        clock(c),
        logger(logger),
        writer(settings, relay, clock, logger),
        readers(settings, kReaders, "reader", nullptr),
        ready(settings, 1, "readiness", nullptr) {}

  // The worker, the statistics refresher and the admin API's few threads read at once.
  static constexpr size_t kReaders = 4;

  const pg::Settings settings;  // outlives every connection
  const std::string relay;
  const base::Clock& clock;
  base::Logger* const logger;
  pgstore::Writer writer;
  pgstore::Pool readers;
  pgstore::Pool ready;  // readiness alone, so that it waits behind no listing
  base::Mutex closeMu;
  // Set once and not cleared: a closed store stays closed.
  bool closed GUARDED_BY(closeMu) = false;

  // The pause as last read or written, and when it was read: another relay on the same database
  // may change it. pauseMu orders this relay's changes and the reads that refresh it.
  mutable base::Mutex pauseMu;
  mutable bool paused GUARDED_BY(pauseMu) = false;
  // The zero value is the steady clock's epoch, so the first DeliveryPaused goes to the database
  // unless that clock itself reads less than a second.
  mutable std::chrono::steady_clock::time_point pausedAt GUARDED_BY(pauseMu){};

  // May be called more than once, as Close and then the destructor do. The flag is claimed under
  // closeMu but the closing runs outside it, so a second caller gets Ok at once without waiting
  // for the first.
  base::Status close() {
    {
      base::MutexLock lk(closeMu);
      if (closed) return base::Ok();
      closed = true;
    }
    writer.Close();
    readers.Close();
    ready.Close();
    return base::Ok();
  }

  // The relay's local calendar day from the injected clock, not the server's. The moves to dead
  // letters and GetStats both pass it to their statements, so they must go on deriving the day in
  // the same way.
  std::string today() const { return base::FormatLocalDate(clock.Now()); }

  // Runs op through the writer and waits for it.
  base::Status write(const std::shared_ptr<WriteOp>& op) { return writer.Write(op); }

  // Where the drain's writes go: the writer, or the drain lease's session.
  using Runner = std::function<base::Status(const std::shared_ptr<WriteOp>&)>;
  // Captures this, so an Impl must keep its address. Handing the store around moves the
  // unique_ptr, not the object.
  const Runner toWriter = [this](const std::shared_ptr<WriteOp>& op) { return writer.Write(op); };
  // The drain functions build the operation and read its result, while run decides which session
  // executes it. PostgresStore passes toWriter and PostgresDrain passes a runner bound to a
  // tenure, so both paths share one set of statements.
  base::Status drainMarkSuccess(const base::Context& ctx, int64_t id, const Runner& run);
  base::Status drainMarkFailed(const base::Context& ctx, int64_t id,
                               const std::optional<base::Error>& failure, const Runner& run);
  // moved may be null when the caller wants just the number of messages moved.
  base::Result<int64_t> drainMoveAgedToDead(const base::Context& ctx, base::Duration maxAge,
                                            std::vector<MovedMessage>* moved, const Runner& run);
  base::Result<int64_t> drainMoveOldestToDead(const base::Context& ctx, int64_t bytesToFree,
                                              std::vector<MovedMessage>* moved, const Runner& run);
  base::Result<std::optional<int64_t>> drainMoveMessageToDead(const base::Context& ctx, int64_t id,
                                                              const std::string& reason,
                                                              const std::optional<base::Error>& failure,
                                                              const Runner& run);

  // The single count a statement of op returned.
  static base::Result<int64_t> count(const WriteOp& op) {
    // A missing result, or any number of rows but one, is an error here and not a count of zero.
    if (!op.result || op.result->Rows() != 1) return base::Fail("no count returned");
    return op.result->Int(0, 0);
  }
};

namespace {

using Impl = PostgresStore::Impl;

constexpr const char* kEnqueuePrefix = "failed to enqueue message";

// Error texts and the like go into text columns, which hold valid UTF-8 without NUL: anything
// else becomes U+FFFD.
std::string validText(std::string_view s) {
  // The UTF-8 encoding of U+FFFD. It takes three bytes in place of one, so the output can outgrow
  // the space reserved below, which fits input that needs no replacement.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    // min is the smallest code point that needs a sequence of this length, and cp collects the
    // payload bits. They serve to reject overlong forms further down.
    uint32_t min = 0, cp = 0;
    // Plain ASCII is copied as it is. NUL fails this test and matches none of the lead ranges
    // below, so n stays 0 and it is replaced like any other bad byte.
    if (c >= 0x01 && c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 are left out because they could start only overlong forms of ASCII. The last
    // range ends at 0xF4 because higher lead bytes lie beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, min = 0x10000, cp = c & 0x07;
    }
    // The last continuation byte sits at i + n and must exist. For the two bytes E2 82 alone, i is
    // 0 and n is 2, and 0 + 2 < 2 fails, so the loop below reads nothing past the end.
    bool ok = n > 0 && i + n < s.size();
    // Each continuation byte adds six bits. E2 82 AC starts with cp 2, becomes 2 * 64 + 2 = 130,
    // then 130 * 64 + 44 = 8364, which is U+20AC.
    for (size_t k = 1; ok && k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bytes may be well formed and the code point still not allowed. E0 80 80 gives 0, below
    // min 0x800, and ED A0 80 gives 0xD800, a surrogate; PostgreSQL rejects both in UTF-8 text.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += kReplacement;
      // Skips one byte and not the whole failed sequence, so valid text right after a bad lead
      // byte survives: E2 41 becomes U+FFFD followed by A. A cut-off E2 82 becomes two
      // replacements.
      ++i;
      continue;
    }
    out.append(s.substr(i, n + 1));
    i += n + 1;
  }
  return out;
}

// Null is an error here, so a caller with a nullable column must test IsNull first, as scanMessage
// does for the last attempt. The message gives the column's position in the select list, counted
// from 0.
base::Result<base::SystemTime> timeColumn(const pg::Result& r, int row, int col) {
  if (r.IsNull(row, col)) return base::Fail("column " + std::to_string(col) + ": null time");
  auto t = storage::ParseTime(r.Bytes(row, col), false);
  if (!t)
    return base::Fail("column " + std::to_string(col) + ": unreadable time " +
                      std::string(r.Bytes(row, col)));
  return *t;
}

// Reads by position, so the select lists of kPending, kPendingAfter and kMessage must share this
// column order. A column added in the middle of one of them would shift the fields after it.
base::Result<Message> scanMessage(const pg::Result& r, int row) {
  Message m;
  auto id = r.Int(row, 0);
  if (!id) return base::Fail(id.error());
  m.ID = *id;
  auto created = timeColumn(r, row, 1);
  if (!created) return base::Fail(created.error());
  m.CreatedAt = *created;
  m.ContentType = r.Bytes(row, 2);
  m.SOAPAction = r.Bytes(row, 3);
  m.Body = r.Bytes(row, 4);
  // BodySize is taken from its own column and is not computed from the body just read.
  auto size = r.Int(row, 5);
  if (!size) return base::Fail(size.error());
  m.BodySize = *size;
  m.RemoteAddr = r.Bytes(row, 6);
  m.Signature = r.Bytes(row, 7);
  m.Status = r.Bytes(row, 8);
  auto attempts = r.Int(row, 9);
  if (!attempts) return base::Fail(attempts.error());
  m.Attempts = *attempts;
  // The last attempt and the last error may be null; the fields then keep their default values
  // instead of failing the row.
  if (!r.IsNull(row, 10)) {
    auto t = timeColumn(r, row, 10);
    if (!t) return base::Fail(t.error());
    m.LastAttempt = *t;
  }
  if (!r.IsNull(row, 11)) m.LastError = r.Bytes(row, 11);
  return m;
}

// Reads by position like scanMessage, but in another order. The statements kDeadLetters,
// kDeadAfter, kDeadAfterId and kDeadOne all feed it and must agree on their columns.
base::Result<DeadLetter> scanDeadLetter(const pg::Result& r, int row) {
  DeadLetter d;
  auto id = r.Int(row, 0);
  auto orig = r.Int(row, 1);
  auto attempts = r.Int(row, 8);
  auto size = r.Int(row, 11);
  // Checks the four numbers before any of them is dereferenced. If several are unreadable, the
  // first in this list supplies the error.
  for (auto* v : {&id, &orig, &attempts, &size})
    if (!*v) return base::Fail(v->error());
  d.ID = *id;
  d.OriginalID = *orig;
  d.Attempts = *attempts;
  d.BodySize = *size;
  // The reason and the last error (column 9) may be null, which leaves the field at its default.
  if (!r.IsNull(row, 10)) d.Reason = r.Bytes(row, 10);
  auto created = timeColumn(r, row, 2);
  if (!created) return base::Fail(created.error());
  d.CreatedAt = *created;
  auto moved = timeColumn(r, row, 3);
  if (!moved) return base::Fail(moved.error());
  d.MovedAt = *moved;
  d.ContentType = r.Bytes(row, 4);
  d.SOAPAction = r.Bytes(row, 5);
  d.Body = r.Bytes(row, 6);
  d.RemoteAddr = r.Bytes(row, 7);
  if (!r.IsNull(row, 9)) d.LastError = r.Bytes(row, 9);
  return d;
}

// An enqueue: the message's texts and body are the operation's own.
std::shared_ptr<WriteOp> enqueueOp(const base::Context& ctx, Message m) {
  // Serves both Enqueue, which copies the caller's message into m, and EnqueueAsync, which moves
  // it there.
  auto op = std::make_shared<WriteOp>(ctx, kEnqueuePrefix, pgstore::kEnqueue);
  // Must be taken before the body is moved out below, since a moved-from string has no dependable
  // length.
  int64_t size = int64_t(m.Body.size());
  op->data[0] = std::move(m.ContentType);
  op->data[1] = std::move(m.SOAPAction);
  op->data[2] = std::move(m.Body);
  op->data[3] = std::move(m.RemoteAddr);
  op->data[4] = std::move(m.Signature);
  // The order must match the placeholders of kEnqueue. The size goes in fourth, between the body
  // and the remote address, so parameter positions and data indexes differ from there on: data[3]
  // is the fifth parameter.
  op->params.Bytes(op->data[0])
      .Bytes(op->data[1])
      .Bytes(op->data[2])
      .Int(size)
      .Bytes(op->data[3])
      .Bytes(op->data[4]);
  op->bytes = size;
  // What this enqueue adds to the counters. A body of 2048 bytes gives one pending message, 2048
  // bytes and one received.
  op->effects = {.pending = 1, .bytes = size, .received = 1};
  op->anyConnection = true;
  return op;
}

// Shared by both enqueue paths. Enqueue has already returned on a failed write, but the
// asynchronous callback sees a failure only in op.err, so that is checked before the result is
// touched.
base::Result<int64_t> enqueuedId(const WriteOp& op) {
  if (op.err) return base::Fail(*op.err);
  if (!op.result || op.result->Rows() != 1)
    return base::FailWrap("failed to get message id", base::Error("no id returned"));
  auto id = op.result->Int(0, 0);
  if (!id) return base::FailWrap("failed to get message id", id.error());
  return *id;
}

// The pairs of ids a move or a replay statement returned (first column, second column).
base::Result<std::vector<MovedMessage>> pairsOf(const WriteOp& op, bool queueFirst) {
  std::vector<MovedMessage> out;
  // No result counts as no rows and gives an empty list, unlike Impl::count, which fails on it.
  if (!op.result) return out;
  out.reserve(size_t(op.result->Rows()));
  for (int i = 0; i < op.result->Rows(); ++i) {
    auto a = op.result->Int(i, 0);
    auto b = op.result->Int(i, 1);
    if (!a) return base::Fail(a.error());
    if (!b) return base::Fail(b.error());
    // MovedMessage takes the queue id first. Moves return the pair in that order, replays return
    // the dead letter's id first: with queueFirst false a row (7, 42) becomes queue id 42 and dead
    // letter 7.
    out.push_back(queueFirst ? MovedMessage{*a, *b} : MovedMessage{*b, *a});
  }
  return out;
}

// The messages or dead letters of a read.
template <typename Row, typename Scan>
base::Result<std::vector<Row>> rowsOf(const pg::Result& r, Scan scan, const char* prefix) {
  std::vector<Row> out;
  out.reserve(size_t(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    auto row = scan(r, i);
    // One unreadable row fails the whole read, so a caller does not mistake a partial page for a
    // complete one. A null prefix passes the scan's error on unwrapped.
    if (!row) return prefix ? base::FailWrap(prefix, row.error()) : base::Fail(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// The stored time text that compares with a whole-second column as the instant t does.
std::string storedCeil(base::SystemTime t) {
  // The last whole second SystemTime can hold. Rounding up a later instant would go past its
  // range, so such instants are cut back to this one first.
  constexpr auto last = std::chrono::floor<std::chrono::seconds>(base::SystemTime::max());
  if (t > last) t = last;
  // For a column value c in whole seconds, c < t and c < ceil(t) agree, and so do c >= t and c >=
  // ceil(t). With t at 10.4 s the bound is 11: a stored 10 is before it and a stored 11 is not.
  // Rounding down would put 10 on the wrong side.
  return base::FormatUTCSeconds(std::chrono::ceil<std::chrono::seconds>(t));
}

// Builds a name such as box/812/0000001f from host, process id and a random number. The random
// part tells relays apart whose host names and process ids coincide, as can happen in containers,
// and makes a restarted relay appear under a new name.
std::string relayName() {
  char host[256] = {};
  // One byte less than the buffer is offered because gethostname need not terminate a name it cuts
  // short; the zeroed last byte does. A failure or an empty name falls back to a fixed word.
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) std::snprintf(host, sizeof host, "relay");
  std::random_device rd;
  char tail[32];
  std::snprintf(tail, sizeof tail, "/%d/%08x", int(::getpid()), unsigned(rd()));
  return std::string(host) + tail;
}

}  // namespace

// --- the drain's writes, through the writer or on the lease's session ------------------------------

namespace {

// Uses the same statement as DeleteMessage: a forwarded message simply leaves the queue. What sets
// the two apart is the forwarded effect, so this one must be used for deliveries and the other
// must not.
std::shared_ptr<WriteOp> markOp(const base::Context& ctx, int64_t id, const std::string& relay) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kDeleteMessage);
  op->params.Int(id).Text(relay);
  op->effects.forwarded = 1;
  return op;
}

}  // namespace

base::Status Impl::drainMarkSuccess(const base::Context& ctx, int64_t id, const Runner& run) {
  return run(markOp(ctx, id, relay));
}

// The message stays in the queue. Without a failure an empty error text is passed; a given one
// goes through validText first, since it may carry raw bytes from the remote side that a text
// column would refuse.
base::Status Impl::drainMarkFailed(const base::Context& ctx, int64_t id,
                                   const std::optional<base::Error>& failure, const Runner& run) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kMarkFailed);
  op->data[0] = validText(failure ? failure->Message() : std::string());
  op->params.Text(op->data[0]).Int(id);
  op->effects.failed = 1;
  return run(op);
}

// Returns how many messages were moved. On an error the caller's moved list is left as it was,
// unlike in drainMoveOldestToDead, which clears it at the start.
base::Result<int64_t> Impl::drainMoveAgedToDead(const base::Context& ctx, base::Duration maxAge,
                                                std::vector<MovedMessage>* moved, const Runner& run) {
  auto op = std::make_shared<WriteOp>(ctx, "failed to move aged messages", pgstore::kMoveAged);
  op->uncounted = &pgstore::kMoveAgedUncounted;
  op->data[0] = today();
  // The age is passed in whole microseconds, with any finer part cut off: 90 seconds become
  // 90000000.
  op->params.Int(std::chrono::duration_cast<std::chrono::microseconds>(maxAge).count())
      .Text(relay)
      .Text(op->data[0]);
  if (auto s = run(op); !s) return base::Fail(s.error());
  auto pairs = pairsOf(*op, true);
  if (!pairs) return base::Fail(pairs.error());
  if (moved) *moved = *pairs;
  return int64_t(pairs->size());
}

base::Result<int64_t> Impl::drainMoveOldestToDead(const base::Context& ctx, int64_t bytesToFree,
                                                  std::vector<MovedMessage>* moved, const Runner& run) {
  // Cleared before the early return, so a caller that reuses its vector does not read the last
  // call's moves when there is nothing to free.
  if (moved) moved->clear();
  // Zero or a negative amount means nothing has to be freed, and no statement is run.
  if (bytesToFree <= 0) return 0;
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kMoveOldest);
  op->uncounted = &pgstore::kMoveOldestUncounted;
  op->data[0] = today();
  op->params.Int(bytesToFree).Text(relay).Text(op->data[0]);
  if (auto s = run(op); !s) return base::Fail(s.error());
  auto pairs = pairsOf(*op, true);
  if (!pairs) return base::Fail(pairs.error());
  if (moved) *moved = *pairs;
  return int64_t(pairs->size());
}

// Gives the new dead letter's id, or an empty optional when the statement moved nothing. Callers
// must keep that case apart from an error, which means the write itself failed.
base::Result<std::optional<int64_t>> Impl::drainMoveMessageToDead(const base::Context& ctx, int64_t id,
                                                                  const std::string& reason,
                                                                  const std::optional<base::Error>& failure,
                                                                  const Runner& run) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kMoveMessage);
  op->uncounted = &pgstore::kMoveMessageUncounted;
  op->data[0] = today();
  op->data[1] = validText(failure ? failure->Message() : std::string());
  op->data[2] = validText(reason);
  // The flag after the date tells no failure at all from a failure whose text is empty, since
  // data[1] is empty in both cases.
  op->params.Int(id).Text(relay).Text(op->data[0]).Int(failure ? 1 : 0).Text(op->data[1]).Text(op->data[2]);
  if (auto s = run(op); !s) return base::Fail(s.error());
  if (!op->result || op->result->Rows() == 0) return std::optional<int64_t>();
  auto dead = op->result->Int(0, 0);
  if (!dead) return base::Fail(dead.error());
  return std::optional<int64_t>(*dead);
}

// --- the drain's lease ---------------------------------------------------------------------------

namespace {

// Converts microseconds counted from SystemTime's epoch, so 1500000 is one and a half seconds
// after it. Zero stands for no time recorded and gives a default SystemTime.
base::SystemTime fromMicros(int64_t us) {
  if (us == 0) return base::SystemTime{};
  return base::SystemTime(
      std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::microseconds(us)));
}

// The drain's writes on the lease's session, the breaker's record in the database.
class PostgresDrain : public DrainLease {
 public:
  PostgresDrain(Impl& impl, base::Logger* logger, LeaseOptions options)
      : impl_(impl), lease_(impl.settings, impl.relay, impl.clock, logger, std::move(options)) {}

  bool Shared() const override { return true; }
  void Start() override { lease_.Start(); }
  void Stop() override { lease_.Stop(); }
  std::optional<Tenure> Current() const override { return lease_.Current(); }
  bool Valid(uint64_t tenure) const override { return lease_.Valid(tenure); }

  // Despite the name, the write is finished and done has been called, on the caller's thread,
  // before this returns. A caller must therefore not hold a lock that done takes as well.
  void MarkSuccessAsync(uint64_t tenure, const base::Context& ctx, int64_t id,
                        Store::MarkDone done) override {
    // One commit before the next delivery: a holder that dies leaves at most the message in
    // flight to be delivered again.
    done(withTenure(tenure, [&](const Impl::Runner& run) { return impl_.drainMarkSuccess(ctx, id, run); }));
  }
  base::Status MarkFailed(uint64_t tenure, const base::Context& ctx, int64_t id,
                          const std::optional<base::Error>& failure) override {
    return withTenure(tenure,
                      [&](const Impl::Runner& run) { return impl_.drainMarkFailed(ctx, id, failure, run); });
  }
  base::Result<std::optional<int64_t>> MoveMessageToDead(uint64_t tenure, const base::Context& ctx,
                                                         int64_t id, const std::string& reason,
                                                         const std::optional<base::Error>& failure) override {
    return withTenure(tenure, [&](const Impl::Runner& run) {
      return impl_.drainMoveMessageToDead(ctx, id, reason, failure, run);
    });
  }
  base::Result<int64_t> MoveAgedToDead(uint64_t tenure, const base::Context& ctx, base::Duration maxAge,
                                       std::vector<MovedMessage>* moved) override {
    return withTenure(
        tenure, [&](const Impl::Runner& run) { return impl_.drainMoveAgedToDead(ctx, maxAge, moved, run); });
  }
  base::Result<int64_t> MoveOldestToDead(uint64_t tenure, const base::Context& ctx, int64_t bytesToFree,
                                         std::vector<MovedMessage>* moved) override {
    return withTenure(tenure, [&](const Impl::Runner& run) {
      return impl_.drainMoveOldestToDead(ctx, bytesToFree, moved, run);
    });
  }

  // Reads through the reader pool and asks for no tenure, so a relay that does not hold the lease
  // can load the record too.
  base::Result<CircuitRecord> LoadCircuit(const base::Context& ctx) override {
    constexpr const char* prefix = "failed to read the circuit breaker";
    return impl_.readers.With(ctx, prefix, [&](pg::Conn& c) -> base::Result<CircuitRecord> {
      auto r = c.Exec(ctx, pgstore::kLoadCircuit, pg::Params());
      if (!r) return base::FailWrap(prefix, r.error());
      if (r->Rows() != 1) return base::FailWrap(prefix, base::Error("no row returned"));
      // The columns come in the order state, failures, last failure, next probe, resets, the two
      // times as microseconds.
      int64_t v[5];
      for (int col = 0; col < 5; ++col) {
        auto x = r->Int(0, col);
        if (!x) return base::FailWrap(prefix, x.error());
        v[col] = *x;
      }
      return CircuitRecord{.State = int(v[0]),
                           .Failures = v[1],
                           .LastFailure = fromMicros(v[2]),
                           .NextProbe = fromMicros(v[3]),
                           .Resets = v[4]};
    });
  }
  void SaveCircuit(const CircuitRecord& rec) override { lease_.SaveCircuit(rec); }
  // Goes through the store's writer and not the lease's session, so a reset can be made from a
  // relay that is not the holder, for instance by its admin API.
  base::Result<int64_t> ResetCircuit(const base::Context& ctx) override {
    auto op = std::make_shared<WriteOp>(ctx, "failed to reset the circuit breaker", pgstore::kResetCircuit);
    if (auto s = impl_.write(op); !s) return base::Fail(s.error());
    return Impl::count(*op);
  }

 private:
  // Runs f with the lease's session for the holding numbered tenure.
  template <typename F>
  auto withTenure(uint64_t tenure, F&& f) -> decltype(f(std::declval<const Impl::Runner&>())) {
    // Captures the tenure by value, so each operation f runs carries the number of the holding it
    // was meant for. The runner lives on this stack frame: f must use it before returning and must
    // not keep it. The return type follows f, which lets one helper serve Status and the Result
    // types alike.
    Impl::Runner run = [this, tenure](const std::shared_ptr<WriteOp>& op) { return lease_.Run(tenure, op); };
    return f(run);
  }

  // Borrowed from the store, so this lease must be destroyed before the store is.
  Impl& impl_;
  pgstore::Lease lease_;
};

}  // namespace

// The lease is returned without Start having been called; that is left to the caller. It refers to
// this store's Impl and must not outlive it.
std::unique_ptr<DrainLease> PostgresStore::NewDrainLease(const LeaseOptions& options) {
  return std::make_unique<PostgresDrain>(*impl_, impl_->logger, options);
}

// --- PostgresStore -------------------------------------------------------------------------------

PostgresStore::PostgresStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing again after an explicit Close does nothing. The status is dropped because a destructor
// has nobody to give it to.
PostgresStore::~PostgresStore() {
  if (impl_) (void)impl_->close();
}

base::Status PostgresStore::Close() {
  return impl_->close();
}

uint64_t PostgresStore::Commits() const {
  return impl_->writer.Commits();
}

const std::string& PostgresStore::RelayName() const {
  return impl_->relay;
}

// Waits for the writer and returns the new message's id.
base::Result<int64_t> PostgresStore::Enqueue(const base::Context& ctx, const Message& m) {
  auto op = enqueueOp(ctx, m);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  return enqueuedId(*op);
}

void PostgresStore::EnqueueAsync(const base::Context& ctx, Message m, EnqueueDone done) {
  auto op = enqueueOp(ctx, std::move(m));
  // The callback gets the operation as a plain pointer. Capturing the shared_ptr in the
  // operation's own done would make it keep itself alive.
  op->done = [done = std::move(done)](WriteOp* o) mutable { done(enqueuedId(*o)); };
  impl_->writer.Submit(std::move(op));
}

base::Status PostgresStore::MarkSuccess(const base::Context& ctx, int64_t id) {
  return impl_->drainMarkSuccess(ctx, id, impl_->toWriter);
}

// Queues the same operation as MarkSuccess but returns without waiting; done receives the outcome.
void PostgresStore::MarkSuccessAsync(const base::Context& ctx, int64_t id, MarkDone done) {
  auto op = markOp(ctx, id, impl_->relay);
  op->done = [done = std::move(done)](WriteOp* o) mutable {
    done(o->err ? base::Status(base::Fail(*o->err)) : base::Ok());
  };
  impl_->writer.Submit(std::move(op));
}

base::Status PostgresStore::MarkFailed(const base::Context& ctx, int64_t id,
                                       const std::optional<base::Error>& failure) {
  return impl_->drainMarkFailed(ctx, id, failure, impl_->toWriter);
}

// Removes the message without counting it as forwarded. Ok means the statement ran, not that a
// message with this id existed.
base::Status PostgresStore::DeleteMessage(const base::Context& ctx, int64_t id) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kDeleteMessage);
  op->params.Int(id).Text(impl_->relay);
  return impl_->write(op);
}

// The moves return one row per message moved: its id in the queue and among the dead letters.
base::Result<int64_t> PostgresStore::MoveAgedToDead(const base::Context& ctx, base::Duration maxAge,
                                                    std::vector<MovedMessage>* moved) {
  return impl_->drainMoveAgedToDead(ctx, maxAge, moved, impl_->toWriter);
}

base::Result<int64_t> PostgresStore::MoveOldestToDead(const base::Context& ctx, int64_t bytesToFree,
                                                      std::vector<MovedMessage>* moved) {
  return impl_->drainMoveOldestToDead(ctx, bytesToFree, moved, impl_->toWriter);
}

base::Result<std::optional<int64_t>> PostgresStore::MoveMessageToDead(
    const base::Context& ctx, int64_t id, const std::string& reason,
    const std::optional<base::Error>& failure) {
  return impl_->drainMoveMessageToDead(ctx, id, reason, failure, impl_->toWriter);
}

// Returns the message's new id in the queue, or 0 when no dead letter was replayed.
base::Result<int64_t> PostgresStore::ReplayDeadLetter(const base::Context& ctx, int64_t id) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kReplayOne);
  op->params.Int(id).Text(impl_->relay);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  auto pairs = pairsOf(*op, false);
  if (!pairs) return base::Fail(pairs.error());
  return pairs->empty() ? 0 : pairs->front().QueueID;
}

// Each criterion travels as a flag and a value. The flag is what marks it as absent, so filtering
// on an empty reason differs from not filtering on the reason. replayed may be null and is filled
// only on success.
base::Result<int64_t> PostgresStore::ReplayDeadLetters(const base::Context& ctx, const ReplayFilter& filter,
                                                       std::vector<MovedMessage>* replayed) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kReplayFiltered);
  // Reasons are stored after validText, so the filter must pass through it too. Otherwise a reason
  // with an invalid byte, stored with U+FFFD in its place, could not be found by its original
  // text.
  op->data[0] = validText(filter.Reason.value_or(""));
  op->data[1] = filter.Since ? storedCeil(*filter.Since) : std::string();
  op->data[2] = filter.Until ? storedCeil(*filter.Until) : std::string();
  op->params.Int(filter.Reason ? 1 : 0)
      .Text(op->data[0])
      .Int(filter.Since ? 1 : 0)
      .Text(op->data[1])
      .Int(filter.Until ? 1 : 0)
      .Text(op->data[2])
      .Text(impl_->relay);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  auto pairs = pairsOf(*op, false);
  if (!pairs) return base::Fail(pairs.error());
  if (replayed) *replayed = *pairs;
  return int64_t(pairs->size());
}

// pauseMu stays held during the read, so callers arriving meanwhile wait for it and can then use
// its answer instead of sending queries of their own.
bool PostgresStore::DeliveryPaused() const {
  base::MutexLock lk(impl_->pauseMu);
  const auto now = std::chrono::steady_clock::now();
  // A value under a second old is used as it is, so a pause set by another relay may show up here
  // about a second late.
  if (now - impl_->pausedAt < std::chrono::seconds(1)) return impl_->paused;
  // Stamped before the read and kept even if it fails, so calls within the next second do not each
  // wait on a database that is not answering.
  impl_->pausedAt = now;
  // A database that does not answer leaves the pause as last known.
  base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(2));
  auto v = impl_->readers.With(ctx, nullptr, [&](pg::Conn& c) -> base::Result<bool> {
    pg::Params p;
    p.Text("delivery_paused");
    auto r = c.Exec(ctx, pgstore::kGetSetting, p);
    if (!r) return base::Fail(r.error());
    // No stored setting reads as not paused.
    return r->Rows() == 1 && r->Bytes(0, 0) == "1";
  });
  ctx.Cancel();
  if (v) impl_->paused = *v;
  return impl_->paused;
}

// Holding pauseMu across the write keeps a refresh in DeliveryPaused from reading the old value
// and caching it after this change.
base::Result<bool> PostgresStore::SetDeliveryPaused(const base::Context& ctx, bool paused) {
  base::MutexLock lk(impl_->pauseMu);
  auto op = std::make_shared<WriteOp>(ctx, nullptr, paused ? pgstore::kPause : pgstore::kResume);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  // Updated once the write has succeeded, so a failed change leaves the cached pause alone. The
  // new time stamp makes the next second's calls use this value without a query.
  impl_->paused = paused;
  impl_->pausedAt = std::chrono::steady_clock::now();
  // True when the statement touched a row, false when it ran but affected none.
  return op->result && op->result->Affected() > 0;
}

base::Result<BackupFile> PostgresStore::Backup(const base::Context&) {
  // The dereference relies on BackupElsewhere returning a text in every case; if it could return
  // nothing, this would have to change with it.
  return base::Fail(*BackupElsewhere());
}

std::optional<std::string> PostgresStore::BackupElsewhere() const {
  return "Backups of a PostgreSQL queue are taken with pg_dump";
}

// The statement returns one row holding the number replayed, not a row per message, so the ids are
// not available here as they are from ReplayDeadLetters.
base::Result<int64_t> PostgresStore::ReplayAllDeadLetters(const base::Context& ctx) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kReplayAll);
  op->params.Text(impl_->relay);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  return Impl::count(*op);
}

base::Status PostgresStore::DeleteDeadLetter(const base::Context& ctx, int64_t id) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kDeleteDead);
  op->params.Int(id);
  return impl_->write(op);
}

// Returns the number of rows deleted, or 0 if the writer left no result.
base::Result<int64_t> PostgresStore::PurgeDeadLetters(const base::Context& ctx) {
  auto op = std::make_shared<WriteOp>(ctx, nullptr, pgstore::kPurgeDead);
  if (auto s = impl_->write(op); !s) return base::Fail(s.error());
  return op->result ? op->result->Affected() : 0;
}

// --- reads ---------------------------------------------------------------------------------------

base::Result<std::vector<Message>> PostgresStore::GetPending(const base::Context& ctx, int64_t limit) {
  constexpr const char* prefix = "failed to get pending messages";
  return impl_->readers.With(ctx, prefix, [&](pg::Conn& c) -> base::Result<std::vector<Message>> {
    pg::Params p;
    p.Int(limit);
    auto r = c.Exec(ctx, pgstore::kPending, p);
    if (!r) return base::FailWrap(prefix, r.error());
    std::vector<Message> out;
    out.reserve(size_t(r->Rows()));
    for (int i = 0; i < r->Rows(); ++i) {
      auto m = scanMessage(*r, i);
      // Wrapped apart from the query's error, so that a row that cannot be decoded is told from a
      // query that failed.
      if (!m) return base::FailWrap("failed to scan message", m.error());
      out.push_back(std::move(*m));
    }
    return out;
  });
}

base::Result<QueueStats> PostgresStore::GetStats(const base::Context& ctx) {
  constexpr const char* prefix = "failed to count pending";
  // Taken before a connection is borrowed, so time spent waiting for one does not change which day
  // is counted.
  std::string date = impl_->today();
  return impl_->readers.With(ctx, prefix, [&](pg::Conn& c) -> base::Result<QueueStats> {
    pg::Params p;
    p.Text(date);
    auto r = c.Exec(ctx, pgstore::kStats, p);
    if (!r) return base::FailWrap(prefix, r.error());
    if (r->Rows() != 1) return base::FailWrap(prefix, base::Error("no row returned"));
    QueueStats q;
    // Maps the seven columns to fields by position. Columns 3 and 4, the oldest message's time and
    // the server's present time, are left out here because they are combined into an age below.
    int64_t* fields[] = {&q.Pending, &q.QueueBytes,     &q.Dead,       nullptr,
                         nullptr,    &q.TodayForwarded, &q.TodayFailed};
    for (int col = 0; col < 7; ++col) {
      if (!fields[col]) continue;
      auto v = r->Int(0, col);
      if (!v) return base::FailWrap(prefix, v.error());
      *fields[col] = *v;
    }
    // Both instants come from the server's clock, so the age holds whatever the relay's clock says.
    if (!r->IsNull(0, 3) && !r->Bytes(0, 3).empty()) {
      // The server's time in microseconds. If it or the oldest time cannot be read, OldestAge
      // keeps its default and the other figures are still returned. An empty queue takes the same
      // way out, with no oldest time at all.
      auto now = r->Int(0, 4);
      if (auto t = storage::ParseTime(r->Bytes(0, 3), true); t && now)
        q.OldestAge = base::Elapsed(*t, base::SystemTime(std::chrono::microseconds(*now)));
    }
    return q;
  });
}

base::Result<std::vector<DeadLetter>> PostgresStore::GetDeadLetters(const base::Context& ctx, int64_t limit) {
  return impl_->readers.With(ctx, nullptr, [&](pg::Conn& c) -> base::Result<std::vector<DeadLetter>> {
    pg::Params p;
    p.Int(limit);
    auto r = c.Exec(ctx, pgstore::kDeadLetters, p);
    if (!r) return base::Fail(r.error());
    return rowsOf<DeadLetter>(*r, scanDeadLetter, nullptr);
  });
}

// Pages by the time of the move together with the id. Both statements run on one borrowed
// connection: the first looks up when the dead letter afterID was moved, the second fetches the
// page after it.
base::Result<std::vector<DeadLetter>> PostgresStore::GetDeadLettersAfter(const base::Context& ctx,
                                                                         int64_t afterID, int64_t limit) {
  return impl_->readers.With(ctx, nullptr, [&](pg::Conn& c) -> base::Result<std::vector<DeadLetter>> {
    pg::Params key;
    key.Int(afterID);
    auto at = c.Exec(ctx, pgstore::kMovedAtOf, key);
    if (!at) return base::Fail(at.error());
    // A dead letter gone since the last page: the ids grow with the moves, newest last.
    std::string movedAt = at->Rows() == 1 ? std::string(at->Bytes(0, 0)) : std::string();
    pg::Params p;
    // The time is added only when the anchor row was found, which shifts the other parameters:
    // kDeadAfter takes time, id and limit, kDeadAfterId just id and limit. This test and the one
    // choosing the statement must stay the same.
    if (at->Rows() == 1) p.Text(movedAt);
    p.Int(afterID).Int(limit);
    auto r = c.Exec(ctx, at->Rows() == 1 ? pgstore::kDeadAfter : pgstore::kDeadAfterId, p);
    if (!r) return base::Fail(r.error());
    return rowsOf<DeadLetter>(*r, scanDeadLetter, nullptr);
  });
}

// An unknown id gives an empty optional; an error means that the query failed or the row could not
// be read.
base::Result<std::optional<DeadLetter>> PostgresStore::GetDeadLetter(const base::Context& ctx, int64_t id) {
  return impl_->readers.With(ctx, nullptr, [&](pg::Conn& c) -> base::Result<std::optional<DeadLetter>> {
    pg::Params p;
    p.Int(id);
    auto r = c.Exec(ctx, pgstore::kDeadOne, p);
    if (!r) return base::Fail(r.error());
    if (r->Rows() == 0) return std::optional<DeadLetter>();
    auto d = scanDeadLetter(*r, 0);
    if (!d) return base::Fail(d.error());
    return std::optional<DeadLetter>(std::move(*d));
  });
}

base::Result<std::optional<Message>> PostgresStore::GetMessage(const base::Context& ctx, int64_t id) {
  constexpr const char* prefix = "failed to get message";
  return impl_->readers.With(ctx, prefix, [&](pg::Conn& c) -> base::Result<std::optional<Message>> {
    pg::Params p;
    p.Int(id);
    auto r = c.Exec(ctx, pgstore::kMessage, p);
    if (!r) return base::FailWrap(prefix, r.error());
    if (r->Rows() == 0) return std::optional<Message>();
    auto m = scanMessage(*r, 0);
    if (!m) return base::FailWrap("failed to scan message", m.error());
    return std::optional<Message>(std::move(*m));
  });
}

// Pending order is id order here, so the page after a message is simply the ids above its own,
// whether it is still there or not.
base::Result<std::vector<Message>> PostgresStore::GetPendingAfter(const base::Context& ctx, int64_t afterID,
                                                                  int64_t limit) {
  constexpr const char* prefix = "failed to get pending messages";
  return impl_->readers.With(ctx, prefix, [&](pg::Conn& c) -> base::Result<std::vector<Message>> {
    pg::Params p;
    p.Int(afterID).Int(limit);
    auto r = c.Exec(ctx, pgstore::kPendingAfter, p);
    if (!r) return base::FailWrap(prefix, r.error());
    return rowsOf<Message>(*r, scanMessage, "failed to scan message");
  });
}

// Shares the reader pool with the listings and may wait for a free connection behind them, which
// CheckReady avoids by having a pool of its own.
base::Status PostgresStore::Ping(const base::Context& ctx) {
  return impl_->readers.With(ctx, nullptr, [&](pg::Conn& c) -> base::Status {
    if (auto r = c.Exec(ctx, pgstore::kPing, pg::Params()); !r) return base::Fail(r.error());
    return base::Ok();
  });
}

// A failure is reported inside the result, in Reachable, with Pending left at its default.
// Counting the pending messages, and not just connecting, shows that the queue's table can be read
// as well.
Readiness PostgresStore::CheckReady(const base::Context& ctx) {
  Readiness out;
  auto n = impl_->ready.With(ctx, nullptr, [&](pg::Conn& c) -> base::Result<int64_t> {
    auto r = c.Exec(ctx, pgstore::kCountPending, pg::Params());
    if (!r) return base::Fail(r.error());
    if (r->Rows() != 1) return base::Fail("no row returned");
    return r->Int(0, 0);
  });
  if (!n) {
    out.Reachable = base::Fail(n.error());
    return out;
  }
  out.Pending = *n;
  return out;
}

// --- start ---------------------------------------------------------------------------------------

namespace {

// In one transaction under an advisory lock, so that relays starting together neither race to
// create the tables nor fold each other's rows at once.
base::Status migrate(pg::Conn& c, const std::string& relay) {
  // One limit for the whole transaction, including the wait for the lock while another relay
  // migrates.
  base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::minutes(5));
  // Wrapped in a lambda so that each early return passes through the single rollback below.
  auto run = [&]() -> base::Status {
    if (auto r = c.Exec(ctx, "BEGIN"); !r) return base::Fail(r.error());
    // Must come before the version is read. A relay that waited here then sees the version the
    // other one recorded and does not run the same migrations again.
    if (auto r = c.Exec(ctx, pgstore::kLockMigration, pg::Params()); !r) return base::Fail(r.error());
    if (auto s = c.ExecScript(ctx, pgstore::kVersionTableSQL); !s) return s;
    auto v = c.Exec(ctx, pgstore::kSchemaVersionNow, pg::Params());
    if (!v) return base::Fail(v.error());
    auto version = v->Int(0, 0);
    if (!version) return base::Fail(version.error());
    // Refuses to start on a schema from a newer relay, whose tables this one's statements may not
    // fit.
    if (*version > pgstore::kSchemaVersion)
      return base::Fail("database schema version " + std::to_string(*version) +
                        " is newer than this relay's (" + std::to_string(pgstore::kSchemaVersion) + ")");
    // Migration n sits at index n - 1. A database at version 2 with a relay at version 4 runs
    // kMigrations[2] and kMigrations[3] and records 3 and 4; a new one at 0 begins at index 0. New
    // steps therefore go at the end of the list, since inserting one would renumber steps that
    // databases already count as done.
    for (int64_t next = *version + 1; next <= pgstore::kSchemaVersion; ++next) {
      if (auto s = c.ExecScript(ctx, pgstore::kMigrations[next - 1]); !s) return s;
      pg::Params p;
      p.Int(next);
      // Recorded in the same transaction as the step, so a failure undoes both and the next start
      // begins from the old version.
      if (auto r = c.Exec(ctx, pgstore::kRecordVersion, p); !r) return base::Fail(r.error());
    }
    pg::Params me;
    me.Text(relay);
    // The folds run at each start, even when no migration was due, and after the loop, so that
    // they find the tables in their current form.
    if (auto r = c.Exec(ctx, pgstore::kFoldTotals, me); !r) return base::Fail(r.error());
    if (auto r = c.Exec(ctx, pgstore::kFoldDaily, me); !r) return base::Fail(r.error());
    if (auto r = c.Exec(ctx, "COMMIT"); !r) return base::Fail(r.error());
    return base::Ok();
  };
  auto s = run();
  // Uses a fresh context because the one above may have run out, which can be the very reason for
  // the failure. The rollback's own result is ignored so that the first error is the one returned.
  if (!s && c.Ok() && c.InTransaction()) (void)c.Exec(base::Context(), "ROLLBACK");
  return s;
}

}  // namespace

struct PostgresStoreFactory {
  static std::unique_ptr<PostgresStore> Make(std::unique_ptr<PostgresStore::Impl> impl) {
    return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(impl)));
  }
};

// The order matters: connect, migrate on the writer's own connection, then start the writer. When
// this returns a store, the schema is current and the store takes writes.
base::Result<std::unique_ptr<PostgresStore>> NewPostgresStore(const std::string& url,
                                                              const PostgresOptions& options) {
  auto settings = pg::Settings::Parse(url);
  if (!settings) return base::FailWrap("invalid database URL", settings.error());
  // Kept by reference, so a clock given in the options must outlive the store.
  const base::Clock& clock = options.clock ? *options.clock : base::Clock::System();
  auto impl = std::make_unique<Impl>(std::move(*settings), relayName(), clock, options.logger);
  // A database that is still coming up (started together with the relay) gets some time.
  pgstore::Link& link = impl->writer.Connection();
  // The limit is looked at between attempts; it does not cut short one that is under way.
  auto giveUp = std::chrono::steady_clock::now() + options.startRetry;
  std::chrono::milliseconds wait{500};
  pg::Conn* conn = nullptr;
  for (int attempt = 1;; ++attempt) {
    auto c = link.Get(base::Context());
    if (c) {
      conn = *c;
      break;
    }
    // Gives up as soon as the next wait would end after the limit, and returns the last connection
    // error. With startRetry at 10 s and attempts that fail at once, the waits are 0.5, 1, 2 and 4
    // s; the fifth failure comes at 7.5 s, and 7.5 + 5 exceeds 10. With no retry time the first
    // failure is final.
    if (std::chrono::steady_clock::now() + wait > giveUp) return base::Fail(c.error());
    if (options.logger)
      options.logger->Warn("database not reachable, retrying",
                           {{"attempt", attempt}, {"error", c.error()}, {"retry_in", wait}});
    std::this_thread::sleep_for(wait);
    // Doubles up to five seconds: 0.5, 1, 2, 4, 5, 5 and so on.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(5));
  }
  if (auto s = migrate(*conn, impl->relay); !s)
    return base::FailWrap("failed to migrate database", s.error());
  // Started last because the writer uses the connection the migration has just run on, and its
  // statements need the tables the migration creates.
  impl->writer.Start();
  return PostgresStoreFactory::Make(std::move(impl));
}

}  // namespace relay

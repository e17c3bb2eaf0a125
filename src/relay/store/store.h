// The persistent queue: pending messages, dead letters and per-day counters, as one interface
// over the stores that keep them. Every Store method is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace relay {

class DrainLease;
struct LeaseOptions;

// A queued inbound webhook (one row of `queue`).
struct Message {
  int64_t ID = 0;
  base::SystemTime CreatedAt{};
  std::string ContentType, SOAPAction, Body, RemoteAddr, Signature, Status;
  int64_t Attempts = 0;
  std::optional<base::SystemTime> LastAttempt;
  std::string LastError;
  int64_t BodySize = 0;
};

// A message taken out of the queue (one row of `dead_letters`).
struct DeadLetter {
  int64_t ID = 0, OriginalID = 0;
  base::SystemTime CreatedAt{}, MovedAt{};
  std::string ContentType, SOAPAction, Body, RemoteAddr;
  int64_t Attempts = 0;
  std::string LastError;
  // Why it was moved: "max_age", "max_bytes", "manual" or "rejected" (empty when null).
  std::string Reason;
  int64_t BodySize = 0;  // the stored body_size
};

// One message that changed tables: its id in the queue and its id among the dead letters.
struct MovedMessage {
  int64_t QueueID = 0, DeadLetterID = 0;
};

// The dead letters a replay takes: those with this reason (when set) and moved within
// [Since, Until) (each bound when set). An empty filter takes them all.
struct ReplayFilter {
  std::optional<std::string> Reason;
  std::optional<base::SystemTime> Since, Until;
  bool Empty() const { return !Reason && !Since && !Until; }
};

// A consistent copy of the database, in a file that has no name any more: it lives as long as
// the descriptor, which the destructor closes.
class BackupFile {
 public:
  BackupFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~BackupFile();
  BackupFile(BackupFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  BackupFile& operator=(BackupFile&&) = delete;
  BackupFile(const BackupFile&) = delete;
  int Fd() const { return fd_; }
  int64_t Size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
};

// A snapshot of the queue and of today's counters.
struct QueueStats {
  int64_t Pending = 0, Dead = 0, QueueBytes = 0;
  base::Duration OldestAge{0};
  int64_t TodayForwarded = 0, TodayFailed = 0;
};

// What readiness asks of the store, answered in one turn with the connection.
struct Readiness {
  // An error when the database did not answer: no connection within the context, the store
  // closed, or a failed trivial statement.
  base::Status Reachable;
  // The pending count, or why it could not be had; meaningful only when Reachable.
  base::Result<int64_t> Pending{0};
};

// The queue's contract, which every store keeps (tests/unit/store_contract_test.cpp holds each
// store to it):
// - A write returns, or calls back, only once its work is committed where the store keeps it, or
//   has failed. Write operations that arrive together may share a transaction, in which each
//   succeeds or fails on its own: one operation's failure is never another's.
// - Every operation is atomic: a move or a replay never leaves a message in both tables or in
//   neither, and an operation that fails leaves both tables as they were.
// - Pending messages come oldest first: a message whose Enqueue returned before another's was
//   called comes before it. Where a replayed message goes among younger ones is the store's.
// - Times in the rows are UTC instants to the second. The daily counters ("received",
//   "forwarded", "failed", "dead_lettered") go under the local date of the store's clock at the
//   moment of the update, and "today" is the local date when read. Counters are best-effort: an
//   update of them that fails fails nothing else.
// - Reads (listings, statistics, readiness) never wait behind a write: while a write waits for
//   the database, they answer from the last commit.
// - Every call ends when its context does, with the context's error (wrapped as the operation
//   says); a write whose context ends while it waits may still be committed (a sender that was
//   told it failed retries, and a duplicate is allowed).
// - After Close every operation fails with "database is closed" (wrapped likewise).
class Store {
 public:
  virtual ~Store() = default;
  // Closes the database; later operations fail; a second call does nothing.
  virtual base::Status Close() = 0;
  // Deletes one dead letter; an unknown id is no error.
  virtual base::Status DeleteDeadLetter(const base::Context&, int64_t id) = 0;
  // Deletes one message without counting it; an unknown id is no error.
  virtual base::Status DeleteMessage(const base::Context&, int64_t id) = 0;
  // Stores a pending message durably and returns its new id; counts "received".
  virtual base::Result<int64_t> Enqueue(const base::Context&, const Message&) = 0;
  // Called once with the outcome of EnqueueAsync.
  using EnqueueDone = std::move_only_function<void(base::Result<int64_t>)>;
  // Enqueue for callers that do not wait: done gets what Enqueue would return, once the message
  // is durable or has failed, on whichever thread finished it (before this returns when the
  // store can tell at once, as for an ended context or a closed store). The caller is an I/O
  // thread: this must not block it, and a store's done runs on a thread of its own, so it must be
  // short. This default waits for Enqueue, which only a store that never waits may keep.
  virtual void EnqueueAsync(const base::Context&, Message, EnqueueDone done);
  // A consistent snapshot of the database, taken while writes go on, in an unlinked file
  // created 0600 in the database's directory; a failure leaves no file behind.
  virtual base::Result<BackupFile> Backup(const base::Context&) = 0;
  // For a store whose database is backed up with its server's own tools, which Backup cannot be:
  // a line for the operator that names them. Nullopt, the default, when Backup takes backups.
  virtual std::optional<std::string> BackupElsewhere() const { return std::nullopt; }
  // Whether delivery is paused, as last stored (a read of memory, never of the file).
  virtual bool DeliveryPaused() const = 0;
  // Up to limit dead letters, newest move first.
  virtual base::Result<std::vector<DeadLetter>> GetDeadLetters(const base::Context&, int64_t limit) = 0;
  // Up to limit dead letters that follow the dead letter afterID in the listing's order (newest
  // move first). When afterID is gone, those with a smaller id, as ids grow with the moves.
  virtual base::Result<std::vector<DeadLetter>> GetDeadLettersAfter(const base::Context&, int64_t afterID,
                                                                    int64_t limit) = 0;
  // One dead letter with every stored field; nullopt when there is none with that id.
  virtual base::Result<std::optional<DeadLetter>> GetDeadLetter(const base::Context&, int64_t id) = 0;
  // One pending message with every stored field; nullopt when none is pending with that id.
  virtual base::Result<std::optional<Message>> GetMessage(const base::Context&, int64_t id) = 0;
  // Up to limit pending messages, oldest first.
  virtual base::Result<std::vector<Message>> GetPending(const base::Context&, int64_t limit) = 0;
  // Up to limit pending messages that follow the message afterID in the oldest-first order. When
  // afterID is gone, those with a greater id.
  virtual base::Result<std::vector<Message>> GetPendingAfter(const base::Context&, int64_t afterID,
                                                             int64_t limit) = 0;
  // Queue size, bytes, oldest age, dead letters and today's forwarded/failed counters.
  virtual base::Result<QueueStats> GetStats(const base::Context&) = 0;
  // Records a failed attempt (failure text, time, one more attempt); counts "failed".
  virtual base::Status MarkFailed(const base::Context&, int64_t id,
                                  const std::optional<base::Error>& failure) = 0;
  // Removes a delivered message; counts "forwarded" even when the row is gone.
  virtual base::Status MarkSuccess(const base::Context&, int64_t id) = 0;
  // Called once with the outcome of MarkSuccessAsync.
  using MarkDone = std::move_only_function<void(base::Status)>;
  // MarkSuccess for callers that do not wait: done gets what MarkSuccess would return, once the
  // deletion is durable or has failed, on whichever thread learnt it. Marks take effect in the
  // order they were made. As for EnqueueAsync, this must not block its caller. This default waits
  // for MarkSuccess.
  virtual void MarkSuccessAsync(const base::Context&, int64_t id, MarkDone done);
  // Moves every pending message older than maxAge to the dead letters; returns how many, and
  // when moved is given, which.
  virtual base::Result<int64_t> MoveAgedToDead(const base::Context&, base::Duration maxAge,
                                               std::vector<MovedMessage>* moved = nullptr) = 0;
  // Moves one pending message to the dead letters with the reason; with a failure, also records
  // it as one more failed attempt whose text is the last error (and counts "failed"). Returns
  // the new dead letter's id; nullopt when no message with that id is pending.
  virtual base::Result<std::optional<int64_t>> MoveMessageToDead(
      const base::Context&, int64_t id, const std::string& reason,
      const std::optional<base::Error>& failure) = 0;
  // Moves the oldest pending messages until their bodies add up to bytesToFree; returns how
  // many, and when moved is given, which.
  virtual base::Result<int64_t> MoveOldestToDead(const base::Context&, int64_t bytesToFree,
                                                 std::vector<MovedMessage>* moved = nullptr) = 0;
  // No error when the database answers.
  virtual base::Status Ping(const base::Context&) = 0;
  // Whether the database answers and how many messages are pending. This default calls Ping,
  // then GetStats; a store that can should answer both in one turn.
  virtual Readiness CheckReady(const base::Context&);
  // Deletes every dead letter; returns how many.
  virtual base::Result<int64_t> PurgeDeadLetters(const base::Context&) = 0;
  // Moves every dead letter back into the queue as a new message; returns how many.
  virtual base::Result<int64_t> ReplayAllDeadLetters(const base::Context&) = 0;
  // Moves one dead letter back into the queue; returns the new message's id, 0 when there was no
  // dead letter with that id (no error).
  virtual base::Result<int64_t> ReplayDeadLetter(const base::Context&, int64_t id) = 0;
  // Moves the dead letters the filter takes back into the queue, oldest dead letter first, in one
  // transaction; returns how many, and when replayed is given, which.
  virtual base::Result<int64_t> ReplayDeadLetters(const base::Context&, const ReplayFilter& filter,
                                                  std::vector<MovedMessage>* replayed = nullptr) = 0;
  // Stores whether delivery is paused; returns whether that changed anything.
  virtual base::Result<bool> SetDeliveryPaused(const base::Context&, bool paused) = 0;
  // The lease that decides who drains this queue (relay/store/drain_lease.h). This default is
  // for a queue no other process reaches: held at once, writing through this store.
  virtual std::unique_ptr<DrainLease> NewDrainLease(const LeaseOptions& options);
};

}  // namespace relay

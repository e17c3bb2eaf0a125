// A SQLite VFS for tests that wraps the default one file by file: every I/O method of every
// file (the write-ahead log's shared-memory methods included) goes through it to the real VFS,
// and it counts the syncs of each kind of file and the bytes read, can hold a sync until the test
// lets it go, and can play a power cut that loses every write no sync has made durable.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class SyncVfs {
 public:
  enum Kind { kMainDb, kWal, kJournal, kOther, kKinds };

  // Registers the shim over the current default VFS and makes it the default, so that every
  // connection opened afterwards without a VFS name goes through it.
  static SyncVfs& InstallAsDefault();

  // Syncs of files of this kind that have completed so far.
  uint64_t Syncs(Kind k) const { return syncs_[k].load(); }
  // Syncs of files of this kind that the calling thread has made.
  static uint64_t SyncsOnThisThread(Kind k);
  // Reads, writes and shared-memory calls seen so far: proof that the files are wrapped.
  uint64_t Writes(Kind k) const { return writes_[k].load(); }
  uint64_t ShmCalls() const { return shm_.load(); }
  // Bytes asked of files of this kind so far.
  uint64_t ReadBytes(Kind k) const { return readBytes_[k].load(); }

  // From now on a sync of a file of this kind waits, before it runs, until Release.
  void Hold(Kind k);
  // Waits until a held sync has begun waiting; false on time-out.
  bool WaitHeld(std::chrono::milliseconds timeout);
  // Lets held syncs through, and those after them.
  void Release();

  // Power loss. From now on, for every database, log and journal file whose path starts with
  // prefix (opened from now on), the shim keeps what a sync has made durable: the file as it was
  // when first opened, then every write that a completed sync of the file (through any handle)
  // covered. A sync covers the writes that had returned when it began.
  void TrackDurability(const std::string& prefix);
  // The power goes: every later write, sync, truncation or deletion of a tracked file fails, as
  // on a machine that has stopped. Syncs that completed before stay durable.
  void CutPower();
  // After the files' connections are closed: puts each tracked file back to what was durable
  // (a file never synced loses all its writes), removes the shared-memory files and ends the
  // tracking, as a machine coming back up finds them.
  void RestoreAfterPowerLoss();
  // From now on the next sync of a file of this kind fails with an I/O error.
  void FailNextSync(Kind k);

  struct File;
  struct Entries;

 private:
  SyncVfs() = default;
  friend struct File;
  friend struct Entries;
  void beforeSync(Kind k);

  struct Tracked {
    bool exists = false;
    std::string durable;
    std::vector<std::pair<sqlite3_int64, sqlite3_int64>> dirty;  // offset, length
  };
  // Under mu_: the tracked entry of a file, or null.
  Tracked* trackedLocked(const std::string& path);
  void openedLocked(const std::string& path);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::atomic<uint64_t> syncs_[kKinds]{};
  std::atomic<uint64_t> writes_[kKinds]{};
  std::atomic<uint64_t> shm_{0};
  std::atomic<uint64_t> readBytes_[kKinds]{};

  std::mutex mu_;
  std::condition_variable cv_;
  int holdKind_ = -1;                     // guarded by mu_
  int waiting_ = 0;                       // guarded by mu_
  int failKind_ = -1;                     // guarded by mu_
  std::string prefix_;                    // guarded by mu_; empty: no tracking
  bool cut_ = false;                      // guarded by mu_
  std::map<std::string, Tracked> files_;  // guarded by mu_, by path
};

}  // namespace testsupport

// A SQLite VFS for tests that wraps the default one file by file: every I/O method of every
// file (the write-ahead log's shared-memory methods included) goes through it to the real VFS,
// and it counts the syncs of each kind of file and the bytes read, and can hold a sync until the
// test lets it go.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

  struct File;
  struct Entries;

 private:
  SyncVfs() = default;
  friend struct File;
  friend struct Entries;
  void beforeSync(Kind k);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::atomic<uint64_t> syncs_[kKinds]{};
  std::atomic<uint64_t> writes_[kKinds]{};
  std::atomic<uint64_t> shm_{0};
  std::atomic<uint64_t> readBytes_[kKinds]{};

  std::mutex mu_;
  std::condition_variable cv_;
  int holdKind_ = -1;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
};

}  // namespace testsupport

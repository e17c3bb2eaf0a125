// The lock that keeps a second relay off a queue file: an open file description lock on
// "<database>.lock" beside it, which the kernel drops the moment its holder ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"

namespace relay::storage {

// "<dbPath>.lock". SQLite's own locks live on the database file and its -shm file; this one is
// apart from them, so that another process's reads and online backups go on as before.
std::string LockPath(const std::string& dbPath);

class FileLock {
 public:
  // Takes the lock for dbPath, creating the lock file (0600) when missing, and writes this
  // process's id into it. Fails with "database <dbPath> is in use by another process (pid N)"
  // (the pid left out when the file does not name one) when another open file holds it, and
  // with "failed to lock database: %w" when the file cannot be opened or locked.
  static base::Result<FileLock> Acquire(const std::string& dbPath);
  // No error when Acquire could take the lock now; the same errors otherwise. Creates, takes
  // and changes nothing.
  static base::Status CheckFree(const std::string& dbPath);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Lets the lock go; a second call does nothing. The file stays: removing it would let two
  // processes lock two different files of the same name.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace relay::storage

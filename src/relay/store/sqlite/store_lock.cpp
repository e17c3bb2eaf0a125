// The queue file's process lock, taken with F_OFD_SETLK: it belongs to the open file description,
// so it also keeps a second store of the same process off, and no other close can drop it.
#include "relay/store/sqlite/store_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/fs.h"

namespace relay::storage {

namespace {

struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  fl.l_pid = 0;  // must be 0 for open file description locks
  return fl;
}

// The pid the holder wrote: digits and a line feed. Anything else (a holder that has not
// written it yet, or a file from elsewhere) names nobody.
std::optional<long> holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, size_t(n));
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl == 0) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + nl, pid);
  if (ec != std::errc() || end != text.data() + nl || pid <= 0) return std::nullopt;
  return pid;
}

base::Error inUse(const std::string& dbPath, int fd) {
  std::string msg = "database " + dbPath + " is in use by another process";
  if (auto pid = holderPid(fd)) msg += " (pid " + std::to_string(*pid) + ")";
  return base::Error(std::move(msg));
}

base::Error lockError(const std::string& op, const std::string& lockPath, int err) {
  return base::Error::Wrap("failed to lock database",
                           base::Error(op + " " + lockPath + ": " + base::ErrnoText(err)));
}

bool heldElsewhere(int err) {
  return err == EAGAIN || err == EACCES;
}

}  // namespace

std::string LockPath(const std::string& dbPath) {
  return dbPath + ".lock";
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<FileLock> FileLock::Acquire(const std::string& dbPath) {
  std::string path = LockPath(dbPath);
  // Close-on-exec: a child that the process starts must not keep the queue locked after it ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(lockError("open", path, errno));
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    base::Error e = heldElsewhere(err) ? inUse(dbPath, fd) : lockError("lock", path, err);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  // Only for the message a second process prints: the lock works without it, so a failed write
  // is let be. Written over the old text, then cut to length, so that a reader sees one whole pid.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size()))
    (void)!::ftruncate(fd, off_t(pid.size()));
  return FileLock(fd);
}

base::Status FileLock::CheckFree(const std::string& dbPath) {
  std::string path = LockPath(dbPath);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return base::Ok();  // nobody has locked it yet
    return std::unexpected(lockError("open", path, err));
  }
  struct flock fl = wholeFile(F_WRLCK);
  base::Status s = base::Ok();
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    s = std::unexpected(lockError("lock", path, errno));
  } else if (fl.l_type != F_UNLCK) {
    s = std::unexpected(inUse(dbPath, fd));
  }
  ::close(fd);
  return s;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the description drops its lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace relay::storage

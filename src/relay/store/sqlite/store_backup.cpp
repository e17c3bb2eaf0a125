// The online backup: a read transaction of its own holds one snapshot of the database while
// SQLite's backup API copies it, a few pages at a time, into a temporary file; the queue's other
// connections go on reading and writing meanwhile (WAL lets the snapshot stand beside commits).
#include "relay/store/sqlite/store_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "relay/store/sqlite/sqlite.h"

namespace relay::storage {

namespace {

// Pages per step: small enough that an ended context stops the copy soon, large enough that
// the steps cost nothing beside the copying.
constexpr int kPagesPerStep = 1024;

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files' names: "<database file>.backup-" and six random characters.
std::string prefixOf(const std::string& path) {
  return baseOf(path) + ".backup-";
}

base::Error sysError(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

// The copy itself, into the database file at tmp.
base::Status copyInto(const base::Context& ctx, const std::string& path, const char* vfs,
                      const std::string& tmp) {
  auto src = sqlite::Db::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs);
  if (!src) return base::Fail(src.error());
  sqlite3_busy_timeout(src->get(), 5000);
  // The snapshot: a read transaction that stays open across the steps, so that commits of the
  // other connections meanwhile neither show in the copy nor make it start over.
  if (auto s = src->Exec("BEGIN; SELECT COUNT(*) FROM sqlite_schema;"); !s) return s;
  auto dst = sqlite::Db::Open(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!dst) return base::Fail(dst.error());
  // A file nobody reads before it is complete needs neither a journal nor syncs.
  if (auto s = dst->Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"); !s) return s;
  sqlite3_backup* b = sqlite3_backup_init(dst->get(), "main", src->get(), "main");
  if (!b) return base::Fail(sqlite::MakeError(dst->get(), sqlite3_errcode(dst->get())));
  int rc = SQLITE_OK;
  for (;;) {
    if (auto e = ctx.Err()) {
      sqlite3_backup_finish(b);
      return base::Fail(*e);
    }
    rc = sqlite3_backup_step(b, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (rc != SQLITE_OK) break;
  }
  int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return base::Fail(sqlite::MakeError(rc, sqlite3_errmsg(dst->get())));
  if (finished != SQLITE_OK) return base::Fail(sqlite::MakeError(dst->get(), finished));
  (void)src->Exec("COMMIT");
  return dst->Close();
}

}  // namespace

base::Result<BackupFile> BackupDatabase(const base::Context& ctx, const std::string& path, const char* vfs) {
  std::string tmp = dirOf(path) + "/" + prefixOf(path) + "XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  // mkstemp creates the file 0600 whatever the umask: the copy holds every body and signature.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("create backup file in " + dirOf(path)));
  tmp.assign(name.data());
  auto discard = [&] {
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-journal").c_str());
    ::close(fd);
  };
  if (auto s = copyInto(ctx, path, vfs, tmp); !s) {
    discard();
    return base::Fail(s.error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error e = sysError("stat " + tmp);
    discard();
    return base::Fail(std::move(e));
  }
  // From here the file has no name: it goes when the descriptor closes, whatever the reader does.
  ::unlink(tmp.c_str());
  return BackupFile(fd, int64_t(st.st_size));
}

void RemoveStaleBackups(const std::string& path) {
  const std::string dir = dirOf(path), prefix = prefixOf(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix)) ::unlink((dir + "/" + std::string(n)).c_str());
  }
  ::closedir(d);
}

}  // namespace relay::storage

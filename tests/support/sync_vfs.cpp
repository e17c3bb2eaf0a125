// The sync-counting VFS: a wrapper file that holds the real VFS's file right behind it, and an
// I/O method table that forwards each call to the real file's own methods.
#include "support/sync_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {
// Syncs made by the calling thread, by kind of file.
thread_local uint64_t syncsHere[SyncVfs::kKinds] = {};
}  // namespace

// SQLite allocates this memory and runs no constructor or destructor on it, so the fields are
// plain data that Entries::open has to fill in. Each method finds the wrapper by casting the
// handle and passes the real file, never the wrapper, to the real method.
struct SyncVfs::File {
  sqlite3_file base;  // first member: SQLite hands this pointer to the methods below
  sqlite3_file* real;
  SyncVfs* owner;
  Kind kind;
  char path[512];  // the file's name when its durability is tracked, else empty

  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* r(sqlite3_file* f) { return of(f)->real; }

  static int close(sqlite3_file* f) {
    // The real file closes first; the null method pointer then marks the handle as not open for
    // SQLite.
    int rc = r(f)->pMethods->xClose(r(f));
    f->pMethods = nullptr;
    return rc;
  }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    // Counts the bytes asked for before the read runs, so a short or failed read counts in full.
    of(f)->owner->readBytes_[of(f)->kind] += uint64_t(n);
    return r(f)->pMethods->xRead(r(f), p, n, off);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    SyncVfs* o = of(f)->owner;
    o->writes_[of(f)->kind]++;
    if (!of(f)->path[0]) return r(f)->pMethods->xWrite(r(f), p, n, off);
    // The lock stays held across the real write, so a power cut falls wholly before or after it
    // and a sync never sees the data without its range.
    std::lock_guard lk(o->mu_);
    // Null when the map was emptied while this handle stayed open; the write then goes through
    // unrecorded.
    Tracked* t = o->trackedLocked(of(f)->path);
    if (t && o->cut_) return SQLITE_IOERR_WRITE;
    int rc = r(f)->pMethods->xWrite(r(f), p, n, off);
    // Only the range is kept. The sync reads the bytes back from the file, so of two writes to one
    // place the later one becomes durable.
    if (t) t->dirty.emplace_back(off, n);
    return rc;
  }
  // The durable image keeps its old length here and takes the new one at the next successful sync,
  // so a truncation that was never synced is undone by the restore.
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    SyncVfs* o = of(f)->owner;
    if (of(f)->path[0]) {
      std::lock_guard lk(o->mu_);
      if (o->trackedLocked(of(f)->path) && o->cut_) return SQLITE_IOERR_TRUNCATE;
    }
    return r(f)->pMethods->xTruncate(r(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    SyncVfs* o = of(f)->owner;
    // Called without the lock, which beforeSync takes itself. The checks below come after the
    // hold, so a CutPower or FailNextSync made while this thread is held still hits this sync.
    o->beforeSync(of(f)->kind);
    {
      std::lock_guard lk(o->mu_);
      if (o->failKind_ == of(f)->kind) {
        // Disarmed before returning, so just one sync fails and a retry can succeed.
        o->failKind_ = -1;
        return SQLITE_IOERR_FSYNC;
      }
      if (of(f)->path[0] && o->trackedLocked(of(f)->path) && o->cut_) return SQLITE_IOERR_FSYNC;
    }
    int rc = r(f)->pMethods->xSync(r(f), flags);
    if (rc == SQLITE_OK) {
      if (of(f)->path[0]) {
        // What the file holds now is durable: the writes recorded so far, through any handle.
        std::lock_guard lk(o->mu_);
        if (Tracked* t = o->trackedLocked(of(f)->path)) {
          // The power may have been cut while the real sync ran without the lock. The image then
          // stays as it was and the caller is told that the sync failed.
          if (o->cut_) return SQLITE_IOERR_FSYNC;
          int fd = ::open(of(f)->path, O_RDONLY | O_CLOEXEC);
          struct stat st {};
          if (fd >= 0 && fstat(fd, &st) == 0) {
            // Shrinking drops a truncated tail; growing adds zero bytes, which the dirty ranges
            // below overwrite.
            t->durable.resize(size_t(st.st_size));
            for (auto [off, len] : t->dirty) {
              if (off >= st.st_size) continue;
              // A range can reach past the end after a truncation: with a file of 6000 bytes, a
              // write of 4096 at offset 4096 is clipped to 1904, and one at offset 8192 is skipped
              // above.
              len = std::min<sqlite3_int64>(len, st.st_size - off);
              (void)!pread(fd, t->durable.data() + off, size_t(len), off);
            }
            t->dirty.clear();
          }
          if (fd >= 0) ::close(fd);
        }
      }
      // Reached only when the sync succeeded, so held, refused and failed syncs are not in either
      // count.
      o->syncs_[of(f)->kind]++;
      syncsHere[of(f)->kind]++;
    }
    return rc;
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) { return r(f)->pMethods->xFileSize(r(f), size); }
  static int lock(sqlite3_file* f, int l) { return r(f)->pMethods->xLock(r(f), l); }
  static int unlock(sqlite3_file* f, int l) { return r(f)->pMethods->xUnlock(r(f), l); }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    return r(f)->pMethods->xCheckReservedLock(r(f), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    return r(f)->pMethods->xFileControl(r(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return r(f)->pMethods->xSectorSize(r(f)); }
  static int deviceCharacteristics(sqlite3_file* f) { return r(f)->pMethods->xDeviceCharacteristics(r(f)); }
  static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    // All four shared-memory methods add to this one counter.
    of(f)->owner->shm_++;
    return r(f)->pMethods->xShmMap(r(f), region, size, extend, out);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    of(f)->owner->shm_++;
    return r(f)->pMethods->xShmLock(r(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) {
    of(f)->owner->shm_++;
    r(f)->pMethods->xShmBarrier(r(f));
  }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) {
    of(f)->owner->shm_++;
    return r(f)->pMethods->xShmUnmap(r(f), deleteFlag);
  }
  // Pages read through the memory map do not pass through read, so they are missing from its byte
  // count.
  static int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return r(f)->pMethods->xFetch(r(f), off, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return r(f)->pMethods->xUnfetch(r(f), off, p);
  }
};

namespace {

// Method tables by the real file's version: a table may offer no more than the real file has.
sqlite3_io_methods methodsFor(int version) {
  using F = SyncVfs::File;
  // Members beyond the given version stay null; SQLite checks iVersion before it uses them.
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = &F::close;
  m.xRead = &F::read;
  m.xWrite = &F::write;
  m.xTruncate = &F::truncate;
  m.xSync = &F::sync;
  m.xFileSize = &F::fileSize;
  m.xLock = &F::lock;
  m.xUnlock = &F::unlock;
  m.xCheckReservedLock = &F::checkReservedLock;
  m.xFileControl = &F::fileControl;
  m.xSectorSize = &F::sectorSize;
  m.xDeviceCharacteristics = &F::deviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = &F::shmMap;
    m.xShmLock = &F::shmLock;
    m.xShmBarrier = &F::shmBarrier;
    m.xShmUnmap = &F::shmUnmap;
  }
  if (version >= 3) {
    m.xFetch = &F::fetch;
    m.xUnfetch = &F::unfetch;
  }
  return m;
}

// Indexed by version. Open files point into these tables, so they must have static lifetime.
const sqlite3_io_methods kMethods[4] = {methodsFor(0), methodsFor(1), methodsFor(2), methodsFor(3)};

}  // namespace

// The VFS entries: xOpen wraps the file, the others hand the call to the real VFS with its own
// pointer, since it keeps private data there.
struct SyncVfs::Entries {
  static SyncVfs* owner(sqlite3_vfs* v) { return static_cast<SyncVfs*>(v->pAppData); }
  static sqlite3_vfs* real(sqlite3_vfs* v) { return owner(v)->real_; }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = File::of(f);
    // The room behind the wrapper exists because InstallAsDefault adds the real VFS's szOsFile to
    // the size of File.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->owner = owner(v);
    file->kind = (flags & SQLITE_OPEN_MAIN_DB)        ? kMainDb
                 : (flags & SQLITE_OPEN_WAL)          ? kWal
                 : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? kJournal
                                                      : kOther;
    file->path[0] = 0;
    // SQLite passes a null name for temporary files.
    if (name && file->kind != kOther) {
      SyncVfs* o = owner(v);
      std::lock_guard lk(o->mu_);
      std::string p(name);
      // An empty prefix means tracking is off. A prefix that is the database path also matches its
      // "-wal" and "-journal" files. Names of 512 bytes or more do not fit with their terminator
      // and go untracked.
      if (!o->prefix_.empty() && p.starts_with(o->prefix_) && p.size() < sizeof file->path) {
        std::snprintf(file->path, sizeof file->path, "%s", name);
        // Must come before the real open, which may create the file: the image has to show what
        // was there earlier.
        o->openedLocked(p);
      }
    }
    int rc = real(v)->xOpen(real(v), name, file->real, flags, outFlags);
    const sqlite3_io_methods* realMethods = file->real->pMethods;
    // Null after a failed open tells SQLite that there is nothing to close. A real file of a
    // version above 3 gets table 3, the newest one here.
    f->pMethods = realMethods ? &kMethods[std::min(realMethods->iVersion, 3)] : nullptr;
    return rc;
  }
  static int del(sqlite3_vfs* v, const char* name, int syncDir) {
    SyncVfs* o = owner(v);
    std::lock_guard lk(o->mu_);
    Tracked* t = o->trackedLocked(name);
    if (t && o->cut_) return SQLITE_IOERR_DELETE;
    int rc = real(v)->xDelete(real(v), name, syncDir);
    // The entry stays in the map with exists unset, so the restore unlinks the path, and opening
    // the name again starts a new image.
    if (t && rc == SQLITE_OK) *t = Tracked{};  // gone for good: SQLite syncs the directory
    return rc;
  }
  static int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real(v)->xAccess(real(v), name, flags, out);
  }
  static int fullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return real(v)->xFullPathname(real(v), name, n, out);
  }
  static void* dlOpen(sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); }
  static void dlError(sqlite3_vfs* v, int n, char* msg) { real(v)->xDlError(real(v), n, msg); }
  static void (*dlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
    return real(v)->xDlSym(real(v), h, sym);
  }
  static void dlClose(sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); }
  static int randomness(sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); }
  static int sleep(sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); }
  static int currentTime(sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); }
  static int getLastError(sqlite3_vfs* v, int n, char* out) {
    return real(v)->xGetLastError ? real(v)->xGetLastError(real(v), n, out) : 0;
  }
  static int currentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
    return real(v)->xCurrentTimeInt64(real(v), out);
  }
};

SyncVfs& SyncVfs::InstallAsDefault() {
  static SyncVfs* shim = [] {
    auto* s = new SyncVfs();  // lives as long as the process: connections may outlive any scope
    // Looked up before the registration below; afterwards the default would be this shim, and each
    // call would forward to itself.
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    s->real_ = real;
    sqlite3_vfs& v = s->vfs_;
    v.iVersion = 2;
    v.szOsFile = int(sizeof(File)) + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = "quillet-sync-test";
    v.pAppData = s;
    v.xOpen = &Entries::open;
    v.xDelete = &Entries::del;
    v.xAccess = &Entries::access;
    v.xFullPathname = &Entries::fullPathname;
    v.xDlOpen = &Entries::dlOpen;
    v.xDlError = &Entries::dlError;
    v.xDlSym = &Entries::dlSym;
    v.xDlClose = &Entries::dlClose;
    v.xRandomness = &Entries::randomness;
    v.xSleep = &Entries::sleep;
    v.xCurrentTime = &Entries::currentTime;
    v.xGetLastError = &Entries::getLastError;
    v.xCurrentTimeInt64 = &Entries::currentTimeInt64;
    // The 1 makes it the default, so connections opened from now on without naming a VFS use it;
    // those already open keep theirs.
    if (sqlite3_vfs_register(&v, 1) != SQLITE_OK) std::abort();
    return s;
  }();
  return *shim;
}

// Makes later syncs of this kind block in beforeSync until Release. There is one slot, so a second
// call replaces the kind.
void SyncVfs::Hold(Kind k) {
  std::lock_guard lk(mu_);
  holdKind_ = k;
}

bool SyncVfs::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // True at once when a sync is already held; false when the timeout passes first.
  return cv_.wait_for(lk, timeout, [&] { return waiting_ > 0; });
}

void SyncVfs::Release() {
  std::lock_guard lk(mu_);
  // No kind has the value -1, so it stands for no hold, as it does for no failure in failKind_.
  holdKind_ = -1;
  cv_.notify_all();
}

// Needs no lock because the counter belongs to the calling thread. It is not reset, so compare
// values taken before and after the work, on the thread that does the work.
uint64_t SyncVfs::SyncsOnThisThread(Kind k) {
  return syncsHere[k];
}

// The caller holds mu_ and must not use the pointer after releasing it, since the map can be
// cleared then.
SyncVfs::Tracked* SyncVfs::trackedLocked(const std::string& path) {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void SyncVfs::openedLocked(const std::string& path) {
  Tracked& t = files_[path];
  // A second handle must not reload the image: the file may already hold writes that no sync has
  // covered.
  if (t.exists) return;
  // A file that is there when first opened counts as durable as it is.
  std::ifstream in(path, std::ios::binary);
  t = Tracked{};
  t.exists = true;
  // A file that is not there yet keeps an empty image, so without a later sync it is restored with
  // no content.
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    t.durable = ss.str();
  }
}

// Call it before opening the database: open decides once per handle, by the prefix, whether to
// track it.
void SyncVfs::TrackDurability(const std::string& prefix) {
  std::lock_guard lk(mu_);
  prefix_ = prefix;
  cut_ = false;
  files_.clear();
}

// From here on, writes, truncations, syncs and deletions of tracked files return I/O errors, while
// reads and untracked files carry on.
void SyncVfs::CutPower() {
  std::lock_guard lk(mu_);
  cut_ = true;
}

// Close the connections to the tracked files first, because their contents are replaced
// underneath. Tracking is off afterwards until TrackDurability is called again.
void SyncVfs::RestoreAfterPowerLoss() {
  std::lock_guard lk(mu_);
  for (auto& [path, t] : files_) {
    if (!t.exists) {
      ::unlink(path.c_str());
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If 8192 bytes were synced and 4096 more appended without a sync, the file comes back with
    // 8192.
    out.write(t.durable.data(), std::streamsize(t.durable.size()));
    // The shared-memory file indexes a WAL that may just have lost frames; SQLite rebuilds it when
    // it is missing. The test leaves only the main database name, to which "-shm" is added.
    if (!path.ends_with("-wal") && !path.ends_with("-journal")) ::unlink((path + "-shm").c_str());
  }
  files_.clear();
  prefix_.clear();
  cut_ = false;
}

// Hits the first sync of this kind to arrive, from whichever thread or file, tracked or not.
void SyncVfs::FailNextSync(Kind k) {
  std::lock_guard lk(mu_);
  failKind_ = k;
}

void SyncVfs::beforeSync(Kind k) {
  std::unique_lock lk(mu_);
  if (holdKind_ != k) return;
  ++waiting_;
  // Wakes WaitHeld, which shares this condition variable.
  cv_.notify_all();
  // Waiting gives up the lock, which lets Release, CutPower and FailNextSync run while the sync is
  // held.
  cv_.wait(lk, [&] { return holdKind_ != k; });
  --waiting_;
}

}  // namespace testsupport

// The process's mutex, scoped lock and condition variable, annotated for clang's thread-safety
// analysis (-Wthread-safety), so that what each lock guards is checked, not only written down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

// The annotations mean something to clang alone; GCC, which builds the shipped binary, sees none.
#if defined(__clang__)
#define QUILLET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLET_THREAD_ANNOTATION(scoped_lockable)
// A field that is read and written only under mutex x.
#define GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only under mutex x.
#define PT_GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that its caller calls holding the mutexes named.
#define REQUIRES(...) QUILLET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the mutexes named (or, on a scoped lock, its own) and returns holding them.
#define ACQUIRE(...) QUILLET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The same, shared with other readers.
#define ACQUIRE_SHARED(...) QUILLET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that its caller calls holding the mutexes named, at least shared.
#define REQUIRES_SHARED(...) QUILLET_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that lets go of the mutexes named (or its own).
#define RELEASE(...) QUILLET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Lets go of a mutex however it is held (a scoped lock's destructor).
#define RELEASE_GENERIC(...) QUILLET_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that must not be called holding the mutexes named (it takes them itself).
#define EXCLUDES(...) QUILLET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that only asserts that the mutex is held (the analysis takes its word).
#define ASSERT_CAPABILITY(x) QUILLET_THREAD_ANNOTATION(assert_capability(x))
// A function whose locking the analysis cannot follow; the reason is written beside each use.
#define NO_THREAD_SAFETY_ANALYSIS QUILLET_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

// std::mutex, known to the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the mutex, waiting for it.
  void Lock() ACQUIRE() { mu_.lock(); }
  // Lets go of it.
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it (a callback run
  // under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a mutex for a scope; Unlock and Lock let go of it for a stretch inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex until Lock.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  // Takes it back.
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::shared_mutex, known to the analysis: one writer or many readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Takes it alone.
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes it beside other readers.
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable over a base::Mutex. Waits take no predicate: a caller loops on its
// condition, so that the analysis sees the guarded fields read under the lock.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  // Lets go of mu while it waits for a notification (or a spurious wake-up), then takes it back.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // The same, waiting no later than deadline; false when the deadline passed.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return notified;
  }
  // The same, waiting no longer than d; false when the time passed.
  bool WaitFor(Mutex& mu, std::chrono::nanoseconds d) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return notified;
  }
  // Wakes one waiter.
  void NotifyOne() { cv_.notify_one(); }
  // Wakes every waiter.
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Wakes every waiter of cv, under mu, when st is asked to stop, for as long as it lives. Made
// by a thread before it first takes mu, it lets the thread's waits end on a stop request
// without a wake-up lost between a look at the token and the wait: the request takes mu first.
class WakeOnStop {
 public:
  WakeOnStop(std::stop_token st, Mutex& mu, CondVar& cv) : cb_(std::move(st), Wake{&mu, &cv}) {}

 private:
  struct Wake {
    Mutex* mu;
    CondVar* cv;
    void operator()() const {
      MutexLock lk(*mu);
      cv->NotifyAll();
    }
  };
  std::stop_callback<Wake> cb_;
};

}  // namespace base

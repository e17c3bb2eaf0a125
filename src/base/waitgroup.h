// A counter of running tasks with a wait-until-zero operation.
#pragma once

#include "base/mutex.h"

namespace base {

class WaitGroup {
 public:
  // Counts n more tasks.
  void Add(int n = 1) {
    MutexLock lk(mu_);
    count_ += n;
  }
  // One task has ended.
  void Done() {
    MutexLock lk(mu_);
    if (--count_ == 0) cv_.NotifyAll();
  }
  // Waits until every task counted has ended.
  void Wait() {
    MutexLock lk(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace base

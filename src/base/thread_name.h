// Names for the process's own threads, so that `top -H`, `ps -L` and /proc/PID/task/*/comm
// show which thread does what (and what each one costs).
#pragma once

#include <pthread.h>

namespace base {

// Names the calling thread; Linux keeps at most 15 characters.
inline void NameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace base

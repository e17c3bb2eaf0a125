// Test hooks: durations and sizes that the test suite shortens through environment variables. Only
// builds configured with QUILLET_TESTS read them; the build that users run never does.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/duration.h"

namespace base {

// The duration in the variable `name` in test builds when it is set and parses; def otherwise.
inline Duration TestDuration([[maybe_unused]] const char* name, Duration def) {
#ifdef QUILLET_TESTS
  if (const char* v = std::getenv(name); v && *v) {
    if (auto d = ParseDuration(v); d && d->count() > 0) return *d;
  }
#endif
  return def;
}

// The positive integer in the variable `name` in test builds when it is set and parses; def otherwise.
inline int64_t TestInt([[maybe_unused]] const char* name, int64_t def) {
#ifdef QUILLET_TESTS
  if (const char* v = std::getenv(name); v && *v) {
    if (auto n = ParseInt(v); n && *n > 0) return *n;
  }
#endif
  return def;
}

}  // namespace base

// The circuit breaker's states and their text forms, used in log records, replies and metric labels.
#pragma once

#include <string_view>

namespace relay {

enum class CircuitState : int { Closed = 0, Open = 1, HalfOpen = 2 };

// "closed", "open", "half_open", or "unknown" for any other value.
inline std::string_view CircuitStateName(CircuitState s) {
  switch (s) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half_open";
  }
  return "unknown";
}

}  // namespace relay

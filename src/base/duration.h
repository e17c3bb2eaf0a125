// Duration text (reading, printing, rounding) and integer text, the forms in which the
// service reads its settings and prints durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Reads a duration text such as "1h30m", "1.5s", "-250ms" or "0".
Result<Duration> ParseDuration(std::string_view text);
// The same readers without Result, for callers that cannot use std::expected; err gets the message.
bool ParseDurationTo(std::string_view text, Duration& out, std::string& err);
bool ParseIntTo(std::string_view text, int64_t& out, std::string& err);
// Prints a duration: "0s", "1.5µs", "100ms", "1m30s", "168h0m0s", "-1m30s".
std::string FormatDuration(Duration d);
// Rounds half away from zero to a multiple of m; m <= 0 leaves d unchanged; clamps on overflow.
Duration RoundDuration(Duration d, Duration m);
// d in seconds, the whole seconds and the nanoseconds left over converted apart, as replies and
// log records print durations.
inline double Seconds(Duration d) {
  int64_t n = d.count();
  return double(n / 1'000'000'000) + double(n % 1'000'000'000) / 1e9;
}
// Reads a signed 64-bit decimal integer: optional sign, digits, nothing else.
Result<int64_t> ParseInt(std::string_view text);
// The text in double quotes, with \" \\ and \xNN for bytes below the space or above 0x7f.
std::string QuoteForError(std::string_view text);

}  // namespace base

// The store's time texts: the instants every store prints as "YYYY-MM-DD HH:MM:SS" in UTC, read
// back leniently, as a file written by an older version or another tool may hold other forms.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"

namespace relay::storage {

// Reads a time text as a UTC instant. The stored form is "YYYY-MM-DD HH:MM:SS"; a fraction of
// the second is always accepted, and unless storedOnly also "T" for the blank, a trailing "Z",
// the minutes-only and date-only forms, and a full date and time followed by +hh:mm or -hh:mm.
std::optional<base::SystemTime> ParseTime(std::string_view s, bool storedOnly);

}  // namespace relay::storage

// Feeds arbitrary bytes to the duration and integer readers. Besides crashes and undefined
// behaviour it checks two properties: a parsed duration prints to a text that reads back to the
// same value, and a parsed integer prints back to its canonical digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  base::Duration d{}, again{};
  if (base::ParseDurationTo(text, d, err)) {
    std::string printed = base::FormatDuration(d);
    if (!base::ParseDurationTo(printed, again, err) || again != d) std::abort();
    (void)base::RoundDuration(d, std::chrono::seconds(1));
  } else if (err.rfind("time: ", 0) != 0) {
    std::abort();
  }
  int64_t n = 0, n2 = 0;
  if (base::ParseIntTo(text, n, err)) {
    if (!base::ParseIntTo(std::to_string(n), n2, err) || n2 != n) std::abort();
  }
  return 0;
}

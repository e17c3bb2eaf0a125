// Header fields and the shared reply helpers.
#include "net/http.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

// Keeps header fields in a flat list, searched from the front without regard to case, and builds
// the error and JSON replies on it; a view from Get points into that list, so it holds only until
// the fields change.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualsIgnoreCase(f.first, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  // The new field goes to the end, not to the place of the one it replaces.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualsIgnoreCase(f.first, name); });
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set for an earlier body would not match the message written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  // Comes before Write, which would otherwise fix the status at 200.
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

}  // namespace net

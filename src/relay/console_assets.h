// The operator console's files, compiled into the binary from src/relay/console/ at build time
// (cmake/embed_assets.cmake writes the table that Assets returns).
#pragma once

#include <span>
#include <string_view>

namespace relay::console {

struct Asset {
  std::string_view name;  // the file's name, "index.html"
  std::string_view data;  // its bytes
  std::string_view etag;  // a quoted strong validator drawn from the bytes
};

// Every asset, sorted by name.
std::span<const Asset> Assets();

}  // namespace relay::console

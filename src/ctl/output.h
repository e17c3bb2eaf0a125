// quilletctl's text output: aligned tables and key-value blocks, with every text that came from
// a sender (addresses, errors, bodies) made harmless for a terminal first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ctl {

// s with control characters (C0, DEL and C1) and invalid UTF-8 bytes written as \xNN, so that
// text from a sender cannot drive the terminal. multiline keeps line feeds, tabs and the
// carriage return of a CRLF (message bodies).
std::string Printable(std::string_view s, bool multiline = false);

// s cut to at most max characters, the cut marked with "...".
std::string Shorten(std::string_view s, size_t max);

// Seconds as duration text in whole seconds: 91.4 gives 1m31s, 0.2 gives 0s.
std::string SecondsText(double seconds);

// Decodes standard Base64 (RFC 4648, with padding); fails on anything else.
base::Result<std::string> DecodeBase64(std::string_view text);

// Columns padded to their widest cell (counted in characters, not bytes), two blanks apart; the
// last column is not padded, and columns marked numeric are aligned right.
class Table {
 public:
  explicit Table(std::vector<std::string> headers, std::vector<bool> numeric = {});
  void Row(std::vector<std::string> cells);
  size_t Rows() const { return rows_.size(); }
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<bool> numeric_;
  std::vector<std::vector<std::string>> rows_;
};

// "key   value" lines, the keys padded to the longest one.
std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ctl

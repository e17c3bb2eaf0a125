// Tables, key-value blocks and terminal-safe text for quilletctl's human-readable output.
#include "ctl/output.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace ctl {

namespace {

// Prepares text for a terminal and decodes Base64. Printable walks its input as UTF-8, using
// sequenceLength to validate and codePoint to classify, and writes whatever must not reach the
// terminal as \xNN through appendHex. Shorten, Table and KeyValues measure in characters through
// charCount, not in bytes, so that non-ASCII text lines up. These three escape nothing themselves,
// so text that may hold control bytes has to pass through Printable first.
void appendHex(std::string& out, unsigned char c) {
  static const char* digits = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there starts none.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 only values past U+10FFFF,
  // so they give 0 just as continuation bytes do.
  size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  // The right number of continuation bytes is not enough: e0 80 80 has the shape of a sequence but
  // would spell U+0000 in three bytes.
  unsigned char second = b(i + 1);
  if (c == 0xe0 && second < 0xa0) return 0;   // overlong
  if (c == 0xed && second >= 0xa0) return 0;  // surrogate
  if (c == 0xf0 && second < 0x90) return 0;   // overlong
  if (c == 0xf4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}

// Needs a len of 2 to 4 from sequenceLength, as it checks no bounds itself. For c3 a9 it computes
// (0x03 << 6) | 0x29 = 0xe9.
uint32_t codePoint(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[k])); };
  if (len == 2) return ((b(i) & 0x1f) << 6) | (b(i + 1) & 0x3f);
  if (len == 3) return ((b(i) & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
  return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
}

// Counts every byte except continuation bytes, which gives code points for valid UTF-8. Wide and
// combining characters count as one each, so alignment assumes one cell per code point.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string Printable(std::string_view s, bool multiline) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool keep = c >= 0x20 && c != 0x7f;
      // A carriage return is kept only as part of a CRLF pair; alone it would move the cursor back
      // and let later text overwrite the line.
      if (multiline && (c == '\n' || c == '\t' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')))
        keep = true;
      if (keep)
        out += char(c);
      else
        appendHex(out, c);
      ++i;
      continue;
    }
    size_t len = sequenceLength(s, i);
    // Only the offending byte is skipped, so a valid character right after a broken sequence still
    // shows.
    if (len == 0) {
      appendHex(out, c);
      ++i;
      continue;
    }
    uint32_t cp = codePoint(s, i, len);
    // C1 controls reach the terminal as controls; the bidirectional overrides reorder what is
    // shown around them.
    bool control =
        (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
    if (control) {
      // The whole sequence is escaped byte by byte: U+202E becomes \xe2\x80\xae.
      for (size_t k = 0; k < len; ++k) appendHex(out, static_cast<unsigned char>(s[i + k]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The dots count towards max: with max 10, a longer text keeps 7 characters. Below 4 there is no
// room for a character and the dots, so the text comes back whole.
std::string Shorten(std::string_view s, size_t max) {
  if (charCount(s) <= max || max < 4) return std::string(s);
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      // Stops only at the first byte of a character, so the cut never splits a UTF-8 sequence.
      if (chars == max - 3) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i)) + "...";
}

std::string SecondsText(double seconds) {
  auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
  return base::FormatDuration(base::RoundDuration(d, std::chrono::seconds(1)));
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return base::Fail("not Base64: the length is not a multiple of 4");
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Padding may stand only in the last two places; "AB=C" passes this test and is caught after
    // the loop.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return base::Fail("not Base64: unexpected character");
  }
  if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=')
    return base::Fail("not Base64: misplaced padding");
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return base::Fail("not Base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "QQ==" n is 3 and pad is 2, which leaves the single byte "A".
  out.resize(size_t(n) - pad);
  return out;
}

Table::Table(std::vector<std::string> headers, std::vector<bool> numeric)
    : headers_(std::move(headers)), numeric_(std::move(numeric)) {
  // The list of flags may be shorter than the headers; the remaining columns are then
  // left-aligned.
  numeric_.resize(headers_.size(), false);
}

void Table::Row(std::vector<std::string> cells) {
  // Missing cells become empty and surplus ones are dropped, so Render can index widths and flags
  // by cell without a check.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<size_t> width(headers_.size(), 0);
  for (size_t c = 0; c < headers_.size(); ++c) width[c] = charCount(headers_[c]);
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], charCount(row[c]));
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t c = 0; c < cells.size(); ++c) {
      // Cannot go below zero, because width was taken over these same cells and headers
      // beforehand.
      size_t pad = width[c] - charCount(cells[c]);
      bool last = c + 1 == cells.size();
      // Numbers are padded in front and text behind: in a column of width 4, "50" becomes "  50".
      if (numeric_[c]) l.append(pad, ' ');
      l += cells[c];
      if (!last) {
        if (!numeric_[c]) l.append(pad, ' ');
        l += "  ";
      }
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
    out += '\n';
  };
  line(headers_);
  for (const auto& row : rows_) line(row);
  return out;
}

std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t width = 0;
  for (const auto& [k, v] : pairs) width = std::max(width, charCount(k));
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += k;
    // Values start two spaces past the longest key: beside "attempts", "id" gets 6 + 2 spaces. For
    // an empty value the trimming below removes them again and stops at the key, or at the
    // previous newline.
    out.append(width - charCount(k) + 2, ' ');
    out += v;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

}  // namespace ctl

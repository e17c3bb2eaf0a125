// Small text helpers for protocol texts (header names and values, tokens): ASCII comparison
// regardless of case, the spaces and tabs that surround a value, token and digit tests.
#pragma once

#include <string_view>

namespace base {

// True when a and b are the same bytes, ASCII letters compared regardless of case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// s without the spaces and tabs at either end (other white space stays).
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True for the characters of an HTTP token (RFC 9110 tchar): printable ASCII but the separators.
inline bool IsTokenChar(unsigned char c) {
  return c > ' ' && c < 0x7f &&
         std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) == std::string_view::npos;
}

// True when s is a token: at least one character, each a token character.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// True when s is at least one ASCII digit and nothing else.
inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace base

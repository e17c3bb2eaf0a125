// JSON writer.
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    // min is the smallest code point that needs this length; the bytes c0 80 decode to 0 and are
    // refused below as overlong.
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Also refuses surrogate halves and values past the end of Unicode, which a well-formed bit
  // pattern can still produce.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void JsonWriter::AppendString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need no escape goes in at once.
    size_t plain = i;
    while (plain < s.size()) {
      unsigned char p = static_cast<unsigned char>(s[plain]);
      // Bytes from 0x80 up end the run too, because they must be checked as UTF-8 before they are
      // copied.
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' ||
          (escapeHTML && (p == '<' || p == '>' || p == '&')))
        break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Skips a single byte, so two stray bytes give two replacement characters and a valid
      // character right after them is kept.
      ++i;
      continue;
    }
    // Valid in JSON, but older JavaScript treats these two as line ends inside a string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void JsonWriter::AppendDouble(std::string& out, double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Very small and very large values switch to an exponent, which also keeps the text well within
  // buf; zero stays "0".
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, r.ptr);
}

// One flag serves all nesting levels, because closing an object or array sets it again for the
// level outside. In {"a":1,"b":2} the key "a" finds it clear, its value sets it, and the key "b"
// writes the comma.
void JsonWriter::sep() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  sep();
  out_ += '{';
  needComma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  // Does not go through sep, so no comma precedes the closing brace.
  out_ += '}';
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  sep();
  out_ += '[';
  needComma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  sep();
  AppendString(out_, k, escapeHTML_);
  out_ += ':';
  // The value that follows calls sep itself and must not put a comma after the colon.
  needComma_ = false;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  sep();
  AppendString(out_, v, escapeHTML_);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  sep();
  AppendDouble(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  sep();
  out_ += "null";
  return *this;
}
// The text is not checked, so the caller must pass exactly one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}

}  // namespace base

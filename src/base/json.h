// Compact JSON writer for replies and log records. Keys come out in the order written;
// strings are escaped for safe embedding (\u003c \u003e \u0026 in replies), invalid UTF-8
// becomes \ufffd, and doubles take their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class JsonWriter {
 public:
  // escapeHTML: write "<", ">" and "&" as \u003c, \u003e, \u0026 (replies do, log records don't).
  explicit JsonWriter(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value already in JSON form, written as it stands.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Helpers usable on their own.
  static void AppendString(std::string& out, std::string_view v, bool escapeHTML);
  static void AppendDouble(std::string& out, double v);

 private:
  void sep();
  std::string out_;
  bool escapeHTML_;
  bool needComma_ = false;
};

}  // namespace base

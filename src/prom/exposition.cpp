// Text and protocol-buffer exposition, Accept negotiation and gzip. The protocol-buffer side is
// a small hand-written encoder: the few messages of the exposition format need nothing more.
#include "prom/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace prom {

namespace {

// Splits on sep outside double-quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A backslash inside quotes takes the next byte with it, so an escaped quote does not end the
    // string: splitting a="x\",y",b at the comma gives a="x\",y" and b. A backslash as the last
    // byte only moves i past the end.
    if (quoted && c == '\\') {
      i++;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is pushed even when it is empty, so the result holds at least one piece. Callers read
  // pieces[0] without a check because of this.
  out.push_back(s.substr(start));
  return out;
}

// Text that is not enclosed in two double quotes comes back unchanged, so callers can pass token
// values and quoted values alike.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); i++) {
    // The bound keeps a backslash directly before the closing quote as a literal, so the loop
    // never takes the closing quote as escaped text.
    if (v[i] == '\\' && i + 2 < v.size()) i++;
    out += v[i];
  }
  return out;
}

// A weight "q=..." as a number in [0, 1]; malformed weights count as 0 (not acceptable).
double weight(std::string_view v) {
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  std::string s(v);
  char* end = nullptr;
  double q = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "0.5x", and the negated comparison catches NaN as
  // well as negative numbers. A weight above 1, such as "1.5", is cut to 1 below.
  if (s.empty() || end != s.c_str() + s.size() || !(q >= 0)) return 0;
  return std::min(q, 1.0);
}

// One element of an Accept header. q and specificity are the sort keys; params holds the rest for
// matching against the offered formats.
struct MediaRange {
  std::string type;                                         // "text/plain", "*/*"
  std::vector<std::pair<std::string, std::string>> params;  // lower-case names, unquoted values
  double q = 1;
  int specificity = 0;  // */* 0, type/* 1, type/subtype 2

  // The view points into params and lives no longer than this range. An absent parameter and an
  // empty value both give an empty view, so hasParam is needed to tell them apart.
  std::string_view param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return {};
  }
  bool hasParam(std::string_view name) const {
    for (const auto& p : params)
      if (p.first == name) return true;
    return false;
  }
};

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view part : splitOutsideQuotes(header, ',')) {
    auto pieces = splitOutsideQuotes(part, ';');
    std::string_view type = base::TrimBlanks(pieces[0]);
    // Empty list elements, as in "a/b,,c/d" or an empty header, add no range.
    if (type.empty()) continue;
    MediaRange m;
    m.type.assign(type);
    std::transform(m.type.begin(), m.type.end(), m.type.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    m.specificity = m.type == "*/*" ? 0 : m.type.ends_with("/*") ? 1 : 2;
    for (size_t i = 1; i < pieces.size(); i++) {
      std::string_view p = base::TrimBlanks(pieces[i]);
      size_t eq = p.find('=');
      // A parameter without '=' is dropped, and the range itself stays.
      if (eq == std::string_view::npos) continue;
      std::string name(base::TrimBlanks(p.substr(0, eq)));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = unquote(base::TrimBlanks(p.substr(eq + 1)));
      // The weight goes to its own field and never into params, so format matching sees only real
      // media parameters.
      if (name == "q") {
        m.q = weight(value);
      } else {
        m.params.emplace_back(std::move(name), std::move(value));
      }
    }
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.specificity > b.specificity;
  });
  return out;
}

// ---- UTF-8: the text format and Prometheus need valid UTF-8 in help texts and label values. ----

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so those
  // leads fall through to 0, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Only the second byte has a narrowed range. After E0 and F0 it shuts out overlong forms,
    // after ED the surrogates, and after F4 code points above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid. This test must come before the reads of b(i +
  // 1) and later bytes.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Appends s with invalid UTF-8 bytes replaced by U+FFFD; in text mode also escapes backslash,
// line feed and (for label values) the double quote.
enum class Escape { None, Help, LabelValue };
void appendText(std::string& out, std::string_view s, Escape esc) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // The escaped characters are ASCII and cannot occur inside a multi-byte sequence, so testing
    // single bytes here does not split one.
    if (esc != Escape::None && (c == '\\' || c == '\n' || (c == '"' && esc == Escape::LabelValue))) {
      out += '\\';
      out += c == '\n' ? 'n' : c;
      i++;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the very next one. The cut-off pair E2 82
      // at the end of s gives two replacement characters.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendText(out, s, Escape::None);
  return out;
}

// ---- Text format 0.0.4. ----

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: return "untyped";
  }
  return "untyped";
}

// Writes one sample line. writeValue must append to the same out, since it runs between the space
// and the line feed. A null extraName means no extra label. extraValue is written without
// escaping, so it must hold nothing that needs it; the callers pass only bucket bounds.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const char* extraName, std::string_view extraValue,
                  auto&& writeValue) {
  out += name;
  out += suffix;
  // Without labels the braces are left out altogether.
  if (!labels.empty() || extraName) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendText(out, l.value, Escape::LabelValue);
      out += '"';
    }
    if (extraName) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  writeValue();
  out += '\n';
}

// ---- Protocol buffers. ----

enum WireType { kVarint = 0, kFixed64 = 1, kBytes = 2 };

// Seven bits a byte, lowest first, with the high bit set on all but the last. 300 becomes AC 02; 0
// still writes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out += char(uint8_t(v));
}

// The field number sits above the three bits of the wire type: field 3 as bytes is 3 << 3 | 2 =
// 26, one byte 1A.
void putTag(std::string& out, int field, WireType w) {
  putVarint(out, uint64_t(field) << 3 | w);
}

void putDouble(std::string& out, int field, double v) {
  putTag(out, field, kFixed64);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Shifting writes the low byte first whatever the byte order of the machine, as the wire format
  // requires.
  for (int i = 0; i < 8; i++) out += char(uint8_t(bits >> (8 * i)));
}

void putUint(std::string& out, int field, uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// The length precedes the content, so a nested message must be complete before it is added. That
// is why the encoders build each one in a string of its own.
void putBytes(std::string& out, int field, std::string_view v) {
  putTag(out, field, kBytes);
  putVarint(out, v.size());
  out += v;
}

// These are the wire numbers of the format's own enum, not the order of MetricType. A plain cast
// would send a histogram as 2, which means a summary there.
int protoType(MetricType t) {
  switch (t) {
    case MetricType::Counter: return 0;
    case MetricType::Gauge: return 1;
    case MetricType::Untyped: return 3;
    case MetricType::Histogram: return 4;
  }
  return 3;
}

// Only the classic fields: a histogram that carried any native-histogram field (schema, zero
// threshold, spans) would be read by Prometheus as a native histogram, losing its _bucket series.
std::string encodeMetric(const Metric& m, MetricType type) {
  std::string out, sub;
  for (const auto& l : m.labels) {
    sub.clear();
    putBytes(sub, 1, validUtf8(l.name));
    putBytes(sub, 2, validUtf8(l.value));
    putBytes(out, 1, sub);
  }
  sub.clear();
  // Each type has its own submessage and field number in Metric. The type comes from the family,
  // and must agree with the type number written there.
  switch (type) {
    case MetricType::Counter:
      putDouble(sub, 1, m.value);
      putBytes(out, 3, sub);
      break;
    case MetricType::Gauge:
      putDouble(sub, 1, m.value);
      putBytes(out, 2, sub);
      break;
    case MetricType::Untyped:
      putDouble(sub, 1, m.value);
      putBytes(out, 5, sub);
      break;
    case MetricType::Histogram: {
      // There is no bucket for +Inf; the sample count written here carries that number.
      putUint(sub, 1, m.sampleCount);
      putDouble(sub, 2, m.sampleSum);
      std::string bucket;
      for (const auto& b : m.buckets) {
        // bucket and sub are reused to save allocations, so each must be cleared before its next
        // message or the old bytes would be sent again.
        bucket.clear();
        putUint(bucket, 1, b.cumulativeCount);
        putDouble(bucket, 2, b.upperBound);
        putBytes(sub, 3, bucket);
      }
      putBytes(out, 7, sub);
      break;
    }
  }
  return out;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  // NaN and the infinities have no JSON number form, so they are spelled out here and only finite
  // values reach the JSON writer.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    base::JsonWriter::AppendDouble(out, v);
  }
}

// Walks the ranges in order of preference and returns at the first one that can be served. For
// "application/openmetrics-text, text/plain;version=0.0.4;q=0.5" the first range matches nothing
// and the second gives text.
Format NegotiateFormat(std::string_view accept) {
  for (const MediaRange& m : parseAccept(accept)) {
    if (m.q <= 0) continue;
    if (m.type == "application/vnd.google.protobuf") {
      if (m.param("proto") == "io.prometheus.client.MetricFamily" && m.param("encoding") == "delimited")
        return Format::ProtoDelimited;
      continue;  // protocol-buffer text forms are not offered
    }
    if (m.type == "text/plain") {
      // A text/plain range without a version takes the one offered. Another version is passed
      // over, and a later range may still match.
      if (!m.hasParam("version") || m.param("version") == "0.0.4") return Format::Text;
      continue;
    }
    if (m.type == "*/*" || m.type == "text/*") return Format::Text;
  }
  // An empty header, or one that matches nothing offered, gets text instead of a refusal.
  return Format::Text;
}

std::string_view ContentType(Format f) {
  return f == Format::ProtoDelimited ? kProtoContentType : kTextContentType;
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  // A rough guess that only spares some regrowth; longer output still fits.
  out.reserve(families.size() * 160);
  for (const MetricFamily& f : families) {
    // A family without series is dropped whole, so no HELP or TYPE line stands alone.
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendText(out, f.help, Escape::Help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::Histogram) {
        appendSeries(out, f.name, "", m.labels, nullptr, {}, [&] { AppendFloat(out, m.value); });
        continue;
      }
      std::string le;
      // With bounds 0.5 and 2.5, cumulative counts 2 and 5 and a sampleCount of 6, the _bucket
      // lines read 2, 5 and, for +Inf, 6; then come _sum and _count, the latter 6 again.
      for (const Bucket& b : m.buckets) {
        le.clear();
        AppendFloat(le, b.upperBound);
        appendSeries(out, f.name, "_bucket", m.labels, "le", le,
                     [&] { out += std::to_string(b.cumulativeCount); });
      }
      // The snapshot never lists the +Inf bucket, so its line is made from sampleCount and equals
      // _count.
      appendSeries(out, f.name, "_bucket", m.labels, "le", "+Inf",
                   [&] { out += std::to_string(m.sampleCount); });
      appendSeries(out, f.name, "_sum", m.labels, nullptr, {}, [&] { AppendFloat(out, m.sampleSum); });
      appendSeries(out, f.name, "_count", m.labels, nullptr, {},
                   [&] { out += std::to_string(m.sampleCount); });
    }
  }
  return out;
}

std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families) {
  std::string out, msg;
  for (const MetricFamily& f : families) {
    if (f.metrics.empty()) continue;
    msg.clear();
    putBytes(msg, 1, f.name);
    putBytes(msg, 2, validUtf8(f.help));
    putUint(msg, 3, uint64_t(protoType(f.type)));
    for (const Metric& m : f.metrics) putBytes(msg, 4, encodeMetric(m, f.type));
    // Messages follow each other with nothing between them, so each needs its length in front. msg
    // must be complete by now.
    putVarint(out, msg.size());
    out += msg;
  }
  return out;
}

std::string Encode(const std::vector<MetricFamily>& families, Format f) {
  return f == Format::ProtoDelimited ? EncodeProtoDelimited(families) : EncodeText(families);
}

// A weight given to gzip by name overrides "*": "gzip;q=0, *" gives false, while "br, *;q=0.5"
// gives true. With neither present, as for an empty header, the answer is false.
bool AcceptsGzip(std::string_view acceptEncoding) {
  std::optional<double> gzip, any;
  for (std::string_view part : splitOutsideQuotes(acceptEncoding, ',')) {
    auto pieces = splitOutsideQuotes(part, ';');
    std::string_view coding = base::TrimBlanks(pieces[0]);
    double q = 1;
    for (size_t i = 1; i < pieces.size(); i++) {
      std::string_view p = base::TrimBlanks(pieces[i]);
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=')
        q = weight(base::TrimBlanks(p.substr(2)));
    }
    if (base::EqualsIgnoreCase(coding, "gzip") || base::EqualsIgnoreCase(coding, "x-gzip")) {
      // gzip and x-gzip are the same coding, so the higher weight of the two counts.
      gzip = std::max(gzip.value_or(0), q);
    } else if (coding == "*") {
      any = q;
    }
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

base::Result<std::string> Gzip(std::string_view data) {
  // zlib counts its buffers in uInt. Half that range leaves room for the output bound, which is
  // larger than the input, in avail_out.
  if (data.size() > UINT_MAX / 2) return base::Fail("gzip: body too large");
  z_stream zs{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("gzip: cannot start compression");
  // With room for the worst case, a single deflate call can finish the stream. The bound depends
  // on the settings made by deflateInit2, so it is asked for afterwards.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // Any result but Z_STREAM_END means the member lacks its end, so the partial output is not
  // returned.
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression did not finish");
  // The buffer was sized for the worst case and is cut to the bytes really written.
  out.resize(n);
  return out;
}

}  // namespace prom

// Helpers for the metrics tests: run the real promtool and protoc on exposition output, read
// the text format and protoc's decoding back into series, and record a handler's reply.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "support/recording_writer.h"

namespace promtest {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line; arguments must already be quoted.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The directory of the exposition .proto kept with the tests.
inline std::string ProtoDir() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data").string();
}

// A series key: name{label="value",...} with labels sorted and values unescaped.
inline std::string SeriesKey(const std::string& name, std::map<std::string, std::string> labels) {
  std::string k = name;
  if (labels.empty()) return k;
  k += '{';
  bool first = true;
  for (const auto& [n, v] : labels) {
    if (!first) k += ',';
    first = false;
    k += n + "=\"" + v + "\"";
  }
  return k + "}";
}

struct Family {
  std::string help;
  std::string type;
};

struct Exposition {
  std::map<std::string, Family> families;  // by family name
  std::map<std::string, double> series;    // by SeriesKey
  std::vector<std::string> order;          // family names in order of appearance
  std::string error;                       // first parse problem, empty when none
};

inline double ParseValue(const std::string& s) {
  if (s == "+Inf" || s == "inf") return HUGE_VAL;
  if (s == "-Inf" || s == "-inf") return -HUGE_VAL;
  if (s == "NaN" || s == "nan") return NAN;
  return std::strtod(s.c_str(), nullptr);
}

// Reads the text format 0.0.4 (without time stamps), unescaping help texts and label values.
inline Exposition ParseText(std::string_view text) {
  Exposition e;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      bool help = line[2] == 'H';
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
      if (!e.families.contains(name)) e.order.push_back(name);
      if (help) {
        std::string un;
        for (size_t i = 0; i < value.size(); i++) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            i++;
            un += value[i] == 'n' ? '\n' : value[i];
          } else {
            un += value[i];
          }
        }
        e.families[name].help = un;
      } else {
        e.families[name].type = value;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') i++;
    std::string name = line.substr(0, i);
    std::map<std::string, std::string> labels;
    bool bad = false;
    if (i < line.size() && line[i] == '{') {
      i++;
      // Every step moves i forward or ends the block, so a garbled line ends as an error.
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          bad = true;
          break;
        }
        std::string ln = line.substr(i, eq - i);
        i = eq + 2;  // past ="
        std::string v;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            i++;
            v += line[i] == 'n' ? '\n' : line[i];
          } else {
            v += line[i];
          }
          i++;
        }
        if (i >= line.size()) {
          bad = true;  // no closing quote
          break;
        }
        i++;  // closing quote
        if (i < line.size() && line[i] == ',') i++;
        labels[ln] = v;
      }
      if (i >= line.size()) bad = true;  // no closing brace
      i++;                               // '}'
    }
    if (bad || i >= line.size() || line[i] != ' ') {
      if (e.error.empty()) e.error = "bad line: " + line;
      continue;
    }
    std::string key = SeriesKey(name, labels);
    if (e.series.contains(key) && e.error.empty()) e.error = "duplicate series: " + key;
    e.series[key] = ParseValue(line.substr(i + 1));
  }
  return e;
}

// ---- protoc --decode output, a tree of "name: value" and "name { ... }". ----

struct ProtoNode {
  std::vector<std::pair<std::string, std::string>> scalars;  // in order, strings still quoted
  std::vector<std::pair<std::string, ProtoNode>> children;

  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : scalars)
      if (k == name) out.push_back(v);
    return out;
  }
  std::string Get(const std::string& name) const {
    auto all = All(name);
    return all.empty() ? "" : all[0];
  }
  std::vector<const ProtoNode*> Children(const std::string& name) const {
    std::vector<const ProtoNode*> out;
    for (const auto& [k, v] : children)
      if (k == name) out.push_back(&v);
    return out;
  }
};

// protoc prints strings in C escapes inside double quotes.
inline std::string ProtoString(const std::string& quoted) {
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); i++) {
    char c = quoted[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    c = quoted[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c >= '0' && c <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; k++)
        v = v * 8 + (quoted[i++] - '0');
      i--;
      out += char(v);
    } else {
      out += c;
    }
  }
  return out;
}

inline ProtoNode ParseProtoText(std::istream& in) {
  ProtoNode node;
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos) continue;
    line = line.substr(a);
    if (line == "}") return node;
    if (line.ends_with(" {")) {
      std::string name = line.substr(0, line.size() - 2);
      node.children.emplace_back(name, ParseProtoText(in));
      continue;
    }
    size_t colon = line.find(": ");
    node.scalars.emplace_back(line.substr(0, colon),
                              colon == std::string::npos ? "" : line.substr(colon + 2));
  }
  return node;
}

// Splits a delimited stream into its messages; false when the framing is broken.
inline bool SplitDelimited(std::string_view data, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < data.size()) {
    uint64_t len = 0;
    int shift = 0;
    while (true) {
      if (i >= data.size() || shift > 63) return false;
      uint8_t b = uint8_t(data[i++]);
      len |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (len > data.size() - i) return false;
    out.emplace_back(data.substr(i, len));
    i += len;
  }
  return true;
}

// A reply recorded in memory (tests/support).
using RecordingWriter = testsupport::RecordingWriter;

}  // namespace promtest

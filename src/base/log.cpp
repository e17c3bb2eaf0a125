// JSON-lines logger.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace base {

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

Logger::Logger(Level min, int fd) : min_(min), fd_(fd), clock_(&Clock::System()) {}

Logger::Logger(Level min, Sink sink, const Clock* clock)
    : min_(min), sink_(std::move(sink)), clock_(clock ? clock : &Clock::System()) {}

std::string Logger::Format(SystemTime t, Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(128);
  out += "{\"time\":";
  JsonWriter::AppendString(out, FormatRFC3339NanoLocal(t), false);
  out += ",\"level\":\"";
  out += levelName(l);
  out += "\",\"msg\":";
  JsonWriter::AppendString(out, msg, false);
  for (const Attr& a : attrs) {
    out += ',';
    JsonWriter::AppendString(out, a.key, false);
    out += ':';
    switch (a.kind) {
      case Attr::Kind::String: JsonWriter::AppendString(out, a.s, false); break;
      case Attr::Kind::Int: out += std::to_string(a.i); break;
      case Attr::Kind::Bool: out += a.b ? "true" : "false"; break;
      case Attr::Kind::Double: JsonWriter::AppendDouble(out, a.d); break;
    }
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  std::string line = Format(clock_->Now(), l, msg, attrs);
  std::lock_guard lk(mu_);
  if (sink_)
    sink_(line);
  else
    writeAll(fd_, line);
}

void WriteStderrLine(std::string_view message) {
  std::string line = FormatFatalStamp(Clock::System().Now());
  line += ' ';
  line += message;
  line += '\n';
  writeAll(2, line);
}

}  // namespace base

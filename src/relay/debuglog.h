// Debug capture: when a directory is set, a copy of every body received or sent and a short
// result of every send, as small files named by a local millisecond stamp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"

namespace relay {

class DebugLogger {
 public:
  // Creates dir (and parents, 0755) when it is non-empty; a failure is logged, never returned.
  DebugLogger(std::string dir, base::Logger* logger, const base::Clock* clock = nullptr);

  // Writes "webhook_<stamp>-inbound.xml" holding body; returns the stamp even when capture is off.
  std::string WriteInbound(std::string_view body) const;
  // Writes "webhook_<stamp>-forward-success.txt" or "...-failure.txt".
  void WriteForwardResult(std::string_view stamp, bool success, int statusCode,
                          std::string_view errorText) const;
  // The stamp of a moment: local "YYYYMMDD-HHMMSS.mmm", milliseconds truncated.
  static std::string Stamp(base::SystemTime t);

  const std::string& Dir() const { return dir_; }

 private:
  void writeFile(std::string_view name, std::string_view data) const;

  std::string dir_;
  base::Logger* logger_;
  const base::Clock* clock_;
};

std::unique_ptr<DebugLogger> NewDebugLogger(std::string dir, base::Logger* logger);

}  // namespace relay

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
  // Writes what is still queued, then stops the capture writer.
  ~DebugLogger();
  DebugLogger(const DebugLogger&) = delete;
  DebugLogger& operator=(const DebugLogger&) = delete;

  // Writes "webhook_<stamp>-inbound.xml" holding body; returns the stamp even when capture is off.
  std::string WriteInbound(std::string_view body) const;
  // WriteInbound for callers that must not wait (the I/O threads): the stamp is taken now and
  // the file written by the capture writer, one thread for all queued captures, in call order.
  // While more than kMaxQueuedBytes wait, further captures are dropped, each logged as a failed
  // write with the error "capture queue full". Does nothing when capture is off.
  void QueueInbound(std::string_view body) const;
  // Waits until every capture queued before the call has been written or dropped.
  void Flush() const;
  static constexpr size_t kMaxQueuedBytes = 32 << 20;

  // Writes "webhook_<stamp>-forward-success.txt" or "...-failure.txt".
  void WriteForwardResult(std::string_view stamp, bool success, int statusCode,
                          std::string_view errorText) const;
  // The stamp of a moment: local "YYYYMMDD-HHMMSS.mmm", milliseconds truncated.
  static std::string Stamp(base::SystemTime t);

  const std::string& Dir() const { return dir_; }

 private:
  void writeFile(std::string_view name, std::string_view data) const;

  struct Writer;

  std::string dir_;
  base::Logger* logger_;
  const base::Clock* clock_;
  std::unique_ptr<Writer> writer_;  // last: its thread ends before the fields it uses go
};

std::unique_ptr<DebugLogger> NewDebugLogger(std::string dir, base::Logger* logger);

}  // namespace relay

// A logger whose records a test reads back: the lines it wrote, counted by message or in full.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testsupport {

struct LogRecords {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{base::Level::Info, [this](std::string_view l) {
                        std::lock_guard lk(mu);
                        lines.emplace_back(l);
                      }};
  // The records with this "msg", once everything logged so far is written.
  size_t count(const std::string& msg) {
    logger.Flush(std::chrono::seconds(5));
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
  // Every record, a line each.
  std::string all() {
    logger.Flush(std::chrono::seconds(5));
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

}  // namespace testsupport

// A ResponseWriter that records the reply in memory, for tests that call handlers directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace testsupport {

// Keeps the contract's rules: the first status wins, and a Write without one sets 200.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status) return;
    status = s;
    if (onReply) onReply();
  }
  void Write(std::string_view data) override {
    if (!status) WriteHeader(200);
    body += data;
  }

  net::Headers headers;
  int status = 0;
  std::string body;
  // Runs when the status is set: the reply has begun.
  std::function<void()> onReply;
};

}  // namespace testsupport

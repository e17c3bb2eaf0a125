// Checks applied to every inbound webhook: the request line and headers before the body is
// read, and the HMAC-SHA-256 signature of the body once it has been read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace relay {

// Method POST, a non-empty Content-Type and a declared length within maxBodySize; the error
// text names the first rule broken. A length that is not declared (chunked) passes.
base::Status ValidateRequest(const net::Request& r, int64_t maxBodySize);

// True when signature is the lower-case hex HMAC-SHA-256 of body under secret. The digest
// comparison takes the same time wherever the texts differ. Empty signature or secret: false.
bool ValidateHMAC(std::string_view body, std::string_view signature, std::string_view secret);

}  // namespace relay

// Request checks of the webhook intake: stateless, no logging; the handler decides what a
// failure means for the client.
#include "relay/validation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

namespace relay {

base::Status ValidateRequest(const net::Request& r, int64_t maxBodySize) {
  if (r.method != "POST") return base::Fail("method not allowed: " + r.method);
  if (r.headers.Get("Content-Type").empty()) return base::Fail("missing Content-Type header");
  if (r.contentLength > maxBodySize)
    return base::Fail("body too large: " + std::to_string(r.contentLength) + " > " +
                      std::to_string(maxBodySize));
  return base::Ok();
}

bool ValidateHMAC(std::string_view body, std::string_view signature, std::string_view secret) {
  if (signature.empty() || secret.empty()) return false;

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), secret.data(), int(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(),
           &macLen) == nullptr ||
      macLen != 32)
    return false;

  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 64> expected{};
  for (unsigned i = 0; i < 32; ++i) {
    expected[2 * i] = kHex[mac[i] >> 4];
    expected[2 * i + 1] = kHex[mac[i] & 0x0f];
  }
  if (signature.size() != expected.size()) return false;

  // CRYPTO_memcmp ORs the XOR of every byte pair and never stops early, so the time does not
  // reveal where the first difference is.
  return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

}  // namespace relay

// Reference encodings computed independently of the code under test: HMAC-SHA-256 as lower-case
// hex, and standard Base64.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace testsupport {

// Both helpers pass the whole input to OpenSSL in one call and return a new string, with no state
// kept between calls.
inline std::string HexHMAC(std::string_view body, std::string_view secret) {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += "0123456789abcdef"[mac[i] >> 4];
    out += "0123456789abcdef"[mac[i] & 15];
  }
  return out;
}

inline std::string Base64(std::string_view s) {
  // EVP_EncodeBlock writes a NUL after the text but leaves it out of its count, hence the extra
  // byte: 4 input bytes need 4 * 2 + 1 = 9, cut back to 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace testsupport

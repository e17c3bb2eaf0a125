// Self-signed TLS certificates made by the openssl command for tests that need a real
// handshake.
#pragma once

#include <string>

namespace testsupport {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

enum class KeyType { P256, Rsa2048 };

// Writes a self-signed certificate for localhost, 127.0.0.1 and ::1 (valid one day) and its key
// (P-256 unless told) into dir as <name>.pem and <name>-key.pem. Fails the calling test when
// openssl fails.
CertFiles MakeSelfSignedCert(const std::string& dir, const std::string& name = "server",
                             KeyType type = KeyType::P256);

}  // namespace testsupport

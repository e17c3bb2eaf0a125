// Self-signed certificates through the openssl command.
#include "support/tls_cert.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

CertFiles MakeSelfSignedCert(const std::string& dir, const std::string& name, KeyType type) {
  CertFiles f{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem"};
  std::string key =
      type == KeyType::Rsa2048 ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  std::string cmd = "openssl req -x509 " + key +
                    " -nodes -days 1"
                    " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
                    " -keyout '" +
                    f.key + "' -out '" + f.cert + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "openssl failed: " << cmd;
  return f;
}

}  // namespace testsupport

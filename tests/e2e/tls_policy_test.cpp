// The webhook listener's TLS policy, tried with the real openssl s_client against the real
// binary, both under an OpenSSL configuration that allows TLS 1.0 and every suite: the relay
// holds on its own to TLS 1.2 and up, ECDHE with AEAD suites in its own order, and h2 by ALPN.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

#include "harness.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

// What a host might configure: TLS 1.0 up, every suite, no key too small.
constexpr const char* kLooseConfig = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
)";

struct Handshake {
  std::string output;
  std::string protocol;  // "TLSv1.2", empty when the handshake failed
  std::string cipher;
  std::string alpn;  // empty when none was chosen
};

class TlsPolicy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    // RSA, the key that lets a server offer static-RSA suites at all.
    cert = new testsupport::CertFiles(
        testsupport::MakeSelfSignedCert(dir->path(), "server", testsupport::KeyType::Rsa2048));
    config = new std::string(dir->file("loose.cnf"));
    std::ofstream(*config) << kLooseConfig;
    env = new e2e::RelayEnv(dir->file("queue.db"));
    env->vars["TLS_ENABLED"] = "true";
    env->vars["TLS_CERT"] = cert->cert;
    env->vars["TLS_KEY"] = cert->key;
    env->vars["DRAIN_INTERVAL"] = "1h";
    env->vars["OPENSSL_CONF"] = *config;
    relay = new e2e::Relay(env->vars);
    std::string health = "https://127.0.0.1:" + std::to_string(env->webhookPort) + "/health";
    ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health, {.caFile = cert->cert}).status == 200; }))
        << relay->Stderr();
  }
  static void TearDownTestSuite() {
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0) << relay->Stderr();
    delete relay;
    delete env;
    delete config;
    delete cert;
    delete dir;
  }

  // Runs s_client with these arguments under the loose configuration and reads what it reports.
  static Handshake sClient(const std::string& args) {
    std::string cmd = "OPENSSL_CONF='" + *config +
                      "' openssl s_client -connect 127.0.0.1:" + std::to_string(env->webhookPort) +
                      " -servername localhost " + args + " </dev/null 2>&1";
    Handshake h;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      ADD_FAILURE() << "cannot run " << cmd;
      return h;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) h.output.append(buf.data(), n);
    ::pclose(p);
    std::smatch m;
    if (std::regex_search(h.output, m, std::regex("New, (TLSv[0-9.]+), Cipher is (\\S+)"))) {
      h.protocol = m[1];
      h.cipher = m[2];
    }
    if (std::regex_search(h.output, m, std::regex("ALPN protocol: (\\S+)"))) h.alpn = m[1];
    return h;
  }

  static testsupport::TempDir* dir;
  static testsupport::CertFiles* cert;
  static std::string* config;
  static e2e::RelayEnv* env;
  static e2e::Relay* relay;
};
testsupport::TempDir* TlsPolicy::dir;
testsupport::CertFiles* TlsPolicy::cert;
std::string* TlsPolicy::config;
e2e::RelayEnv* TlsPolicy::env;
e2e::Relay* TlsPolicy::relay;

// The client sends these hellos for certain (its own configuration allows them), so a refusal
// is the server's: a protocol_version alert for an old version, handshake_failure for suites.
TEST_F(TlsPolicy, OldVersionsAndWeakSuitesAreRefused) {
  const struct {
    const char* name;
    const char* args;
    const char* alert;
  } cases[] = {
      {"TLS 1.1", "-tls1_1", "alert protocol version"},
      {"TLS 1.0", "-tls1", "alert protocol version"},
      {"static RSA with CBC", "-tls1_2 -cipher AES128-SHA", "alert handshake failure"},
      {"static RSA with GCM", "-tls1_2 -cipher AES256-GCM-SHA384", "alert handshake failure"},
      {"ECDHE with CBC", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "alert handshake failure"},
      {"ECDHE with CBC and SHA-256", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", "alert handshake failure"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Handshake h = sClient(tc.args);
    EXPECT_EQ(h.protocol, "") << h.output;
    EXPECT_NE(h.output.find(tc.alert), std::string::npos) << h.output;
    EXPECT_EQ(h.output.find("internal error"), std::string::npos) << h.output;
  }
}

TEST_F(TlsPolicy, ModernSuitesInTheServersOrder) {
  const struct {
    const char* name;
    const char* args;
    const char* protocol;
    const char* cipher;  // any TLS 1.3 suite when empty
    const char* alpn;
  } cases[] = {
      {"ECDHE-RSA with AES-128-GCM", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256", ""},
      {"ECDHE-RSA with ChaCha20", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2",
       "ECDHE-RSA-CHACHA20-POLY1305", ""},
      // The client lists a refused suite first and prefers AES-256: the server's order wins.
      {"server order", "-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", ""},
      {"h2 over TLS 1.2", "-tls1_2 -alpn h2,http/1.1", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "h2"},
      {"http/1.1 when asked", "-tls1_2 -alpn http/1.1", "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "http/1.1"},
      {"TLS 1.3", "-tls1_3 -alpn h2,http/1.1", "TLSv1.3", "", "h2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Handshake h = sClient(tc.args);
    EXPECT_EQ(h.protocol, tc.protocol) << h.output;
    if (*tc.cipher) {
      EXPECT_EQ(h.cipher, tc.cipher) << h.output;
    } else {
      EXPECT_EQ(h.cipher.rfind("TLS_", 0), 0u) << h.output;
    }
    EXPECT_EQ(h.alpn, tc.alpn) << h.output;
  }
}

}  // namespace

// Request checks and the HMAC signature check of the webhook intake.
#include "relay/validation.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <string>

#include "support/encoding.h"

namespace {

// Runs the request rules and the HMAC check over tables of named cases and compares each outcome,
// down to the exact error text where one is expected. makeRequest supplies most request rows;
// requests with a repeated, differently spelled or absent header are put together by hand before
// the table. The signature rows are variants of one good digest, so it is computed and its length
// checked before they are built.
net::Request makeRequest(std::string method, std::string contentType, int64_t contentLength,
                         bool withContentType = true) {
  net::Request r;
  r.method = std::move(method);
  // An empty contentType with the flag set still adds the header, with an empty value; clearing
  // the flag leaves the header out. The table needs both forms, and expects the same error for
  // them.
  if (withContentType) r.headers.Add("Content-Type", contentType);
  r.contentLength = contentLength;
  return r;
}

TEST(ValidateRequest, Rules) {
  struct Case {
    const char* name;
    net::Request req;
    std::string want;  // empty: passes
  };
  const int64_t max = 1048576;
  net::Request bare;
  bare.method = "GET";
  net::Request upperHeaderName = makeRequest("POST", "", 10, false);
  upperHeaderName.headers.Add("CONTENT-TYPE", "text/xml");
  // makeRequest has already added an empty Content-Type, so text/xml comes second. The row expects
  // "missing", which holds the check to the first value instead of the first non-empty one.
  net::Request twoContentTypes = makeRequest("POST", "", 10);
  twoContentTypes.headers.Add("Content-Type", "text/xml");

  Case cases[] = {
      {"post ok", makeRequest("POST", "text/xml", 100), ""},
      {"put", makeRequest("PUT", "text/xml", 5), "method not allowed: PUT"},
      {"get without headers: method rule first", bare, "method not allowed: GET"},
      {"lower-case post", makeRequest("post", "text/xml", 5), "method not allowed: post"},
      {"no content type", makeRequest("POST", "", 5, false), "missing Content-Type header"},
      {"empty content type", makeRequest("POST", "", 5), "missing Content-Type header"},
      {"first content type empty", twoContentTypes, "missing Content-Type header"},
      {"header name in any case", upperHeaderName, ""},
      {"any content type", makeRequest("POST", "application/octet-stream", 5), ""},
      {"exactly the limit", makeRequest("POST", "text/xml", max), ""},
      {"one over the limit", makeRequest("POST", "text/xml", max + 1), "body too large: 1048577 > 1048576"},
      {"far over the limit", makeRequest("POST", "text/xml", 2000000), "body too large: 2000000 > 1048576"},
      {"chunked passes", makeRequest("POST", "text/xml", -1), ""},
      {"no body", makeRequest("POST", "text/xml", 0), ""},
  };
  for (const auto& c : cases) {
    auto st = relay::ValidateRequest(c.req, max);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ValidateHMAC, Signatures) {
  const std::string secret = "s3cr3t";
  const std::string body = "<Envelope>\r\n<Body>x</Body></Envelope>";
  const std::string good = testsupport::HexHMAC(body, secret);
  // SHA-256 gives 32 bytes, hence 64 hex digits. The positions 0, 40 and 63 and the cut to 63
  // characters below rely on this length.
  ASSERT_EQ(good.size(), 64u);
  // RFC 4231 test case 2 pins the algorithm independently of the helper above.
  EXPECT_TRUE(relay::ValidateHMAC("what do ya want for nothing?",
                                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
                                  "Jefe"));

  std::string upper = good;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // A digest that differs in one hex digit only, at each place a comparison that stops short
  // or starts late would miss it.
  auto changedAt = [&](size_t i) {
    std::string s = good;
    // Picks a different digit whatever stood there, and still a valid lower-case hex one, so the
    // row can fail on the comparison alone and not on the format.
    s[i] = s[i] == 'a' ? 'b' : 'a';
    return s;
  };

  struct Case {
    const char* name;
    std::string body, sig, secret;
    bool want;
  };
  // The binary rows give the length 3 explicitly: built from the bare literal, the string would
  // end at its leading zero byte and the row would test an empty body.
  Case cases[] = {
      {"correct lower-case digest", body, good, secret, true},
      {"upper-case digest", body, upper, secret, false},
      {"scheme prefix", body, "sha256=" + good, secret, false},
      {"first digit changed", body, changedAt(0), secret, false},
      {"a middle digit changed", body, changedAt(40), secret, false},
      {"last digit changed", body, changedAt(63), secret, false},
      {"cut to 63 characters", body, good.substr(0, 63), secret, false},
      {"trailing blank", body, good + " ", secret, false},
      {"body with a newline added", body + "\n", good, secret, false},
      {"wrong secret", body, good, "other", false},
      {"empty signature, empty body", "", "", secret, false},
      {"empty secret", body, testsupport::HexHMAC(body, ""), "", false},
      {"empty body signed", "", testsupport::HexHMAC("", secret), secret, true},
      {"binary body", std::string("\0\xff\x80", 3),
       testsupport::HexHMAC(std::string("\0\xff\x80", 3), secret), secret, true},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::ValidateHMAC(c.body, c.sig, c.secret), c.want) << c.name;
}

}  // namespace

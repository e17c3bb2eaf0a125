// Where quilletctl finds the admin API and its token: its options, two environment variables, or
// the relay's own settings file; and the small readers that these sources need.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ctl {

// The settings file of the Debian package, read when the caller may read it.
inline constexpr const char* kDefaultEnvFile = "/etc/quillet/quillet.env";
// Where the relay's admin listener is when nothing says otherwise.
inline constexpr const char* kDefaultAdminURL = "http://127.0.0.1:9091";

// The assignments of a systemd environment file: KEY=VALUE lines, "#" and ";" comment lines,
// values in single or double quotes, a backslash at the end of a line continuing it. The last
// assignment of a key wins.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

// The admin URL of a relay whose listener address (ADMIN_ADDR) is addr: ":9091" and
// "0.0.0.0:9091" mean this machine's 127.0.0.1, "[::]:9091" its [::1]. Fails without a port.
base::Result<std::string> AdminURLFromAddr(std::string_view addr, bool tls);

// The relay's boolean text: 1, t, y, on, yes, true / 0, f, n, no, off, false, in any case and
// with blanks around; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view text);

// True for the text of a loopback address: 127.0.0.0/8, ::1, or 127/8 mapped into IPv6.
bool IsLoopbackIP(std::string_view ip);

// The base URL the commands are sent to: http:// or https://, no trailing slash; a bare
// host:port gets http://. Fails for any other scheme.
base::Result<std::string> NormalizeBaseURL(std::string_view url);

// The URL with the user name and password it may carry replaced by "xxxxx", for messages.
std::string RedactURL(std::string_view url);

// The token held by a token file: its first line without the line end. Fails for an empty
// file or one with more than one line; the error never quotes the file's content.
base::Result<std::string> ReadTokenFile(const std::string& path);

// What the caller gave; empty texts are not given.
struct Sources {
  std::string urlOption;        // --url
  std::string tokenFileOption;  // --token-file
  std::string envFileOption;    // --env-file (must then be readable)
  std::string envURL;           // QUILLET_ADMIN_URL
  std::string envToken;         // QUILLET_ADMIN_TOKEN
  std::string defaultEnvFile = kDefaultEnvFile;
};

struct Resolved {
  std::string url;    // normalised base URL
  std::string token;  // never printed
};

// The URL and the token, each from the first source that has one: option, variable, settings
// file (ADMIN_ADDR with ADMIN_TLS_ENABLED, ADMIN_TOKEN), then the default URL. Fails when no
// token is found or a source cannot be read.
base::Result<Resolved> Resolve(const Sources& sources);

}  // namespace ctl

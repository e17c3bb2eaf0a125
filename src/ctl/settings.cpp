// Finding the admin API and its token for quilletctl: the settings-file reader, the listener
// address turned into a URL, and the order in which the sources are asked.
#include "ctl/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ctl {

namespace {

// Line feed is left out on purpose: ParseEnvFile ends an assignment at it, so skipping it as a
// blank would run on into the next line.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass; tab, CR and LF count as
// control characters here.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string errText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Reads a small file whole; errno's text on failure.
base::Result<std::string> readSmallFile(const std::string& path, size_t limit, int& err) {
  // Stays 0 when the file is merely too large, so a caller can tell that from a failed system
  // call.
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return base::Fail(path + ": " + errText(err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return base::Fail(path + ": " + errText(err));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    // Checked after each chunk, so an endless input stops at most one buffer past the limit;
    // exactly limit bytes are still accepted.
    if (text.size() > limit) {
      ::close(fd);
      return base::Fail(path + ": file too large");
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::map<std::string, std::string> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> vars;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (isBlank(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    // A comment starts only where a key could: in A=b#c the value is b#c.
    if (text[i] == '#' || text[i] == ';') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    size_t keyStart = i;
    while (i < n && text[i] != '=' && text[i] != '\n') ++i;
    // i stays on the line feed, which the blank-skipping loop of the next round consumes.
    if (i >= n || text[i] == '\n') continue;  // a line without "=" assigns nothing
    std::string key(trim(text.substr(keyStart, i - keyStart)));
    ++i;
    while (i < n && isBlank(text[i])) ++i;
    // Quoted and escaped characters are kept as they are; only unquoted blanks at the end of
    // the value are dropped, so `keep` marks how much of the value is safe from trimming.
    std::string value;
    // For A="x " y followed by two blanks, the quoted part sets keep to 2, value grows to "x  y"
    // plus two blanks, and the trim below takes just those two.
    size_t keep = 0;
    while (i < n && text[i] != '\n') {
      char c = text[i];
      // Quotes may open anywhere in a value and the pieces join: a"b c"d gives ab cd. A quoted
      // part may span lines; an unclosed one runs to the end of the text.
      if (c == '"') {
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < n) {
            char next = text[i + 1];
            // Backslash and line feed both vanish: this step moves onto the line feed, the loop's
            // own step past it.
            if (next == '\n') {
              ++i;
              continue;
            }
            // Only these four lose their backslash; before any other character it is kept, so "\d"
            // stays two characters.
            if (next == '"' || next == '\\' || next == '`' || next == '$') {
              value += next;
              ++i;
              continue;
            }
          }
          value += text[i];
        }
        if (i < n) ++i;
        keep = value.size();
      } else if (c == '\'') {
        for (++i; i < n && text[i] != '\''; ++i) value += text[i];
        if (i < n) ++i;
        keep = value.size();
      } else if (c == '\\' && i + 1 < n) {
        // An escaped line feed adds nothing, and stepping over both characters hides it from the
        // loop condition, which joins the lines. keep is not moved, so blanks before the join can
        // still be trimmed.
        if (text[i + 1] != '\n') {
          value += text[i + 1];
          keep = value.size();
        }
        i += 2;
      } else {
        value += c;
        ++i;
      }
    }
    while (value.size() > keep && isBlank(value.back())) value.pop_back();
    // An empty value is stored too, overriding an earlier assignment; Resolve then treats the key
    // as unset.
    if (!key.empty()) vars[key] = value;
  }
  return vars;
}

base::Result<std::string> AdminURLFromAddr(std::string_view addr, bool tls) {
  std::string quoted(1, '\'');
  quoted.append(addr).push_back('\'');
  // The last colon, since an IPv6 host has colons of its own: [::]:9091 splits into [::] and 9091.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("ADMIN_ADDR " + quoted + " has no port");
  std::string host(addr.substr(0, colon));
  std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5) return base::Fail("ADMIN_ADDR " + quoted + " has no valid port");
  for (char c : port)
    if (c < '0' || c > '9') return base::Fail("ADMIN_ADDR " + quoted + " has no valid port");
  // Brackets come off so that the comparisons below see the bare address, and go back on for any
  // host with a colon: [::] becomes ::, then ::1, then [::1].
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A listener on every interface is reached here through loopback.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls ? "https://" : "http://") + host + ":" + std::string(port);
}

std::optional<bool> ParseBool(std::string_view text) {
  std::string v(trim(text));
  for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "f" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// Works on the text alone, with no name lookup: a host name such as localhost gives false.
bool IsLoopbackIP(std::string_view ip) {
  std::string text(ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the first one, as in
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<std::string> NormalizeBaseURL(std::string_view url) {
  std::string u(url);
  size_t sep = u.find("://");
  if (sep == std::string::npos) {
    u = "http://" + u;
    // The index of "://" after the prefix just added; the checks below count from it.
    sep = 4;
  } else {
    std::string scheme = u.substr(0, sep);
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
      return base::Fail("admin URL " + RedactURL(url) + ": only http:// and https:// are supported");
    // Lowercasing keeps the scheme's length, so sep stays valid.
    u = scheme + u.substr(sep);
  }
  while (u.size() > sep + 3 && u.back() == '/') u.pop_back();
  size_t hostEnd = u.find_first_of("/?#", sep + 3);
  if (hostEnd == sep + 3 || u.size() == sep + 3)
    return base::Fail("admin URL " + RedactURL(url) + " has no host");
  if (u.find_first_of("?#") != std::string::npos)
    return base::Fail("admin URL " + RedactURL(url) + ": no query or fragment allowed");
  if (hasControl(u) || u.find(' ') != std::string::npos)
    return base::Fail("admin URL " + RedactURL(url) + " holds blanks or control characters");
  return u;
}

std::string RedactURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(start + at));
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  int err = 0;
  auto text = readSmallFile(path, 64 * 1024, err);
  if (!text) return base::FailWrap("read token file", text.error());
  std::string token = std::move(*text);
  // One line end is removed, LF before CR; a second one stays and fails the control character
  // check below.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) return base::Fail("token file " + path + " is empty");
  if (hasControl(token))
    return base::Fail("token file " + path + " holds more than one line or a control character");
  return token;
}

base::Result<Resolved> Resolve(const Sources& s) {
  const std::string envPath = s.envFileOption.empty() ? s.defaultEnvFile : s.envFileOption;
  std::optional<std::map<std::string, std::string>> file;
  bool fileTried = false;
  int fileErr = 0;
  // The settings file is read only when a value is still missing, and once.
  auto settings = [&]() -> base::Result<const std::map<std::string, std::string>*> {
    if (!fileTried) {
      fileTried = true;
      auto text = readSmallFile(envPath, 1024 * 1024, fileErr);
      if (text) {
        file = ParseEnvFile(*text);
      } else if (!s.envFileOption.empty()) {
        // Only a file named by option must be readable. For the default one the failure is left in
        // fileErr, and the caller gets a null pointer.
        return base::FailWrap("read settings file", text.error());
      }
    }
    // The pointer leads into file, a local of Resolve that is not changed after the first read.
    return file ? &*file : nullptr;
  };
  auto value = [](const std::map<std::string, std::string>* vars, const char* key) -> std::string {
    if (!vars) return "";
    auto it = vars->find(key);
    return it == vars->end() ? "" : it->second;
  };

  Resolved r;
  if (!s.urlOption.empty() || !s.envURL.empty()) {
    auto url = NormalizeBaseURL(!s.urlOption.empty() ? s.urlOption : s.envURL);
    if (!url) return base::Fail(url.error());
    r.url = *url;
  } else {
    auto vars = settings();
    if (!vars) return base::Fail(vars.error());
    if (*vars) {
      std::string addr = value(*vars, "ADMIN_ADDR");
      bool tls = ParseBool(value(*vars, "ADMIN_TLS_ENABLED")).value_or(false);
      auto url = AdminURLFromAddr(addr.empty() ? ":9091" : addr, tls);
      if (!url) return base::FailWrap(envPath, url.error());
      r.url = *url;
    } else {
      r.url = kDefaultAdminURL;
    }
  }

  // Chosen independently of the URL, so an option may give one and the settings file the other.
  if (!s.tokenFileOption.empty()) {
    auto token = ReadTokenFile(s.tokenFileOption);
    if (!token) return base::Fail(token.error());
    r.token = *token;
  } else if (!s.envToken.empty()) {
    if (hasControl(s.envToken))
      return base::Fail("QUILLET_ADMIN_TOKEN holds a line break or a control character");
    r.token = s.envToken;
  } else {
    auto vars = settings();
    if (!vars) return base::Fail(vars.error());
    r.token = value(*vars, "ADMIN_TOKEN");
    if (r.token.empty()) {
      std::string why = "no admin token: use --token-file FILE or set QUILLET_ADMIN_TOKEN";
      // fileErr is meaningful here because settings() has run by now, for the URL or just above.
      if (*vars)
        why += " (" + envPath + " sets no ADMIN_TOKEN)";
      else if (fileErr == EACCES)
        why += ", or run as a user who may read " + envPath;
      return base::Fail(why);
    }
    if (hasControl(r.token)) return base::Fail("ADMIN_TOKEN in " + envPath + " holds a control character");
  }
  return r;
}

}  // namespace ctl

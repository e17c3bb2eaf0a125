// Pattern parsing, matching by specificity, and the router's own redirect, 404 and 405 replies.
#include "net/router.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/log.h"
#include "base/strings.h"

namespace net {

namespace {

// How the sets of requests two patterns match relate to each other.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

// Swaps the point of view: how a relates to b becomes how b relates to a. The symmetric relations
// stay as they are.
Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts (two segments, or method and path) into that of the
// whole. One disjoint part makes the whole disjoint. Parts that pull in opposite directions
// overlap: "/{x}/b" against "/a/{y}" is more general, then more specific, so both match "/a/b" and
// neither wins.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

// The value of one hex digit in either case, or -1, which UnescapePath takes as a malformed
// escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Segment text as the handler sees it; a malformed escape (which the server refuses before
// routing) is left as it stands.
std::string unescapeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto r = UnescapePath(s);
  return r ? std::move(*r) : std::string(s);
}

// An empty name is refused here, which is what rejects the patterns "{}" and "{...}".
bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// Go-style escaping of a decoded path: everything but unreserved characters and the
// sub-delimiters allowed in a path is percent-encoded.
std::string escapePath(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned: isalnum needs that, and a negative char would shift to a
  // negative index into hex. A '?' in the decoded path becomes "%3F", so it cannot pass for the
  // start of a query.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Makes a redirect target plain ASCII for the Location header and leaves existing escapes alone,
// since '%' is ASCII. The bytes C3 A9 become "%C3%A9".
std::string hexEscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Makes a redirect target fit for the quoted href in Serve. Each input character is replaced once,
// so the '&' of an inserted entity is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Walks the segments of a clean slash path. A trailing slash is a segment of its own, so that
// "/a/" reads as "a" then the trailing slash, and "/" reads as only the trailing slash.
struct SegmentReader {
  // Either empty or starting with the '/' before the next segment; next() keeps it so. "/a/b"
  // gives "a" and leaves "/b", then gives "b" and leaves nothing.
  std::string_view rest;
  bool done() const { return rest.empty(); }
  // Returns false at the end. trailing is set for the final slash.
  bool next(std::string_view& seg, bool& trailing) {
    if (rest.empty()) return false;
    if (rest == "/") {
      seg = {};
      trailing = true;
      rest = {};
      return true;
    }
    rest.remove_prefix(1);
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    seg = rest.substr(0, i);
    rest.remove_prefix(i);
    trailing = false;
    return true;
  }
};

}  // namespace

struct Router::Pattern {
  enum class Seg { Literal, Wild, Multi, End };
  struct Segment {
    Seg kind;
    std::string text;  // literal text (decoded) or wildcard name ("" for the anonymous rest)
  };
  // The pattern as registered, quoted when a later one conflicts with it.
  std::string text;
  std::string method;  // "" matches every method
  // Never empty after parsePattern; a Multi or End can only be the last entry.
  std::vector<Segment> segs;
  Handler handler;
  bool isInline = false;

  bool endsInMulti() const { return !segs.empty() && segs.back().kind == Seg::Multi; }

  // GET covering HEAD is also built into compareMethods and into the Allow list of Select; the
  // three have to agree.
  bool methodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches a clean path; with r, hands the wildcards to r->params.
  bool pathMatches(std::string_view path, Request* r) const {
    SegmentReader rd{path};
    for (const Segment& s : segs) {
      // The pattern wants more than the path has. A Multi needs at least the slash, so "/tree/"
      // does not match "/tree"; Select relies on this to find its redirect.
      if (rd.done()) return false;
      if (s.kind == Seg::Multi) {
        // The slash before the rest is dropped: with "/files/{p...}", the path "/files/a/b" gives
        // "a/b" and "/files/" gives "". Decoding comes after the splitting, so "%2F" inside a
        // segment never divides it.
        if (r && !s.text.empty()) r->params[s.text] = unescapeSegment(rd.rest.substr(1));
        return true;
      }
      std::string_view seg;
      bool trailing = false;
      rd.next(seg, trailing);
      // "{$}" accepts only the final slash. Reading that slash empties the reader, so the check
      // after the loop then holds.
      if (s.kind == Seg::End) {
        if (!trailing) return false;
        continue;
      }
      // Neither a literal nor a wildcard may stand for the final slash or an empty segment.
      // Literals are compared decoded, as parsePattern stored them, and a segment without '%' is
      // compared without making a copy.
      if (trailing || seg.empty()) return false;
      if (s.kind == Seg::Wild) {
        if (r) r->params[s.text] = unescapeSegment(seg);
      } else if (seg.find('%') == std::string_view::npos ? seg != s.text : unescapeSegment(seg) != s.text) {
        return false;
      }
    }
    // Path left over means no match: "/a" refuses "/a/" because the slash is still unread.
    return rd.done();
  }

  // A match is exact when the path is not just somewhere below a pattern ending in "/".
  bool exactFor(std::string_view path) const {
    if (!endsInMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // Equal counts mean that nothing follows the pattern's last slash. "/a/" has two segments, so
    // "/a/" with two slashes is exact and "/a/b/" with three is not.
    return segs.size() == size_t(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

using Pat = Router::Pattern;

// Tells how s1 relates to s2. Multi is tested first because it covers everything, even the bare
// final slash of End, which a Wild never matches.
Rel compareSegments(const Pat::Segment& s1, const Pat::Segment& s2) {
  using S = Pat::Seg;
  if (s1.kind == S::Multi && s2.kind == S::Multi) return Rel::Equivalent;
  if (s1.kind == S::Multi) return Rel::MoreGeneral;
  if (s2.kind == S::Multi) return Rel::MoreSpecific;
  if (s1.kind == S::Wild && s2.kind == S::Wild) return Rel::Equivalent;
  if (s1.kind == S::Wild) return s2.kind == S::End ? Rel::Disjoint : Rel::MoreGeneral;
  if (s2.kind == S::Wild) return s1.kind == S::End ? Rel::Disjoint : Rel::MoreSpecific;
  if (s1.kind == S::End || s2.kind == S::End) return s1.kind == s2.kind ? Rel::Equivalent : Rel::Disjoint;
  return s1.text == s2.text ? Rel::Equivalent : Rel::Disjoint;
}

// Compares segment by segment over the common length, then lets a shorter pattern that ends in
// Multi cover the surplus of the longer. "/a/" against "/a/b/c" is equal, then more general, and
// stays more general. "/a" against "/a/" is disjoint, as the shorter one has no Multi to reach
// further.
Rel comparePaths(const Pat& p1, const Pat& p2) {
  if (p1.segs.size() != p2.segs.size() && !p1.endsInMulti() && !p2.endsInMulti()) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (p1.segs.size() == p2.segs.size()) return rel;
  if (p1.segs.size() < p2.segs.size() && p1.endsInMulti()) return combine(rel, Rel::MoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.endsInMulti()) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compareMethods(const Pat& p1, const Pat& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// Method and path count as two parts of one pattern. "GET /" against "/a" has the narrower method
// but the wider path, so they overlap and Handle refuses the second.
Rel compare(const Pat& p1, const Pat& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(p1, p2));
}

// The parser goes on after each check as if it had passed, so this must not return.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  base::AbortWithStderrLine("http: invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

// Turns "GET /a/{id}/" into method GET and the segments Literal "a", Wild "id" and an anonymous
// Multi for the final slash. Any error ends the process, so the result is never null.
std::unique_ptr<Pat> parsePattern(std::string_view text) {
  auto p = std::make_unique<Pat>();
  p->text = std::string(text);
  std::string_view rest = text;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!base::IsToken(p->method)) badPattern(text, "bad method");
  }
  if (rest.empty() || rest.front() != '/') badPattern(text, "path must start with /");
  // Select matches cleaned paths except for CONNECT, whose path it takes as sent; hence the
  // exception here.
  if (p->method != "CONNECT" && CleanPath(rest) != rest) badPattern(text, "unclean path can never match");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    // At the top of each round rest starts with '/': the check above ensures it at first, and
    // later rounds cut a segment off just before the next slash.
    rest.remove_prefix(1);
    if (rest.empty()) {
      p->segs.push_back({Pat::Seg::Multi, ""});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Stored decoded, so that a pattern and a request may spell the same segment with different
      // escapes.
      p->segs.push_back({Pat::Seg::Literal, unescapeSegment(seg)});
      continue;
    }
    if (brace != 0) badPattern(text, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') badPattern(text, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) badPattern(text, "{$} not at end");
      p->segs.push_back({Pat::Seg::End, ""});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) badPattern(text, "{...} wildcard not at end");
    }
    if (!isIdentifier(name)) badPattern(text, "bad wildcard name");
    // Two wildcards of one name would write the same entry of the request's params.
    if (!names.insert(std::string(name)).second) badPattern(text, "duplicate wildcard name");
    p->segs.push_back({multi ? Pat::Seg::Multi : Pat::Seg::Wild, std::string(name)});
  }
  return p;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler h) {
  auto p = parsePattern(pattern);
  if (!h) badPattern(pattern, "nil handler");
  // Compares with every earlier pattern. Disjoint ones and those where one is more specific may
  // stand together, which leaves match() a clear winner whatever the order of registration.
  for (const auto& q : patterns_) {
    Rel rel = compare(*p, *q);
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) {
      base::AbortWithStderrLine("http: pattern \"" + p->text + "\" conflicts with pattern \"" + q->text +
                                "\"");
    }
  }
  p->handler = std::move(h);
  patterns_.push_back(std::move(p));
}

void Router::Handle(std::string_view pattern, Handler h, InlineTag) {
  Handle(pattern, std::move(h));
  // The call above either appended the new pattern or ended the process, so the last entry is the
  // right one.
  patterns_.back()->isInline = true;
}

const Router::Pattern* Router::match(std::string_view method, std::string_view path, Request* r) const {
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    if (!p->methodMatches(method) || !p->pathMatches(path, nullptr)) continue;
    // Registration refused conflicts, so of two matches one is always the more specific.
    if (!best || compare(*p, *best) == Rel::MoreSpecific) best = p.get();
  }
  // Candidates are tried without r, and only the winner writes its wildcards, so a losing pattern
  // leaves nothing in the params.
  if (best && r) best->pathMatches(path, r);
  return best;
}

// Decides in a fixed order: the redirect that adds a slash, the redirect to the clean path, the
// route, then 405 or 404. The params are filled only for a route.
Router::Selection Router::Select(Request& r) const {
  Selection s;
  std::string esc = EscapedPath(r);
  bool connect = r.method == "CONNECT";
  std::string path = connect ? esc : CleanPath(esc);
  auto withQuery = [&](std::string p) {
    if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
    return p;
  };

  const Pattern* p = match(r.method, path, nullptr);
  // With "/" and "/tree/" registered, "/tree" matches "/" only inexactly, while "/tree/" matches
  // exactly, so the request is redirected. As path is already clean, "//tree" reaches "/tree/" in
  // one redirect, not two.
  if ((!p || !p->exactFor(path)) && !path.ends_with('/')) {
    std::string slashed = path + "/";
    const Pattern* p2 = match(r.method, slashed, nullptr);
    if (p2 && p2->exactFor(slashed)) {
      s.kind = Selection::Kind::Redirect;
      s.extra = withQuery(std::move(slashed));
      return s;
    }
  }
  // Comes before the look at p, so an unclean path is redirected even when its clean form will end
  // in 404.
  if (!connect && path != esc) {
    s.kind = Selection::Kind::Redirect;
    s.extra = withQuery(std::move(path));
    return s;
  }
  if (p) {
    p->pathMatches(path, &r);
    s.kind = Selection::Kind::Route;
    // Points into the pattern, which the router owns on the heap, so the router must outlive the
    // Selection.
    s.handler = &p->handler;
    s.isInline = p->isInline;
    return s;
  }

  std::set<std::string, std::less<>> methods;
  // The slashed form counts too: DELETE "/tree" with only "GET /tree/" registered gets 405 with
  // "GET, HEAD", not 404.
  std::string slashed = path.ends_with('/') ? std::string() : path + "/";
  for (const auto& q : patterns_) {
    // A pattern without a method refuses none, so it has nothing to add to Allow.
    if (q->method.empty()) continue;
    if (q->pathMatches(path, nullptr) || (!slashed.empty() && q->pathMatches(slashed, nullptr))) {
      methods.insert(q->method);
      if (q->method == "GET") methods.insert("HEAD");
    }
  }
  if (methods.empty()) {
    s.kind = Selection::Kind::NotFound;
    return s;
  }
  s.kind = Selection::Kind::MethodNotAllowed;
  // The set has already sorted the methods and dropped duplicates.
  for (const auto& m : methods) {
    if (!s.extra.empty()) s.extra += ", ";
    s.extra += m;
  }
  return s;
}

void Router::Serve(const Selection& s, ResponseWriter& w, Request& r) const {
  switch (s.kind) {
    case Selection::Kind::Route: (*s.handler)(w, r); return;
    case Selection::Kind::Redirect: {
      // A Content-Type already set by the caller is kept, and the redirect then goes out without
      // the HTML body. HEAD gets the type but no body.
      bool hadType = w.Header().Has("Content-Type");
      w.Header().Set("Location", hexEscapeNonASCII(s.extra));
      if (!hadType && (r.method == "GET" || r.method == "HEAD"))
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (!hadType && r.method == "GET")
        w.Write("<a href=\"" + htmlEscape(s.extra) + "\">Moved Permanently</a>.\n\n");
      return;
    }
    case Selection::Kind::NotFound: Error(w, "404 page not found", 404); return;
    case Selection::Kind::MethodNotAllowed:
      w.Header().Set("Allow", s.extra);
      Error(w, "Method Not Allowed", 405);
      return;
  }
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Serve(Select(r), w, r);
}

Handler Router::AsHandler() const {
  // The handler holds a bare pointer to this router, so the router must outlive each copy of it.
  return RouterHandler{this};
}

std::string EscapedPath(const Request& r) {
  std::string_view t = r.target;
  if (t.empty()) return escapePath(r.path);
  if (t.front() != '/') {
    // Absolute form: the path starts after the authority.
    size_t scheme = t.find("://");
    if (t == "*") return std::string(t);
    if (scheme == std::string_view::npos) return std::string();
    t.remove_prefix(scheme + 3);
    size_t slash = t.find_first_of("/?");
    if (slash == std::string_view::npos || t[slash] == '?') return std::string();
    t.remove_prefix(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

namespace {
// Most paths are clean already; this spares building a copy.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // Without a further slash, find gives npos and the length becomes huge; substr cuts it to the
    // end of p.
    std::string_view seg = p.substr(i + 1, p.find('/', i + 1) - (i + 1));
    bool last = i + 1 + seg.size() >= p.size();
    // An empty segment is allowed only at the very end, where it is the trailing slash.
    if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
  }
  return true;
}
}  // namespace

std::string CleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') {
    in = "/";
    in += p;
    // p now views the local copy, which lives until the function returns.
    p = in;
  }
  // Lexical cleaning of a rooted path.
  std::string out = "/";
  // The leading slash is already in out. From here out has no trailing slash unless it is just
  // "/".
  size_t r = 1, n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] is in range here, because the branch before has taken a '.' that ends the
      // path.
      r += 2;
      // Drops the last segment and the slash before it: "/a/b" becomes "/a", and "/a" becomes "/".
      // At the root ".." does nothing, so "/../x" gives "/x".
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  // The loop drops slashes at the end, so the trailing one is put back; the root already has its
  // own.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

base::Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s; an escape cut short counts as malformed.
    int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // Quotes at most three characters and no more than are left: "a%4" reports "%4".
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return base::Fail("invalid URL escape \"" + std::string(bad) + "\"");
    }
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. A '+' stays a '+', as this decodes paths and not form
    // data.
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace net

// quilletctl's command table and help, and one handler per command: each asks the admin API
// once (a listing with --all once per page) and prints the answer.
#include "ctl/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/duration.h"
#include "base/fs.h"
#include "base/json.h"
#include "ctl/client.h"
#include "ctl/options.h"
#include "ctl/output.h"

#ifndef QUILLET_VERSION
#define QUILLET_VERSION "0"
#endif

namespace ctl {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The admin API's own limits: a listing shows 1 to 1000 rows, 50 when not told.
constexpr int64_t kMaxLimit = 1000;
// Never sent to the relay: a listing without --limit leaves the parameter out, and this number
// then only decides whether the hint that more rows may follow is printed. It has to match the
// relay's own default, or the hint appears at the wrong row count.
constexpr int64_t kServerDefaultLimit = 50;
// Longer than any deadline the relay gives an admin request (60 s for a replay of everything,
// 30 s for a test forward) plus a wait in its queue; a backup has no limit of its own.
constexpr base::Duration kDefaultTimeout = 5min;
// A table's error column; `show` prints the whole text.
constexpr size_t kErrorColumn = 60;

// Declared ahead of its definition because the types form a ring: Ctx refers to a Command, a
// Command stores a Handler, and a Handler takes a Ctx.
struct Ctx;
using Handler = int (*)(Ctx&);

// One row of the command table. The same row drives the lookup, the help texts and the checks in
// Run, so a new command needs a row and a handler and nothing else. The string views do not own
// their text; the rows point at string literals.
struct Command {
  std::string_view name;      // the command words: "queue ls"
  std::string_view operands;  // as shown in the usage line
  // Run compares the operand count with these bounds before it calls the handler. Handlers with a
  // minimum of 1 therefore read operands[0] without a test of their own.
  size_t minOperands, maxOperands;
  std::vector<Opt> options;  // beyond the global ones
  std::string_view summary;
  std::string_view details;
  // Besides being called, this pointer is compared with cmdBackup in Run to choose the default
  // timeout.
  Handler run;
};

// What a handler gets from Run. Apart from the operands and the json flag it holds references to
// objects that live in Run or its caller, so a Ctx must not outlive the handler's call.
struct Ctx {
  const Parsed& p;
  const Command& cmd;
  // The words after the command name. Where the usage line names an ID, the first one has passed
  // isId and consists of digits alone, so it goes into a request path without escaping.
  std::vector<std::string> operands;
  std::ostream& out;
  std::ostream& err;
  AdminClient& client;
  bool json = false;
};

// ---- talking to the relay ----

int fail(Ctx& c, const std::string& message) {
  // Errors go to err and leave out untouched, so a script that reads the output never finds an
  // error text in it. The returned status lets a caller print and leave in one statement.
  c.err << "quilletctl: " << message << "\n";
  return kExitFailed;
}

// The relay's error text: the first line of a plain-text reply, made printable.
std::string replyText(const Reply& r) {
  std::string_view body = r.body;
  if (size_t nl = body.find('\n'); nl != std::string_view::npos) body = body.substr(0, nl);
  while (!body.empty() && (body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  // Made printable first and cut afterwards, so that the limit of 200 applies to the text as it is
  // shown, including whatever the first step replaced.
  return Shorten(Printable(body), 200);
}

// Turns a refused request into one line and the failure status. With status 404 and the body "404
// page not found" the line is the body itself; with status 409 and the body "busy" it is "409
// busy"; with an empty body it is the number alone. A hint for some statuses and the retry time
// follow.
int apiError(Ctx& c, const Reply& r) {
  std::string line = std::to_string(r.status);
  std::string text = replyText(r);
  // The router's own texts already start with the status ("404 page not found").
  if (text.starts_with(line + " "))
    line = text;
  else if (!text.empty())
    line += " " + text;
  const std::string url = RedactURL(c.client.BaseURL());
  if (r.status == 401) {
    line +=
        " (the relay refused the admin token; 5 refusals within 5 minutes lock this address out for 5 "
        "minutes)";
  } else if (r.status == 404 && text == "404 page not found") {
    // Tied to the router's exact text: a 404 with another text, such as one for an ID that does
    // not exist, keeps the relay's own words and gets no hint about the address.
    line +=
        " (no such route at " + url + ": is it the admin listener, and does the relay know this command?)";
  } else if (r.status == 405) {
    line += " (the relay at " + url + " does not know this command: upgrade it)";
  } else if (r.status == 402) {
    line += " (" + url + " is the webhook listener; the admin API listens on ADMIN_ADDR)";
  }
  if (r.retryAfter) line += " (retry after " + std::to_string(*r.retryAfter) + " s)";
  return fail(c, line);
}

// One request; true for a 2xx answer, otherwise the error is printed.
bool ask(Ctx& c, std::string_view method, const std::string& target, Reply& reply, int& status) {
  // On failure the message is already printed and status holds the exit code, so the caller just
  // returns status. On success status is left alone, which is why callers set it to kExitOK
  // beforehand.
  auto r = c.client.Call(method, target);
  if (!r) {
    status = fail(c, r.error().Message());
    return false;
  }
  reply = std::move(*r);
  // The client does not follow redirects, so a 3xx answer arrives here and is reported as an error
  // too.
  if (reply.status < 200 || reply.status > 299) {
    status = apiError(c, reply);
    return false;
  }
  return true;
}

std::optional<json::value> parseJson(Ctx& c, const Reply& r, int& status) {
  // The error-code form of parse reports malformed text through ec instead of an exception, which
  // nothing in these handlers would catch. An empty optional means that the error is printed and
  // status is set, as with ask.
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) {
    status = fail(c, "the answer of " + RedactURL(c.client.BaseURL()) + " is not JSON: " + ec.message());
    return std::nullopt;
  }
  return v;
}

std::optional<json::object> parseObject(Ctx& c, const Reply& r, int& status) {
  auto v = parseJson(c, r, status);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    status = fail(c, "the answer of " + RedactURL(c.client.BaseURL()) + " is not a JSON object");
    return std::nullopt;
  }
  return std::move(v->as_object());
}

// ---- reading JSON answers ----

std::string numberText(const json::value& v) {
  // Expects a number: once both integer kinds are ruled out, the value is read as a double without
  // a further test. Keeping integers apart preserves large IDs digit for digit, which a double
  // could not do above 2^53.
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  std::string out;
  base::JsonWriter::AppendDouble(out, v.as_double());
  return out;
}

// A member as text for a person: strings made printable, numbers as written, yes or no.
std::string text(const json::object& o, std::string_view key) {
  // A missing member and a null both give an empty text, so a table cell stays blank instead of
  // failing the command. Arrays and nested objects come out as compact JSON.
  auto it = o.find(key);
  if (it == o.end()) return "";
  const json::value& v = it->value();
  if (v.is_string()) return Printable(std::string_view(v.as_string()));
  if (v.is_number()) return numberText(v);
  if (v.is_bool()) return v.as_bool() ? "yes" : "no";
  if (v.is_null()) return "";
  return Printable(json::serialize(v));
}

// Reads a count or an ID leniently: a missing member or one that is not a number counts as 0, and
// a fraction is dropped, so 3.9 gives 3. A caller that must tell 0 from absent has to test for the
// key itself.
int64_t integer(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return int64_t(v.as_uint64());
  if (v.is_double()) return int64_t(v.as_double());
  return 0;
}

// Unlike integer, keeps fractions; to_number converts both integer kinds as well, so an age sent
// as 90 or as 90.5 is read either way.
double number(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return 0;
  return it->value().to_number<double>();
}

// True for the JSON value true and nothing else: the number 1, the string "true" and a missing
// member all count as false.
bool flag(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// The string as the relay sent it, control characters included. Message bodies need this form, so
// that --body can write them unchanged; for display the caller passes the result through
// Printable.
std::string rawString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(std::string_view(it->value().as_string()));
}

// Turns a JSON key into words for display: "dead_letter_id" becomes "dead letter id".
std::string label(std::string_view key) {
  std::string l(key);
  for (auto& ch : l)
    if (ch == '_') ch = ' ';
  return l;
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The members of an object as key-value lines, in the relay's order, without the skipped ones.
std::vector<std::pair<std::string, std::string>> members(const json::object& o,
                                                         const std::set<std::string_view>& skip) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    if (skip.count(key)) continue;
    // The one member that changes its name and form here: the raw number of seconds is shown as a
    // readable age.
    if (key == "age_seconds") {
      pairs.emplace_back("age", SecondsText(number(o, key)));
      continue;
    }
    pairs.emplace_back(label(key), text(o, key));
  }
  return pairs;
}

// Returns true when --json was given and the answer has been printed, so the caller is finished.
// The body is passed through unparsed, which keeps the relay's member order and number format; a
// newline is added only where a non-empty body lacks one.
bool printJson(Ctx& c, const Reply& r) {
  if (!c.json) return false;
  c.out << r.body;
  if (!r.body.empty() && r.body.back() != '\n') c.out << '\n';
  return true;
}

// ---- commands ----

int cmdStatus(Ctx& c) {
  Reply r;
  int status = kExitOK;
  if (!ask(c, "GET", "/admin/queue/stats", r, status)) return status;
  if (printJson(c, r)) return kExitOK;
  auto o = parseObject(c, r, status);
  if (!o) return status;
  std::string circuit = text(*o, "circuit_state");
  if (int64_t fails = integer(*o, "consecutive_failures"); fails > 0)
    circuit += ", " + plural(fails, "consecutive failure", "consecutive failures");
  // Tests for the key and not for its value: the relay decides by sending the member whether there
  // is a next probe to mention.
  if (o->contains("next_probe_in")) circuit += ", next probe in " + text(*o, "next_probe_in");
  std::string queue = std::to_string(integer(*o, "pending")) + " pending, " +
                      plural(integer(*o, "queue_bytes"), "byte", "bytes");
  if (integer(*o, "pending") > 0) queue += ", oldest " + text(*o, "oldest_message_age");
  c.out << KeyValues({
      {"delivery", flag(*o, "delivery_paused") ? "paused (quilletctl resume delivers again)" : "running"},
      {"circuit", circuit},
      {"queue", queue},
      {"dead letters", std::to_string(integer(*o, "dead"))},
      {"today", std::to_string(integer(*o, "forwarded_today")) + " forwarded, " +
                    std::to_string(integer(*o, "failed_today")) + " failed"},
  });
  return kExitOK;
}

// Serves both lists. Without --all it makes one request; with --all it asks page after page, each
// time passing the last ID seen as before_id. Rows are collected and printed after the last page,
// so a failure on a later page prints an error and no partial list.
int listing(Ctx& c, bool dead) {
  const std::string path = dead ? "/admin/deadletters" : "/admin/queue/messages";
  // Together with --limit, --all still lists everything, and the limit becomes the page size.
  // Without --limit it takes the largest page the relay allows, to need the fewest requests.
  const bool all = c.p.has(Opt::All);
  std::optional<int64_t> limit;
  if (c.p.has(Opt::Limit))
    limit = *base::ParseInt(c.p.get(Opt::Limit));
  else if (all)
    limit = kMaxLimit;
  std::optional<int64_t> before;
  // The result of ParseInt is used unchecked, here and for the limit above, because Run has
  // already refused values that do not parse or are out of range.
  if (c.p.has(Opt::BeforeId)) before = *base::ParseInt(c.p.get(Opt::BeforeId));

  std::vector<json::object> rows;
  std::string rawRows;  // the elements of every page as the relay wrote them, for --json --all
  std::set<int64_t> seen;
  for (;;) {
    std::string target = path;
    // The first parameter is joined with '?' and a following one with '&'. A limit of 1000 and a
    // cursor of 42 give "?limit=1000&before_id=42"; a cursor alone gives "?before_id=42".
    char sep = '?';
    if (limit) {
      target += sep + std::string("limit=") + std::to_string(*limit);
      sep = '&';
    }
    if (before) target += sep + std::string("before_id=") + std::to_string(*before);
    Reply r;
    int status = kExitOK;
    if (!ask(c, "GET", target, r, status)) return status;
    // A single page needs no merging, so it is passed through before any parsing.
    if (c.json && !all) {
      printJson(c, r);
      return kExitOK;
    }
    auto v = parseJson(c, r, status);
    if (!v) return status;
    if (!v->is_array())
      return fail(c, "the answer of " + RedactURL(c.client.BaseURL()) + " is not a JSON array");
    const json::array& page = v->as_array();
    for (const auto& el : page) {
      if (!el.is_object())
        return fail(c, "the answer of " + RedactURL(c.client.BaseURL()) + " lists a non-object");
      int64_t id = integer(el.as_object(), "id");
      // A relay that does not know before_id answers with the first page again; without this
      // check --all would never end.
      if (!seen.insert(id).second)
        return fail(c, "the relay listed row " + std::to_string(id) +
                           " twice: it does not page with before_id (upgrade it, or list without --all)");
      rows.push_back(el.as_object());
    }
    // Joins the pages as text, so that the rows keep the form the relay gave them. Each page loses
    // its outer brackets: [{"id":1},{"id":2}] and then [{"id":3}] become
    // {"id":1},{"id":2},{"id":3}, and the final print puts one pair around the whole.
    if (c.json) {
      std::string_view body = r.body;
      // The body has parsed as an array, so the first '[' and the last ']' are its outer brackets,
      // whatever brackets the rows contain.
      size_t open = body.find('['), close = body.rfind(']');
      if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
        std::string_view inner = body.substr(open + 1, close - open - 1);
        // A page holding nothing but white space between its brackets must add nothing, or a stray
        // comma would make the joined text invalid JSON.
        if (inner.find_first_not_of(" \t\r\n") != std::string_view::npos) {
          if (!rawRows.empty()) rawRows += ',';
          rawRows += inner;
        }
      }
    }
    // A page shorter than the limit is the last one. With pages of 1000, 2400 rows take three
    // requests; exactly 2000 also take three, the last of which returns an empty page. Reading
    // *limit is sound because --all guarantees a limit, and without --all the first test ends the
    // loop.
    if (!all || page.empty() || int64_t(page.size()) < *limit) break;
    // The last row of the page is the cursor for the next one. This relies on the relay's order
    // within a page, so the rows must not be sorted before this point.
    before = integer(page.back().as_object(), "id");
  }
  if (c.json) {
    c.out << "[" << rawRows << "]\n";
    return kExitOK;
  }
  if (rows.empty()) {
    c.out << (dead ? "No dead letters.\n" : "No pending messages.\n");
    return kExitOK;
  }
  // The headers, the flags beside them and the cells passed to Row below go by position. A column
  // added or moved has to change in all three places.
  Table t = dead ? Table({"ID", "ORIGINAL", "MOVED", "AGE", "SIZE", "ATTEMPTS", "REASON", "LAST ERROR"},
                         {true, true, false, true, true, true, false, false})
                 : Table({"ID", "CREATED", "AGE", "SIZE", "ATTEMPTS", "REMOTE", "LAST ERROR"},
                         {true, false, true, true, true, false, false});
  for (const auto& o : rows) {
    std::string age = SecondsText(number(o, "age_seconds"));
    std::string error = Shorten(text(o, "last_error"), kErrorColumn);
    if (dead)
      t.Row({text(o, "id"), text(o, "original_id"), text(o, "moved_at"), age, text(o, "body_size"),
             text(o, "attempts"), text(o, "reason"), error});
    else
      t.Row({text(o, "id"), text(o, "created_at"), age, text(o, "body_size"), text(o, "attempts"),
             text(o, "remote_addr"), error});
  }
  c.out << t.Render();
  // A full page may also happen to be the last one, hence "may". Rows are never empty here, so
  // back() has an element.
  if (!all && int64_t(rows.size()) == limit.value_or(kServerDefaultLimit))
    c.out << "More may follow: quilletctl " << c.cmd.name << " --before-id " << integer(rows.back(), "id")
          << " (or --all)\n";
  return kExitOK;
}

int cmdQueueList(Ctx& c) {
  return listing(c, false);
}
int cmdDeadList(Ctx& c) {
  return listing(c, true);
}

// Shows one message or dead letter. The body is handled apart from the other fields: written as
// bytes with --body, in Base64 lines when the relay sent it encoded, or as printable text.
int show(Ctx& c, const std::string& path) {
  Reply r;
  int status = kExitOK;
  if (!ask(c, "GET", path + "/" + c.operands[0], r, status)) return status;
  if (printJson(c, r)) return kExitOK;
  auto o = parseObject(c, r, status);
  if (!o) return status;
  const bool base64 = rawString(*o, "body_encoding") == "base64";
  std::string body = rawString(*o, "body");
  // Writes the body alone, with no newline added, so that the output can be saved or piped byte
  // for byte. Base64 is decoded completely before the first byte is written, so a damaged encoding
  // produces an error and no output.
  if (c.p.has(Opt::Body)) {
    if (base64) {
      auto bytes = DecodeBase64(body);
      if (!bytes) return fail(c, "the body in the answer is " + bytes.error().Message());
      body = std::move(*bytes);
    }
    c.out.write(body.data(), std::streamsize(body.size()));
    return kExitOK;
  }
  // The body and its encoding are left out of the field list because the lines below show them in
  // their own form.
  c.out << KeyValues(members(*o, {"body", "body_encoding"}));
  if (body.empty()) return kExitOK;
  if (base64) {
    c.out << "\nbody (not text, in Base64; --body writes its bytes):\n";
    // Breaks the Base64 text into lines of 76 characters; 100 characters give one line of 76 and
    // one of 24.
    for (size_t i = 0; i < body.size(); i += 76) c.out << Printable(body.substr(i, 76)) << "\n";
    return kExitOK;
  }
  std::string shown = Printable(body, true);
  c.out << "\n" << shown;
  if (shown.back() != '\n') c.out << "\n";
  return kExitOK;
}

int cmdQueueShow(Ctx& c) {
  return show(c, "/admin/queue/messages");
}
int cmdDeadShow(Ctx& c) {
  return show(c, "/admin/deadletters");
}

// A command that changes something: one request, then the relay's message with what it names.
int change(Ctx& c, std::string_view method, const std::string& target,
           std::string (*describe)(const json::object&)) {
  // describe is a plain function pointer, so the lambdas passed in cannot capture anything and
  // build their text from the relay's answer alone. A 2xx answer that is not a JSON object still
  // exits with 1 although the relay accepted the request, so that status does not prove that
  // nothing changed.
  Reply r;
  int status = kExitOK;
  if (!ask(c, method, target, r, status)) return status;
  if (printJson(c, r)) return kExitOK;
  auto o = parseObject(c, r, status);
  if (!o) return status;
  c.out << describe(*o) << "\n";
  return kExitOK;
}

int cmdQueueRemove(Ctx& c) {
  return change(c, "DELETE", "/admin/queue/messages/" + c.operands[0], [](const json::object& o) {
    return text(o, "message") + " (id " + text(o, "deleted") + ")";
  });
}

int cmdQueuePark(Ctx& c) {
  return change(c, "POST", "/admin/queue/messages/" + c.operands[0] + "/deadletter",
                [](const json::object& o) {
                  return text(o, "message") + " (id " + text(o, "moved") + ", now dead letter " +
                         text(o, "dead_letter_id") + ")";
                });
}

// Percent-encodes a query value, leaving only letters, digits and - . _ ~ as they are. The '+' of
// a time offset becomes %2B, since many servers read a bare '+' as a space, and a ':' becomes %3A.
std::string queryValue(const std::string& v) {
  std::string out;
  static const char* digits = "0123456789ABCDEF";
  // Read as unsigned char so that bytes above 0x7f stay positive and both halves index the digit
  // table within 0 to 15: the byte 0xC3 gives "%C3".
  for (unsigned char ch : v) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out += char(ch);
    } else {
      out += '%';
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
  }
  return out;
}

// Three forms share this command: one ID in the path, filters in the query, or neither, which
// replays all dead letters. Run refuses an ID combined with filters, so the early return for an ID
// never drops a filter.
int cmdDeadReplay(Ctx& c) {
  const bool filtered = c.p.has(Opt::Reason) || c.p.has(Opt::Since) || c.p.has(Opt::Until);
  if (!c.operands.empty())
    return change(c, "POST", "/admin/deadletters/replay/" + c.operands[0], [](const json::object& o) {
      return text(o, "message") + " (id " + text(o, "replayed") + ")";
    });
  std::string target = "/admin/deadletters/replay";
  if (filtered) {
    char sep = '?';
    const std::pair<Opt, const char*> filters[] = {
        {Opt::Reason, "reason"}, {Opt::Since, "since"}, {Opt::Until, "until"}};
    for (const auto& [opt, key] : filters) {
      if (!c.p.has(opt)) continue;
      // Filters that were not given are skipped and sep changes after the first one sent, so
      // --reason manual with --until T gives "?reason=manual&until=T".
      target += sep + std::string(key) + "=" + queryValue(c.p.get(opt));
      sep = '&';
    }
  }
  return change(c, "POST", target,
                [](const json::object& o) { return text(o, "message") + ": " + text(o, "replayed"); });
}

int cmdDeadRemove(Ctx& c) {
  return change(c, "DELETE", "/admin/deadletters/" + c.operands[0], [](const json::object& o) {
    return text(o, "message") + " (id " + text(o, "deleted") + ")";
  });
}

// The request goes out at once; no confirmation is asked for.
int cmdDeadPurge(Ctx& c) {
  return change(c, "DELETE", "/admin/deadletters",
                [](const json::object& o) { return text(o, "message") + ": " + text(o, "purged"); });
}

int cmdCircuit(Ctx& c) {
  Reply r;
  int status = kExitOK;
  if (!ask(c, "GET", "/admin/circuit", r, status)) return status;
  if (printJson(c, r)) return kExitOK;
  auto o = parseObject(c, r, status);
  if (!o) return status;
  c.out << KeyValues(members(*o, {"next_probe_in_seconds"}));
  return kExitOK;
}

int cmdCircuitReset(Ctx& c) {
  return change(c, "POST", "/admin/circuit/reset", [](const json::object& o) {
    return text(o, "message") + " (was " + text(o, "previous_state") + ")";
  });
}

int cmdPause(Ctx& c) {
  return change(c, "POST", "/admin/delivery/pause", [](const json::object& o) { return text(o, "message"); });
}

int cmdResume(Ctx& c) {
  return change(c, "POST", "/admin/delivery/resume",
                [](const json::object& o) { return text(o, "message"); });
}

int cmdTestForward(Ctx& c) {
  // The answer is parsed even with --json, unlike in the other commands, because the exit status
  // depends on its "reachable" member. An unreachable target comes back in an ordinary 2xx answer,
  // so the outcome is printed as usual and only the status is 1.
  Reply r;
  int status = kExitOK;
  if (!ask(c, "POST", "/admin/test-forward", r, status)) return status;
  auto o = parseObject(c, r, status);
  if (!o) return status;
  // Scripts ask "can the target be reached?": the exit status answers, also with --json.
  const int result = flag(*o, "reachable") ? kExitOK : kExitFailed;
  if (printJson(c, r)) return result;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& kv : *o) {
    std::string_view key = kv.key();
    if (key == "latency_ms")
      pairs.emplace_back("latency", text(*o, key) + " ms");
    else if (key == "status_code")
      pairs.emplace_back("status", text(*o, key));
    else
      pairs.emplace_back(label(key), text(*o, key));
  }
  c.out << KeyValues(pairs);
  return result;
}

// The temporary file of a backup in progress, removed when the backup fails or the process is
// interrupted, so that no partial copy of every message is left behind.
char gTempPath[4096];
// Tells the signal handler whether gTempPath holds a complete path. It is set after the path is
// copied and cleared when the file is no longer temporary; volatile sig_atomic_t is the type that
// C and C++ allow a handler to share with the code it interrupts.
volatile sig_atomic_t gTempSet = 0;

// Limited to unlink, signal and raise, which POSIX permits inside a signal handler. Restoring the
// default action and raising the signal again ends the process by that signal, so a shell or
// supervisor sees an interruption and not a normal exit.
extern "C" void removeTempAndDie(int sig) {
  if (gTempSet) ::unlink(gTempPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Owns the temporary file's name, not its descriptor, from creation until Keep. Two paths lead to
// removal: the destructor on a normal return, and the signal handler on an interruption. The
// handler knows one global path, so no two of these may exist at the same time.
class TempFile {
 public:
  explicit TempFile(const std::string& path) : path_(path) {
    // The path must fit with its terminating zero, so at most 4095 characters. A longer one is not
    // registered for the handler, and then the destructor alone removes the file.
    if (path.size() < sizeof gTempPath) {
      std::memcpy(gTempPath, path.c_str(), path.size() + 1);
      gTempSet = 1;
    }
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    sigemptyset(&sa.sa_mask);
    // The previous actions are saved so that the destructor can put them back.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~TempFile() {
    // The file is removed while the handler is still armed. A signal that arrives in between
    // merely repeats the unlink on a name that is already gone.
    if (!kept_) ::unlink(path_.c_str());
    gTempSet = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Called once the rename has succeeded. From then on neither the destructor nor the handler
  // removes anything.
  void Keep() {
    gTempSet = 0;
    kept_ = true;
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  std::string path_;
  bool kept_ = false;
  struct sigaction old_[std::size(kSignals)];
};

// The directory part of a path: "data/copy.db" gives "data", "/copy.db" gives "/", and "copy.db"
// gives ".".
std::string dirOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Downloads to a temporary file, checks it, syncs it and renames it to FILE as the last step that
// can fail the command. Until that rename an existing FILE is untouched, and each earlier return
// lets the guard remove the temporary file.
int cmdBackup(Ctx& c) {
  const std::string& file = c.operands[0];
  // Placed beside FILE so that the rename stays within one file system, where it replaces the
  // target in a single step. mkostemp overwrites the X characters in place, so from the next
  // statement on this string holds the real name.
  std::string temp = file + ".tmp-XXXXXX";
  // mkostemp creates the file 0600 whatever the umask: the copy holds every body and signature.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(c, "create " + Printable(temp) + ": " + std::strerror(errno));
  // Created only after the file exists, so that a failed mkostemp leaves nothing to remove.
  TempFile guard(temp);
  // The message, including any strerror(errno), is built before the call, so the close inside
  // cannot disturb the error code it reports.
  auto closeAndFail = [&](const std::string& message) {
    ::close(fd);
    return fail(c, message);
  };
  // Sets exactly 0600, also where the umask took bits away from the mode at creation.
  if (::fchmod(fd, 0600) != 0) return closeAndFail("chmod " + Printable(temp) + ": " + std::strerror(errno));
  int64_t bytes = 0;
  auto r = c.client.Download("/admin/backup", fd, bytes);
  if (!r) {
    std::string message = r.error().Message();
    // The client marks a failed write to fd with the prefix "write: ", 7 characters long. It is
    // replaced so that the message names the file; the prefix here and in the client have to
    // change together.
    if (message.starts_with("write: ")) message = "write " + Printable(temp) + ": " + message.substr(7);
    return closeAndFail(message);
  }
  // Only a 200 body is streamed to the file. Any other answer, another 2xx included, has its text
  // in the reply, where apiError finds it.
  if (r->status != 200) {
    ::close(fd);
    return apiError(c, *r);
  }
  // A 200 answer may still come from the wrong server, so the start of the file is compared with
  // SQLite's 16-byte signature, its final zero byte included. pread reads at offset 0, because the
  // descriptor's own position is at the end after the download.
  char header[16] = {0};
  if (bytes < 100 || ::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header) ||
      std::memcmp(header, "SQLite format 3\0", sizeof header) != 0)
    return closeAndFail("the answer of " + RedactURL(c.client.BaseURL()) +
                        "/admin/backup is no SQLite database (" + plural(bytes, "byte", "bytes") + ")");
  // The data must reach the disk before the rename: otherwise a crash could leave FILE's name on
  // an incomplete copy.
  if (::fsync(fd) != 0) return closeAndFail("sync " + Printable(temp) + ": " + std::strerror(errno));
  // Uses fail and not closeAndFail, because the descriptor must not be closed a second time. Some
  // file systems report a write error only at this point, so the result is checked.
  if (::close(fd) != 0) return fail(c, "close " + Printable(temp) + ": " + std::strerror(errno));
  if (::rename(temp.c_str(), file.c_str()) != 0)
    return fail(c, "rename " + Printable(temp) + " to " + Printable(file) + ": " + std::strerror(errno));
  guard.Keep();
  base::SyncDir(dirOf(file));
  if (c.json) {
    base::JsonWriter j;
    j.BeginObject().Key("bytes").Int(bytes).Key("file").String(file).EndObject();
    c.out << j.str() << "\n";
  } else {
    c.out << "Backup written to " << Printable(file) << " (" << plural(bytes, "byte", "bytes") << ")\n";
  }
  return kExitOK;
}

// The table is built on first use and lives until the process ends, so pointers to its rows stay
// valid. Its order is the order of the help output.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"status",
       "",
       0,
       0,
       {},
       "delivery, circuit breaker, queue and today's counters",
       "Shows whether delivery runs or is paused, the circuit breaker's state, the pending messages\n"
       "(count, bytes, age of the oldest), the dead letters, and today's forwarded and failed counts.\n",
       cmdStatus},
      {"queue ls",
       "",
       0,
       0,
       {Opt::Limit, Opt::BeforeId, Opt::All},
       "list pending messages, oldest first",
       "Lists the pending messages, oldest first, without their bodies. A full page ends with the\n"
       "--before-id that shows the next one.\n",
       cmdQueueList},
      {"queue show",
       "ID",
       1,
       1,
       {Opt::Body},
       "one pending message with every field and its body",
       "Shows one pending message with every stored field and its body. A body that is not UTF-8 text\n"
       "is shown in Base64; --body writes the body's bytes alone.\n",
       cmdQueueShow},
      {"queue rm",
       "ID",
       1,
       1,
       {},
       "delete one pending message for good",
       "Deletes one pending message. It is gone: to keep it for later, park it instead.\n",
       cmdQueueRemove},
      {"queue park",
       "ID",
       1,
       1,
       {},
       "move one pending message to the dead letters",
       "Moves one pending message to the dead letters with reason \"manual\", so that the messages\n"
       "behind it are delivered; replay it once the target takes it. A message being delivered\n"
       "at that moment is moved once its attempt ends.\n",
       cmdQueuePark},
      {"dead ls",
       "",
       0,
       0,
       {Opt::Limit, Opt::BeforeId, Opt::All},
       "list dead letters, newest move first",
       "Lists the dead letters, newest move first, with the reason each was moved for (max_age,\n"
       "max_bytes, manual, rejected).\n",
       cmdDeadList},
      {"dead show",
       "ID",
       1,
       1,
       {Opt::Body},
       "one dead letter with every field and its body",
       "Shows one dead letter with every stored field and its body; --body writes the body's bytes\n"
       "alone.\n",
       cmdDeadShow},
      {"dead replay",
       "[ID]",
       0,
       1,
       {Opt::Reason, Opt::Since, Opt::Until},
       "move dead letters back to the queue",
       "Moves dead letters back to the queue as new pending messages: the one with this ID, those\n"
       "that match every filter given (--reason, --since, --until; times compare with the moment of\n"
       "the move), or, with neither, all of them.\n",
       cmdDeadReplay},
      {"dead rm",
       "ID",
       1,
       1,
       {},
       "delete one dead letter",
       "Deletes one dead letter for good.\n",
       cmdDeadRemove},
      {"dead purge",
       "",
       0,
       0,
       {},
       "delete every dead letter",
       "Deletes every dead letter for good.\n",
       cmdDeadPurge},
      {"circuit",
       "",
       0,
       0,
       {},
       "the circuit breaker in detail",
       "Shows the circuit breaker: its state, the consecutive failures and the threshold, the last\n"
       "failure, and while it is open the next probe.\n",
       cmdCircuit},
      {"circuit reset",
       "",
       0,
       0,
       {},
       "force the circuit breaker closed",
       "Closes the circuit breaker at once, so that the next drain pass delivers a full batch.\n",
       cmdCircuitReset},
      {"pause",
       "",
       0,
       0,
       {},
       "stop delivery; intake goes on",
       "Stops delivery: the relay makes no delivery attempt until resumed, also across restarts.\n"
       "Webhooks are still accepted and queued, the dead-letter rules still apply.\n",
       cmdPause},
      {"resume",
       "",
       0,
       0,
       {},
       "deliver again after a pause",
       "Lets delivery run again after a pause.\n",
       cmdResume},
      {"test-forward",
       "",
       0,
       0,
       {},
       "check that the target answers, without sending a message",
       "Has the relay send a HEAD request to its target and shows the outcome. Exits with 1 when\n"
       "no answer came back (any HTTP status counts as an answer).\n",
       cmdTestForward},
      {"backup",
       "FILE",
       1,
       1,
       {},
       "save a consistent copy of the database to FILE",
       "Saves a consistent snapshot of the relay's database, taken while it runs, to FILE (mode\n"
       "0600: it holds every body and signature). The copy is written next to FILE and renamed\n"
       "once complete; a failed backup leaves no file behind. Restore: stop the relay, put the\n"
       "copy in place of its DATABASE_PATH (without the old -wal and -shm files), start it.\n",
       cmdBackup},
  };
  return table;
}

// The words before the operands name a command, or a group of them ("queue", "dead").
const Command* findCommand(const std::vector<std::string>& words, size_t& used) {
  // Two words are tried before one, so "circuit reset" is not taken for "circuit" with an operand.
  // For "circuit 5" the first search finds nothing, the second matches "circuit" with used = 1,
  // and Run then rejects "5" as an unexpected argument.
  if (words.size() >= 2) {
    std::string two = words[0] + " " + words[1];
    for (const auto& cmd : commands())
      if (cmd.name == two) {
        used = 2;
        return &cmd;
      }
  }
  if (!words.empty())
    for (const auto& cmd : commands())
      if (cmd.name == words[0]) {
        used = 1;
        return &cmd;
      }
  return nullptr;
}

// A word is a group when a command name starts with it and a space. That holds for "circuit" too,
// but Run asks only after findCommand has failed, so "circuit" alone remains a command.
bool isGroup(std::string_view word) {
  for (const auto& cmd : commands())
    if (cmd.name.starts_with(std::string(word) + " ")) return true;
  return false;
}

std::string usageLine(const Command& cmd) {
  std::string line = "quilletctl [OPTIONS] " + std::string(cmd.name);
  if (!cmd.operands.empty()) line += " " + std::string(cmd.operands);
  for (Opt o : cmd.options) {
    const OptSpec& s = OptionSpec(o);
    line.append(" [").append(s.name);
    if (!s.meta.empty()) line.append(" ").append(s.meta);
    line.append("]");
  }
  return line;
}

// With an empty group all commands are listed; otherwise those whose name starts with the group's
// word.
std::string commandList(std::string_view group) {
  std::string out;
  for (const auto& cmd : commands()) {
    if (!group.empty() && !cmd.name.starts_with(std::string(group) + " ")) continue;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "  " + std::string(...).
    std::string left = "  ";
    left += cmd.name;
    if (!cmd.operands.empty()) {
      left += ' ';
      left += cmd.operands;
    }
    // Summaries start at column 22. "  queue show ID" has 15 characters and gets 7 spaces; an
    // entry of 22 or more gets two spaces and pushes its summary to the right.
    if (left.size() < 22)
      left.append(22 - left.size(), ' ');
    else
      left += "  ";
    out += left + std::string(cmd.summary) + "\n";
  }
  return out;
}

std::string topHelp() {
  std::string h =
      "Usage: quilletctl [OPTIONS] COMMAND [ARGS]\n"
      "\n"
      "The operator's tool of the quillet webhook relay: it speaks the relay's admin API.\n"
      "\n"
      "Commands:\n";
  h += commandList("");
  h += "\nOptions (with every command):\n";
  for (Opt o : GlobalOptions()) h += OptionLine(OptionSpec(o));
  h += OptionLine(OptionSpec(Opt::Version));
  h += "\n"
       "The admin API's address and token come from --url and --token-file, else from the variables\n"
       "QUILLET_ADMIN_URL and QUILLET_ADMIN_TOKEN, else from ADMIN_ADDR, ADMIN_TLS_ENABLED and\n"
       "ADMIN_TOKEN in the relay's settings file (" +
       std::string(kDefaultEnvFile) +
       ", when readable); the address\n"
       "defaults to " +
       std::string(kDefaultAdminURL) +
       ". The token is never printed and never taken as an argument.\n"
       "\n"
       "Exit status: 0 done, 1 the relay refused or could not be reached, 2 bad usage.\n"
       "Run 'quilletctl COMMAND --help' for a command's options; see quilletctl(1).\n";
  return h;
}

std::string groupHelp(std::string_view group) {
  return "Usage: quilletctl [OPTIONS] " + std::string(group) + " COMMAND [ARGS]\n\nCommands:\n" +
         commandList(group) + "\nRun 'quilletctl " + std::string(group) + " COMMAND --help' for more.\n";
}

std::string commandHelp(const Command& cmd) {
  std::string h = "Usage: " + usageLine(cmd) + "\n\n" + std::string(cmd.details);
  if (!cmd.options.empty()) {
    h += "\nOptions:\n";
    for (Opt o : cmd.options) h += OptionLine(OptionSpec(o));
  }
  h += "\nOptions of every command (--url, --token-file, --json, ...): quilletctl --help\n";
  return h;
}

// The second line points at the nearest help: helpFor "queue" gives "quilletctl queue --help", and
// an empty one the general help.
int usage(std::ostream& err, const std::string& message, const std::string& helpFor = "") {
  err << "quilletctl: " << message << "\n";
  err << "Try 'quilletctl " << (helpFor.empty() ? "" : helpFor + " ") << "--help'.\n";
  return kExitUsage;
}

// At most 18 digits keeps the value below the int64 maximum, which has 19, so an accepted ID
// always fits. Signs and spaces are refused, as is an empty string.
bool isId(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

}  // namespace

// Goes from the cheap checks to the costly ones: options, version and help, the command, its
// operands and option values, then the address and token, and last the request. Wrong usage is
// thus reported without reading the token or contacting the relay.
int Run(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err) {
  auto parsed = ParseArgs(args);
  if (!parsed) return usage(err, parsed.error().Message());
  Parsed& p = *parsed;
  if (p.has(Opt::Version)) {
    out << "quilletctl " << QUILLET_VERSION << "\n";
    return kExitOK;
  }
  std::vector<std::string> words = p.words;
  // "help queue ls" is treated as "queue ls --help", and "help" alone as "--help".
  bool helpWord = !words.empty() && words[0] == "help";
  if (helpWord) words.erase(words.begin());
  const bool wantHelp = helpWord || p.has(Opt::Help);

  size_t used = 0;
  const Command* cmd = findCommand(words, used);
  if (!cmd) {
    if (words.empty()) {
      if (wantHelp) {
        out << topHelp();
        return kExitOK;
      }
      return usage(err, "no command given");
    }
    if (isGroup(words[0])) {
      if (wantHelp && words.size() == 1) {
        out << groupHelp(words[0]);
        return kExitOK;
      }
      if (words.size() == 1) return usage(err, "'" + words[0] + "' needs a command", words[0]);
      return usage(err, "unknown command '" + Printable(words[0] + " " + words[1]) + "'", words[0]);
    }
    return usage(err, "unknown command '" + Printable(words[0]) + "'");
  }
  const std::string name(cmd->name);
  // Comes before the operand checks, so that "queue show --help" works without an ID.
  if (wantHelp) {
    out << commandHelp(*cmd);
    return kExitOK;
  }

  std::vector<std::string> operands(words.begin() + long(used), words.end());
  // The parser accepts any known option with any command; here each one given must be global or
  // listed in the command's row. Without this, --reason on a purge would be ignored and everything
  // deleted.
  for (const auto& [opt, value] : p.values) {
    bool allowed = false;
    for (Opt g : GlobalOptions()) allowed = allowed || g == opt;
    for (Opt o : cmd->options) allowed = allowed || o == opt;
    if (!allowed)
      return usage(err, name + ": " + std::string(OptionSpec(opt).name) + " does not apply here", name);
  }
  if (operands.size() < cmd->minOperands)
    return usage(err, name + ": " + std::string(cmd->operands) + " is missing", name);
  if (operands.size() > cmd->maxOperands)
    return usage(err, name + ": unexpected argument '" + Printable(operands[cmd->maxOperands]) + "'", name);
  // The search matches both "ID" and the optional "[ID]"; in the optional case there may be no
  // operand to check.
  if (cmd->operands.find("ID") != std::string_view::npos && !operands.empty() && !isId(operands[0]))
    return usage(err, name + ": '" + Printable(operands[0]) + "' is not an ID (a whole number)", name);
  if (cmd->operands == "FILE" && operands[0].empty()) return usage(err, name + ": FILE is empty", name);
  if (p.has(Opt::Limit)) {
    auto n = base::ParseInt(p.get(Opt::Limit));
    if (!n || *n < 1 || *n > kMaxLimit)
      return usage(err, name + ": --limit takes a number from 1 to 1000", name);
  }
  if (p.has(Opt::BeforeId) && !isId(p.get(Opt::BeforeId)))
    return usage(err, name + ": --before-id takes an ID (a whole number)", name);
  // An empty value, for instance from an unset shell variable, is refused here and not sent as a
  // filter with nothing in it.
  for (Opt o : {Opt::Reason, Opt::Since, Opt::Until})
    if (p.has(o) && p.get(o).empty())
      return usage(err, name + ": " + std::string(OptionSpec(o).name) + " is empty", name);
  if (!operands.empty() && (p.has(Opt::Reason) || p.has(Opt::Since) || p.has(Opt::Until)))
    return usage(err, name + ": an ID and the filters --reason, --since, --until exclude each other", name);
  if (p.has(Opt::Body) && p.has(Opt::Json))
    return usage(err, name + ": --body and --json exclude each other", name);
  // For the client a duration of 0 means no limit, which a backup of unknown size needs.
  // --timeout, when given, replaces either default.
  base::Duration timeout = cmd->run == cmdBackup ? base::Duration(0) : base::Duration(kDefaultTimeout);
  if (p.has(Opt::Timeout)) {
    auto d = base::ParseDuration(p.get(Opt::Timeout));
    // Zero is refused because the client would take it as no limit at all.
    if (!d || *d <= base::Duration(0))
      return usage(err, "--timeout takes a positive duration such as 30s or 2m", name);
    timeout = *d;
  }

  Sources sources;
  if (p.has(Opt::Url)) sources.urlOption = p.get(Opt::Url);
  if (p.has(Opt::TokenFile)) sources.tokenFileOption = p.get(Opt::TokenFile);
  if (p.has(Opt::EnvFile)) sources.envFileOption = p.get(Opt::EnvFile);
  for (Opt o : {Opt::Url, Opt::TokenFile, Opt::EnvFile, Opt::CaCert})
    if (p.has(o) && p.get(o).empty()) return usage(err, std::string(OptionSpec(o).name) + " is empty", name);
  // Checked up front so that the message names the file and the reason; otherwise a wrong path
  // would surface later as a failed connection.
  if (p.has(Opt::CaCert) && ::access(p.get(Opt::CaCert).c_str(), R_OK) != 0) {
    err << "quilletctl: cannot read the --cacert file " << Printable(p.get(Opt::CaCert)) << ": "
        << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  sources.envURL = env.adminURL;
  sources.envToken = env.adminToken;
  sources.defaultEnvFile = env.defaultEnvFile;
  auto resolved = Resolve(sources);
  if (!resolved) {
    err << "quilletctl: " << Printable(resolved.error().Message()) << "\n";
    return kExitUsage;
  }

  ClientOptions copts{.baseURL = resolved->url,
                      .token = std::move(resolved->token),
                      .caFile = p.has(Opt::CaCert) ? p.get(Opt::CaCert) : "",
                      .timeout = timeout};
  // The client writes its token warning to err, so out carries nothing but the command's answer,
  // also with --json.
  AdminClient client(std::move(copts), err);
  Ctx c{.p = p,
        .cmd = *cmd,
        .operands = operands,
        .out = out,
        .err = err,
        .client = client,
        .json = p.has(Opt::Json)};
  int status = cmd->run(c);
  out.flush();
  return status;
}

}  // namespace ctl

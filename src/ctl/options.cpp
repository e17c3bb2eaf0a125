// quilletctl's option table and its reader.
#include "ctl/options.h"

#include <optional>

#include "ctl/output.h"

namespace ctl {

namespace {

// One table drives both parsing and help: a row ties an option's spelling to its enum value, the
// name of its argument and its help text. ParseArgs looks names up here and fills a Parsed with
// option values and plain words, while OptionLine turns a row into a line of help. An empty meta
// marks a switch, and that alone decides whether the parser takes a value. Values are kept as raw
// text: ranges, times and whether an option suits the command are not checked here.
const OptSpec kOptions[] = {
    {"--url", Opt::Url, "URL", "admin API address, e.g. http://127.0.0.1:9091 or https://relay.example:9091"},
    {"--token-file", Opt::TokenFile, "FILE", "read the admin token from FILE (its first line)"},
    {"--env-file", Opt::EnvFile, "FILE",
     "read ADMIN_ADDR, ADMIN_TLS_ENABLED, ADMIN_TOKEN from this settings file"},
    {"--cacert", Opt::CaCert, "FILE",
     "trust the PEM certificates in FILE for https:// instead of the system's"},
    {"--timeout", Opt::Timeout, "DURATION",
     "give up after DURATION, e.g. 30s or 2m (default 5m; backup: none)"},
    {"--json", Opt::Json, "", "print the relay's JSON answer unchanged (for scripts)"},
    {"--help", Opt::Help, "", "show help (after a command: that command's help)"},
    {"--version", Opt::Version, "", "print the version"},
    {"--limit", Opt::Limit, "N", "show at most N rows, 1 to 1000 (the relay's default: 50)"},
    {"--before-id", Opt::BeforeId, "ID", "the next page: the rows that follow row ID in the listing"},
    {"--all", Opt::All, "", "every row, fetched page by page (--limit sets the page size, default 1000)"},
    {"--reason", Opt::Reason, "REASON",
     "only dead letters moved for REASON: max_age, max_bytes, manual, rejected"},
    {"--since", Opt::Since, "TIME",
     "only dead letters moved at or after TIME (RFC 3339, e.g. 2027-01-03T10:00:00Z)"},
    {"--until", Opt::Until, "TIME", "only dead letters moved before TIME (RFC 3339)"},
    {"--body", Opt::Body, "", "write only the message body, as raw bytes (e.g. > message.xml)"},
};

const Opt kGlobalOptions[] = {Opt::Url,     Opt::TokenFile, Opt::EnvFile, Opt::CaCert,
                              Opt::Timeout, Opt::Json,      Opt::Help};

}  // namespace

std::span<const OptSpec> Options() {
  return kOptions;
}

std::span<const Opt> GlobalOptions() {
  return kGlobalOptions;
}

// An Opt without a row falls back to the first one, so a new enum value needs its row in kOptions
// or its help would show --url.
const OptSpec& OptionSpec(Opt o) {
  for (const auto& s : kOptions)
    if (s.opt == o) return s;
  return kOptions[0];
}

base::Result<Parsed> ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty argument and a lone "-" are too short to be options and count as words. Words and
    // options may be mixed in any order until "--", after which even "--json" is a word.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      p.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Only the first '=' splits, so a value may contain more of them. "--limit=" yields an empty
    // value, which still counts as given.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    // Tested before the table lookup, so that "--token x" and "--token=x" both get this
    // explanation instead of the unknown-option message.
    if (name == "--token")
      return base::Fail(
          "there is no --token option, as a process listing would show the token: use --token-file FILE or "
          "QUILLET_ADMIN_TOKEN");
    const OptSpec* found = nullptr;
    for (const auto& s : kOptions)
      if (s.name == name) found = &s;
    // The name is raw user input here, hence Printable; the messages below print it as it is
    // because it has matched a row.
    if (!found) return base::Fail("unknown option " + Printable(name));
    if (found->meta.empty()) {
      if (inlineValue) return base::Fail("option " + name + " takes no value");
      p.values[found->opt] = "";
      continue;
    }
    // A repeated option overwrites the earlier value: "--limit 5 --limit 9" keeps 9.
    if (inlineValue) {
      p.values[found->opt] = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even with a leading dash, and the
      // increment keeps the loop from reading it again.
      p.values[found->opt] = args[++i];
    } else {
      return base::Fail("option " + name + " needs a value (" + std::string(found->meta) + ")");
    }
  }
  return p;
}

std::string OptionLine(const OptSpec& s) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "  " + std::string(...).
  std::string left = "  ";
  if (s.name == "--help")
    left += "-h, --help";
  else
    left += s.name;
  if (!s.meta.empty()) {
    left += ' ';
    left += s.meta;
  }
  // Help texts start at column 22: "  --limit N" has 11 characters and gets 11 spaces. A longer
  // left part is followed by two spaces instead.
  if (left.size() < 22)
    left.append(22 - left.size(), ' ');
  else
    left += "  ";
  left += s.help;
  left += '\n';
  return left;
}

}  // namespace ctl

// quilletctl's options: the table of them, the reader of a command line into options and
// words, and each option's line in the help.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ctl {

enum class Opt {
  Url,
  TokenFile,
  EnvFile,
  CaCert,
  Timeout,
  Json,
  Help,
  Version,
  Limit,
  BeforeId,
  All,
  Reason,
  Since,
  Until,
  Body
};

struct OptSpec {
  std::string_view name;
  Opt opt;
  std::string_view meta;  // the value's name; empty for a switch
  std::string_view help;
};

struct Parsed {
  std::map<Opt, std::string> values;  // a switch maps to ""
  std::vector<std::string> words;     // command words, then operands
  bool has(Opt o) const { return values.count(o) != 0; }
  const std::string& get(Opt o) const { return values.at(o); }
};

// Every option, in the order the help lists them.
std::span<const OptSpec> Options();
// The options every command takes.
std::span<const Opt> GlobalOptions();
// The table's row for o.
const OptSpec& OptionSpec(Opt o);
// Splits a command line into options (with their values) and words; an unknown option, a value
// given to a switch or a value missing fails with the message to print.
base::Result<Parsed> ParseArgs(const std::vector<std::string>& args);
// The option's line in the help: its name and value, then what it does.
std::string OptionLine(const OptSpec& s);

}  // namespace ctl

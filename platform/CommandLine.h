// A program's command line as QCommandLineParser reads it, handed over in
// the order typed.
//
// QCommandLineParser reads a whole line at once and keeps the options it
// knows, the names it does not know and the other arguments in three lists
// of their own, with no trace of where each stood. The programs answer the
// first fault typed and let a later option override an earlier one, so each
// argument is given to the parser on its own, with the next one where an
// option takes it as its value; what the parser found in it is one item.
//
// Only these forms are options: "-x" for a name of one letter, "--name" and
// "--name=value" for a longer one. The parser would also take "--x",
// "-name" or "-x=value"; the programs never have, so those are unknown.
// Arguments are bytes: they pass through the parser one byte a character,
// and come back as they were typed, whatever their encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CommandLineOption {
  std::vector<std::string> Names; // without dashes: "q", "quiet"
  std::string ValueName;          // what the value is ("SECONDS"); empty: none taken
};

struct CommandLineItem {
  enum class Kind {
    Option,     // one of the options read for
    Unknown,    // any other argument that begins with '-' (but "-" alone)
    Argument,   // an argument that is no option, and any after the options' end
    OptionsEnd, // "--", where the options end
  };
  Kind What = Kind::Argument;
  std::size_t Option = 0; // Option: its index among the options read for
  std::string Typed;      // the argument as typed ("--timeout=5", "-q", "x")
  // Option: its value, "=value" or the next argument, whatever that is; none
  // when the line ended first. An option that takes none has one only when
  // typed with "=value", for its program to refuse.
  std::optional<std::string> Value;
  bool Attached = false; // the value was typed as "=value"
};

// What "--" is: the end of the options (and "--=value" with it: its name is
// "--" too), or an argument like any other, after which options go on.
enum class DoubleDash { EndsOptions, IsAnArgument };

// The arguments argv[1] ... argv[argc - 1], one item each, but for an
// option's value taken from the next argument.
std::vector<CommandLineItem> ReadCommandLine(const std::vector<CommandLineOption>& options,
                                             int argc, const char* const* argv,
                                             DoubleDash doubleDash);

} // namespace platform

/*
 * Each argument after argv[0] is parsed on its own by one QCommandLineParser set up with the given
 * options, and what the parser reports about it decides the item's kind. Options typed in a form
 * other than "-x" or "--name" become Unknown. An option's value comes from its "=value" or from
 * the next argument. Once an item is OptionsEnd, every later argument becomes an Argument without
 * being parsed.
 */
#include "platform/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <stdexcept>

namespace platform {

namespace {

using Kind = CommandLineItem::Kind;

// One byte a character, so that no argument is changed on its way.
QString Characters(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

std::vector<CommandLineItem> ReadCommandLine(const std::vector<CommandLineOption>& options,
                                             int argc, const char* const* argv,
                                             DoubleDash doubleDash) {
  QCommandLineParser parser;
  // "-name" is one name, as "--name" is, never the letters of several.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const CommandLineOption& option : options) {
    QStringList names;
    for (const std::string& name : option.Names)
      names << Characters(name);
    // Qt refuses an option that has no name or a name clashing with one added before; the options
    // are fixed by the program, so this is a program fault.
    if (!parser.addOption(QCommandLineOption(names, QString(), Characters(option.ValueName))))
      throw std::logic_error("the option " + option.Names.front() + " is not a valid one");
  }
  // Gives the index of the first option that carries the name. Names are unique, since addOption
  // refused clashes.
  const auto indexOf = [&options](const QString& name) {
    for (std::size_t at = 0; at < options.size(); ++at)
      for (const std::string& known : options[at].Names)
        if (Characters(known) == name) return at;
    throw std::logic_error("the parser found an option it was not given");
  };
  // parse skips its first entry as the program's name, so the argument goes second.
  const QString program = argc > 0 ? Characters(argv[0]) : QString();

  std::vector<CommandLineItem> items;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    CommandLineItem item;
    item.Typed = argv[i];
    if (optionsEnded) {
      items.push_back(std::move(item));
      continue;
    }
    parser.parse({program, Characters(item.Typed)});
    if (!parser.optionNames().isEmpty()) {
      const QString name = parser.optionNames().front();
      const bool typedLong = item.Typed.starts_with("--");
      // "--timeout" gives the name "timeout", so Option; "--q" gives "q", so Unknown; "-q" has
      // size 2 and name "q", so Option; "-quiet" and "-q=5" fail both tests, so Unknown.
      const bool usualForm =
          typedLong ? name.size() > 1 : name.size() == 1 && item.Typed.size() == 2;
      item.What = usualForm ? Kind::Option : Kind::Unknown;
    } else if (!parser.unknownOptionNames().isEmpty()) {
      // "--=value" ends the options only when "--" does; any other unknown name stays Unknown.
      item.What = doubleDash == DoubleDash::EndsOptions && item.Typed.starts_with("--=")
                      ? Kind::OptionsEnd
                      : Kind::Unknown;
    } else if (!parser.positionalArguments().isEmpty()) {
      item.What = Kind::Argument;
    } else { // "--": the parser found nothing in it but the options' end
      item.What = doubleDash == DoubleDash::EndsOptions ? Kind::OptionsEnd : Kind::Argument;
    }

    if (item.What == Kind::Option) {
      item.Option = indexOf(parser.optionNames().front());
      // "--timeout=5" has '=' at 9, so Value is "5"; an option that takes no value keeps it for
      // its program to refuse.
      const std::size_t equals = item.Typed.find('=');
      item.Attached = equals != std::string::npos;
      if (item.Attached) {
        item.Value = item.Typed.substr(equals + 1);
      } else if (!options[item.Option].ValueName.empty() && i + 1 < argc) {
        // The parser takes the next argument as the value whatever it is
        // ("--", "-q" or ""), and so do the programs.
        item.Value = argv[++i];
      }
    }
    // Only an OptionsEnd item sets this, and nothing clears it.
    optionsEnded = item.What == Kind::OptionsEnd;
    items.push_back(std::move(item));
  }
  return items;
}

} // namespace platform

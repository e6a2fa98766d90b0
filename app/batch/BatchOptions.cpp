/*
 * Turns farnpost-batch's command line into Arguments. Rows pairs each option's names and value
 * name with an effect that writes into Arguments. Options() hands the names to
 * platform::ReadCommandLine, and Parse applies each item it returns in the order typed, then
 * checks the options that must or must not go together. Every fault goes through Refuse and Fail
 * to exit status 2. Help and version print their text and end through EndShown.
 */
#include "app/batch/BatchOptions.h"

#include "app/frontend/VisibleText.h"
#include "app/ledger/RunReport.h"
#include "platform/CommandLine.h"
#include "smtp/AddressSyntax.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#ifndef FARNPOST_VERSION
// Used only when the build defines no version; --version prints it.
#define FARNPOST_VERSION "1.0"
#endif

namespace batchoptions {

namespace {

// Upper bound for every numeric option and for each retry wait. It also keeps the casts to int for
// --test-count, --retries and --max from losing value.
constexpr uint32_t LargestNumber = 1000000;

// Written unchanged by -h/--help. Its option list and exit statuses are kept in step by hand with
// Rows and the Exit constants.
constexpr const char* Usage = R"(Usage: farnpost-batch [OPTIONS] [FOLDER]

Sends the mails of the control file Farnpost.IN in FOLDER (default: the
current folder) without a window, as the window's "Start!" does, and logs
the run to Farnpost.OUT there. "Connection Required. Connect?" is answered
yes; a host name that does not resolve ends the run, nothing more sent. Ports 465 and 587, and
the servers of ~/.config/farnpost/accounts, are reached over TLS with a
login (see farnpost(1)); a password is never asked for.

Options:
  -q, --quiet            print only the problems (failed mails, mails with
                         files not found) and then the summary; nothing
                         when every mail was sent with all its files
      --timeout SECONDS  the longest wait for the server: the host lookup,
                         the connect, the TLS handshake, the greeting and
                         each whole reply must each come within SECONDS, or
                         the mail fails and the next one connects anew;
                         while a mail's text goes out, every piece the
                         server takes starts the wait again (default 300;
                         0: wait for ever)
      --rate N           send at most N mails a minute, spaced evenly
      --preview DIR      send nothing: write every mail to DIR as NNN.eml
                         (the message as a server stores it) and NNN.env
                         (its MAIL FROM and RCPT TO lines and its Message-ID),
                         and report what a look over the control file finds:
                         recipients listed twice, addresses that are not
                         valid, attachments not found, the mails' sizes; DIR
                         must hold no such files of an earlier preview
      --body FILE        every mail's text is FILE's (default: Farnpost.TXT
                         in FOLDER when it is there, else the fixed lines)
      --fields FILE      each recipient's fields for the placeholders of
                         the text and the subject ({name}, {email},
                         {Column}, {Column|default}, {{ and }} for braces)
                         are FILE's, a table as spreadsheets export it
                         (default: Farnpost.CSV in FOLDER when it is
                         there); a placeholder or a row that would make a
                         mail go out wrong or incomplete stops the run
                         before anything is sent (exit status 2)
      --test ADDRESS     send the first mails to ADDRESS instead of their
                         recipients, each complete with its own text and
                         files, the subject beginning "[Test for <the
                         recipient>]"; the journal keeps nothing of it, so
                         the real run that follows sends every mail
      --test-count N     with --test, that many of the first mails
                         (default 1)
      --resume           send only the mails that the journal Farnpost.JNL
                         does not show accepted by the server; a mail that
                         was cut off while it was being sent (its
                         outcome unknown) is named and not sent again
      --resend-unknown   with --resume, send those mails too
      --send-again       send every mail, though the journal shows mails of
                         this mailing accepted: without --resume or this,
                         a run over a mailing that went out (wholly or in
                         part) sends nothing and ends with exit status 4,
                         so that nobody gets a mail twice by a repeated
                         command
      --allow-missing    send the mails whose attachment lines name no
                         readable file without those files; without it, such
                         a line stops the run before anything is sent (exit
                         status 2, the lines on standard error and in the
                         log), so that nobody gets a mail without the file
                         meant for them
      --retries N        try a mail that failed for now (a 4xx reply, a
                         lost connection, a time-out) up to N more times
                         later in the run, the other mails going on
                         meanwhile (default 3; 0: never); a refused or
                         unanswered connect is tried again N times for
                         the run as a whole, then the run ends
      --retry-waits LIST the waits in seconds before the first, second, ...
                         try again, separated by commas; the last one
                         repeats (default 60,300,900)
      --max N            hand at most N mails to the server in this run
                         (every try counts), then stop; --resume sends the
                         rest later
      --max-time SECONDS begin no mail and no try again after SECONDS
      --report FILE      write one record per mail to FILE: JSON Lines
                         (.jsonl, .ndjson, .json) or CSV (.csv)
  -h, --help             show this text and end
  -V, --version          show the version and end

Every run keeps its journal in FOLDER/Farnpost.JNL: each mail's state,
on the disk before the step that depends on it.

Exit status: 0 every mail accepted with all its files (with --resume: now
or before); 1 some mails failed, or their outcome is unknown, or went
without a file (--allow-missing); 2 the run could not start (bad options,
no control file, log, journal or report not creatable, mail text unusable,
a fault in the accounts file, a login with no password source, attachment
lines that name no readable file without --allow-missing, placeholders or
fields that cannot be filled for every mail);
3 the run stopped at --max or --max-time with mails left (--resume sends
them); 4 the run as a whole was refused (the login, the sender, the
server's certificate): the rest were not sent; or nothing was sent because
the journal shows mails of this mailing accepted (--resume, --send-again); 5 standard output could
not be written (the log still has the run).
)";

// Ends after the help or the version text, which must have got there.
[[noreturn]] void EndShown() {
  // A text longer than the buffer was written past it: its failure shows
  // in the error flag, not in the flush.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  // A reader that closed the pipe (EPIPE) counts as success, as in BatchFrontEnd; any other
  // failure means the text did not arrive.
  if (failed && errno != EPIPE) {
    std::fprintf(stderr, "farnpost-batch: cannot write to standard output: %s\n",
                 std::strerror(errno));
    std::exit(ExitOutputLost);
  }
  // Help and version are complete runs, so they end with the same status as a run that sent every
  // mail.
  std::exit(ExitSent);
}

// A fault in the command line.
[[noreturn]] void Refuse(const std::string& text) {
  // Going through Fail means the text is made visible and the status is ExitNotStarted.
  Fail(text + " (see farnpost-batch --help)");
}

// Accepts only a plain decimal that fills the whole text and lies within [least, LargestNumber].
// With least 1: "30s" stops at used=2 against size 3 and is refused; "0" is below least and
// refused; "99999999999999999999" makes stoul throw, used is reset to 0, and it is refused.
uint32_t Number(const std::string& option, const std::string& text, uint32_t least) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    // The first character must be a digit because stoul on its own skips leading blanks and takes
    // a sign, and "-5" would wrap to a huge unsigned value.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < least || value > LargestNumber)
    Refuse(option + " needs a whole number from " + std::to_string(least) + " to " +
           std::to_string(LargestNumber) + ", not '" + text + "'");
  // The range check above guarantees the value fits in uint32_t.
  return static_cast<uint32_t>(value);
}

// Splits the list at each comma and checks every piece as a number from 0. "60,300" gives
// {60,300}, "5" gives {5}, and "60,,900" or a trailing comma yields an empty piece that Number
// refuses.
std::vector<uint32_t> Waits(const std::string& option, const std::string& text) {
  std::vector<uint32_t> waits;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    // For the last piece comma is npos, so the length comma - at is huge and substr takes the rest
    // of the text.
    waits.push_back(Number(option, text.substr(at, comma - at), 0));
    if (comma == std::string::npos) return waits;
    at = comma + 1;
  }
}

// An option as typed, for its effect: its name ("--timeout") and its value
// (empty for an option that takes none).
struct Given {
  std::string Option;
  // Holds item.Value or empty. A switch typed with "=value" still receives that value here before
  // Parse refuses it.
  std::string Value;
};

// An option's row: its names, what its value is (none for a switch), and
// what it does to the arguments, refusing a value that cannot be.
struct Row {
  platform::CommandLineOption Option;
  void (*Effect)(Arguments& arguments, const Given& given);
};

// ReadCommandLine reports an option as its index into the list that Options() builds in this
// order, and Parse uses that index to pick the row. Reordering must keep both in step. The lambdas
// capture nothing, so they convert to the Effect function pointer.
const Row Rows[] = {
    {{{"q", "quiet"}, ""}, [](Arguments& a, const Given&) { a.Display.Quiet = true; }},
    {{{"timeout"}, "SECONDS"},
     [](Arguments& a, const Given& g) { a.TimeOut = Number(g.Option, g.Value, 0); }},
    {{{"rate"}, "N"},
     [](Arguments& a, const Given& g) { a.Display.RatePerMinute = Number(g.Option, g.Value, 1); }},
    {{{"preview"}, "DIR"},
     [](Arguments& a, const Given& g) {
       a.Preview = g.Value;
       // "--preview=" gives an empty value, which is refused rather than meaning the current
       // folder.
       if (a.Preview.empty()) Refuse("--preview needs a folder");
       a.Display.Preview = true;
     }},
    {{{"body"}, "FILE"},
     [](Arguments& a, const Given& g) {
       a.Body = g.Value;
       if (a.Body.empty()) Refuse("--body needs a file");
     }},
    {{{"fields"}, "FILE"},
     [](Arguments& a, const Given& g) {
       a.Fields = g.Value;
       if (a.Fields.empty()) Refuse("--fields needs a file");
     }},
    {{{"test"}, "ADDRESS"},
     [](Arguments& a, const Given& g) {
       a.Test = g.Value;
       // The address is checked for mailbox syntax here, so a bad one stops the run before
       // anything is sent.
       if (!addresssyntax::IsMailbox(a.Test))
         Refuse("--test needs an address to send the test to, not '" + a.Test + "'");
     }},
    {{{"test-count"}, "N"},
     [](Arguments& a, const Given& g) {
       // The least value of 1 leaves TestCount at 0 only when the option was never given, which is
       // what the check in Parse relies on.
       a.TestCount = static_cast<int>(Number(g.Option, g.Value, 1));
     }},
    {{{"resume"}, ""}, [](Arguments& a, const Given&) { a.Resume = true; }},
    {{{"resend-unknown"}, ""}, [](Arguments& a, const Given&) { a.ResendUnknown = true; }},
    {{{"send-again"}, ""}, [](Arguments& a, const Given&) { a.SendAgain = true; }},
    {{{"allow-missing"}, ""}, [](Arguments& a, const Given&) { a.AllowMissing = true; }},
    {{{"retries"}, "N"},
     [](Arguments& a, const Given& g) {
       // Unlike --max and --test-count, 0 is allowed and means no retries.
       a.Retries = static_cast<int>(Number(g.Option, g.Value, 0));
     }},
    {{{"retry-waits"}, "LIST"},
     [](Arguments& a, const Given& g) { a.RetryWaits = Waits(g.Option, g.Value); }},
    {{{"max"}, "N"},
     [](Arguments& a, const Given& g) { a.Max = static_cast<int>(Number(g.Option, g.Value, 1)); }},
    {{{"max-time"}, "SECONDS"},
     [](Arguments& a, const Given& g) { a.MaxTime = Number(g.Option, g.Value, 1); }},
    {{{"report"}, "FILE"},
     [](Arguments& a, const Given& g) {
       a.Report = g.Value;
       // The format is judged from the file name alone; a name with any other ending is refused.
       if (!RunReport::FormatOf(a.Report))
         Refuse("--report needs a file named .jsonl, .ndjson, .json or .csv, not '" + a.Report +
                "'");
     }},
    // Shown even when given a value, and before anything typed after them is looked at.
    {{{"h", "help"}, ""},
     [](Arguments&, const Given&) {
       std::fputs(Usage, stdout);
       EndShown();
     }},
    {{{"V", "version"}, ""},
     [](Arguments&, const Given&) {
       std::printf("farnpost-batch %s\n", FARNPOST_VERSION);
       EndShown();
     }},
};

const std::vector<platform::CommandLineOption>& Options() {
  // Built once, on the first call, from each row's option in Rows order.
  static const std::vector<platform::CommandLineOption> options = [] {
    std::vector<platform::CommandLineOption> list;
    for (const Row& row : Rows)
      list.push_back(row.Option);
    return list;
  }();
  return options;
}

// An argument as the refusals name it: an option without its "=value".
std::string NameOf(const std::string& typed) {
  // "--timeout=5" becomes "--timeout". Short forms such as "-q" are left as typed.
  return typed.starts_with("--") ? typed.substr(0, typed.find('=')) : typed;
}

} // namespace

// The text goes through VisibleText before printing, because it may quote an argument or a
// system's message.
void Fail(const std::string& text) {
  // It may quote an argument or a system's message.
  std::fprintf(stderr, "farnpost-batch: %s\n", VisibleText(text).c_str());
  std::exit(ExitNotStarted);
}

Arguments Parse(int argc, char** argv) {
  using Kind = platform::CommandLineItem::Kind;
  Arguments arguments;
  bool folderGiven = false;
  for (const platform::CommandLineItem& item :
       platform::ReadCommandLine(Options(), argc, argv, platform::DoubleDash::EndsOptions)) {
    switch (item.What) {
    // The marker itself needs nothing; ReadCommandLine has already sorted the items that follow
    // it.
    case Kind::OptionsEnd:
      break;
    case Kind::Argument:
      // The first folder is kept; a second one is named in the refusal.
      if (folderGiven) Refuse("one folder only, not also '" + item.Typed + "'");
      // An unset variable in a script ("$DIR"), not the current folder.
      if (item.Typed.empty()) Refuse("the folder name is empty");
      arguments.Folder = item.Typed;
      folderGiven = true;
      break;
    case Kind::Unknown:
      // Refuse does not return, so control never falls into the Option case.
      Refuse("unknown option '" + NameOf(item.Typed) + "'");
    case Kind::Option: {
      const Row& row = Rows[item.Option];
      const std::string option = NameOf(item.Typed);
      const bool takesValue = !row.Option.ValueName.empty();
      if (takesValue && !item.Value) Refuse(option + " needs a value");
      // The effect runs before the no-value check. -h or -V given a value therefore still print
      // and end, while other switches set their flag and are then refused.
      row.Effect(arguments, {option, item.Value.value_or("")});
      if (!takesValue && item.Value) Refuse(option + " takes no value");
      break;
    }
    }
  }
  // The pairing checks run after every option has been read, so they hold whatever order the
  // options were typed in.
  if (arguments.ResendUnknown && !arguments.Resume) Refuse("--resend-unknown goes with --resume");
  // A TestCount above 0 can only come from --test-count, whose least value is 1.
  if (arguments.TestCount > 0 && arguments.Test.empty()) Refuse("--test-count goes with --test");
  // Copied so that the front end's mail lines name the test address the mails went to.
  arguments.Display.TestAddress = arguments.Test;
  if (!arguments.Test.empty() && !arguments.Preview.empty())
    Refuse("--test sends, --preview sends nothing: give one of them");
  if (arguments.SendAgain && arguments.Resume)
    Refuse("--send-again sends every mail, --resume only the rest: give one of them");
  return arguments;
}

} // namespace batchoptions

// farnpost-batch: one distribution run in a folder, with no window, for
// scripts and schedules. The run is the window's own (DistributionRun); only
// how its questions are answered and where its progress shows differ.
//
// Exit status: 0 when every mail was sent, 1 when some failed, 2 when the
// run could not start (bad options, folder, control file, mail text or
// log), 3 when it stopped at its limit (--max, --max-time) with mails left
// for a resumed run, 4 when the run as a whole was refused (the login, the
// sender, the server's certificate) or sent nothing because mails of its
// mailing went out before, 5 when the report on standard output
// could not be written.
#include "app/batch/BatchFrontEnd.h"
#include "app/run/DistributionRun.h"
#include "app/compose/MailPreview.h"
#include "app/ledger/RunReport.h"
#include "app/frontend/VisibleText.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "smtp/AddressSyntax.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef FARNPOST_VERSION
#define FARNPOST_VERSION "1.0"
#endif

namespace {

constexpr int ExitSent = 0;
constexpr int ExitSomeFailed = 1;
constexpr int ExitNotStarted = 2;
constexpr int ExitAtLimit = 3;
constexpr int ExitRefused = 4;
constexpr int ExitOutputLost = 5;

constexpr int DefaultRetries = 3;

// RFC 5321 (4.5.3.2) gives most replies five minutes or more.
constexpr uint32_t DefaultTimeOut = 300;
constexpr uint32_t LargestNumber = 1000000;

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

struct Arguments {
  BatchFrontEnd::Options Display;
  uint32_t TimeOut = DefaultTimeOut;
  std::string Preview;
  std::string Body;
  std::string Fields;
  std::string Test;
  int TestCount = 0;
  std::string Folder;
  bool Resume = false;
  bool ResendUnknown = false;
  bool SendAgain = false;
  bool AllowMissing = false;
  int Retries = DefaultRetries;
  std::vector<uint32_t> RetryWaits = {60, 300, 900};
  int Max = 0;
  uint32_t MaxTime = 0;
  std::string Report;
};

[[noreturn]] void Fail(const std::string& text) {
  // It may quote an argument or a system's message.
  std::fprintf(stderr, "farnpost-batch: %s\n", VisibleText(text).c_str());
  std::exit(ExitNotStarted);
}

// Ends after the help or the version text, which must have got there.
[[noreturn]] void EndShown() {
  // A text longer than the buffer was written past it: its failure shows
  // in the error flag, not in the flush.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (failed && errno != EPIPE) {
    std::fprintf(stderr, "farnpost-batch: cannot write to standard output: %s\n",
                 std::strerror(errno));
    std::exit(ExitOutputLost);
  }
  std::exit(ExitSent);
}

// A fault in the command line.
[[noreturn]] void Refuse(const std::string& text) {
  Fail(text + " (see farnpost-batch --help)");
}

uint32_t Number(const std::string& option, const std::string& text, uint32_t least) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') value = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < least || value > LargestNumber)
    Refuse(option + " needs a whole number from " + std::to_string(least) + " to " +
           std::to_string(LargestNumber) + ", not '" + text + "'");
  return static_cast<uint32_t>(value);
}

std::vector<uint32_t> Waits(const std::string& option, const std::string& text) {
  std::vector<uint32_t> waits;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    waits.push_back(Number(option, text.substr(at, comma - at), 0));
    if (comma == std::string::npos) return waits;
    at = comma + 1;
  }
}

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  bool folderGiven = false;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> attached;
    if (!optionsEnd && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      attached = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    const auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 >= argc) Refuse(arg + " needs a value");
      return argv[++i];
    };
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      if (folderGiven) Refuse("one folder only, not also '" + arg + "'");
      // An unset variable in a script ("$DIR"), not the current folder.
      if (arg.empty()) Refuse("the folder name is empty");
      arguments.Folder = arg;
      folderGiven = true;
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(Usage, stdout);
      EndShown();
    } else if (arg == "-V" || arg == "--version") {
      std::printf("farnpost-batch %s\n", FARNPOST_VERSION);
      EndShown();
    } else if (arg == "-q" || arg == "--quiet") {
      arguments.Display.Quiet = true;
    } else if (arg == "--timeout") {
      arguments.TimeOut = Number(arg, value(), 0);
    } else if (arg == "--rate") {
      arguments.Display.RatePerMinute = Number(arg, value(), 1);
    } else if (arg == "--preview") {
      arguments.Preview = value();
      if (arguments.Preview.empty()) Refuse("--preview needs a folder");
      arguments.Display.Preview = true;
    } else if (arg == "--resume") {
      arguments.Resume = true;
    } else if (arg == "--resend-unknown") {
      arguments.ResendUnknown = true;
    } else if (arg == "--send-again") {
      arguments.SendAgain = true;
    } else if (arg == "--allow-missing") {
      arguments.AllowMissing = true;
    } else if (arg == "--retries") {
      arguments.Retries = static_cast<int>(Number(arg, value(), 0));
    } else if (arg == "--retry-waits") {
      arguments.RetryWaits = Waits(arg, value());
    } else if (arg == "--max") {
      arguments.Max = static_cast<int>(Number(arg, value(), 1));
    } else if (arg == "--max-time") {
      arguments.MaxTime = Number(arg, value(), 1);
    } else if (arg == "--report") {
      arguments.Report = value();
      if (!RunReport::FormatOf(arguments.Report))
        Refuse("--report needs a file named .jsonl, .ndjson, .json or .csv, not '" +
               arguments.Report + "'");
    } else if (arg == "--fields") {
      arguments.Fields = value();
      if (arguments.Fields.empty()) Refuse("--fields needs a file");
    } else if (arg == "--test") {
      arguments.Test = value();
      if (!addresssyntax::IsMailbox(arguments.Test))
        Refuse("--test needs an address to send the test to, not '" + arguments.Test + "'");
    } else if (arg == "--test-count") {
      arguments.TestCount = static_cast<int>(Number(arg, value(), 1));
    } else if (arg == "--body") {
      arguments.Body = value();
      if (arguments.Body.empty()) Refuse("--body needs a file");
    } else {
      Refuse("unknown option '" + arg + "'");
    }
    if (attached &&
        (arg == "-q" || arg == "--quiet" || arg == "--resume" || arg == "--resend-unknown" ||
         arg == "--send-again" || arg == "--allow-missing"))
      Refuse(arg + " takes no value");
  }
  if (arguments.ResendUnknown && !arguments.Resume) Refuse("--resend-unknown goes with --resume");
  if (arguments.TestCount > 0 && arguments.Test.empty()) Refuse("--test-count goes with --test");
  arguments.Display.TestAddress = arguments.Test;
  if (!arguments.Test.empty() && !arguments.Preview.empty())
    Refuse("--test sends, --preview sends nothing: give one of them");
  if (arguments.SendAgain && arguments.Resume)
    Refuse("--send-again sends every mail, --resume only the rest: give one of them");
  return arguments;
}

// The preview folder, named from where the program was started, made when missing.
std::string PreviewFolder(const std::string& given) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(given, error);
  if (!error) std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder))
    Fail("cannot make the preview folder " + given + ": " +
         (error ? error.message() : std::string("not a folder")));
  // Two runs' mails side by side could not be told apart; the earlier ones
  // are the user's to keep or remove.
  if (const std::string earlier = preview::EarlierPreviewFile(folder.string()); !earlier.empty())
    Fail("the preview folder " + given + " holds the mails of an earlier preview (" + earlier +
         "); name an empty folder, or remove them first");
  return folder.lexically_normal().string();
}

} // namespace

int main(int argc, char** argv) {
  platform::OpenClosedStandardFiles();
  const Arguments arguments = Parse(argc, argv);
  // The preview folder is named from where the program was started.
  std::string preview;
  if (!arguments.Preview.empty()) preview = PreviewFolder(arguments.Preview);
  // So is the text file; whether it can be read, the run finds out and says.
  const auto fromStart = [](const std::string& given) {
    if (given.empty()) return given;
    std::error_code error;
    const std::string path = std::filesystem::absolute(given, error).lexically_normal().string();
    return error ? given : path;
  };
  const std::string body = fromStart(arguments.Body);
  const std::string fields = fromStart(arguments.Fields);
  // So is the report. The run makes it once it owns the folder, before its
  // first mail: a run kept out by another changes no file of that one's.
  std::string report;
  if (!arguments.Report.empty()) {
    std::error_code error;
    report = std::filesystem::absolute(arguments.Report, error).lexically_normal().string();
    if (error) report = arguments.Report;
  }
  if (!arguments.Folder.empty() && ::chdir(arguments.Folder.c_str()) != 0)
    Fail("cannot enter the folder " + arguments.Folder + ": " + std::strerror(errno));

  // Core only: the run needs the event loop, never a display.
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("farnpost-batch");

  BatchFrontEnd frontEnd(arguments.Display, stdout, stderr);
  DistributionRun run(frontEnd);
  // Nobody answers an error box here: the close sequence always ends.
  run.SetUnattended();
  run.KVSMTP1->WaitLimit = arguments.TimeOut * 1000;
  run.PreviewFolder = preview;
  run.BodyFile = body;
  run.FieldsFile = fields;
  run.TestAddress = arguments.Test;
  run.TestCount = std::max(arguments.TestCount, 1);
  run.Ledger.Resume = arguments.Resume;
  run.Ledger.ResendUnknown = arguments.ResendUnknown;
  run.Ledger.SendAgain = arguments.SendAgain;
  run.Retries = arguments.Retries;
  run.RetryWaits = arguments.RetryWaits;
  run.MaxMails = arguments.Max;
  run.MaxSeconds = arguments.MaxTime;
  run.StopOnRefusedSender = true;
  run.WayOn = "--resume sends the rest";
  run.Ledger.AsksAboutEarlierRuns = false;
  run.Ledger.AllowMissing = arguments.AllowMissing;
  run.Ledger.AsksAboutMissingFiles = false;
  run.Ledger.ReportPath = report;
  frontEnd.Watch(run);
  frontEnd.SetTotal(arguments.Test.empty()
                        ? DistributionRun::CountMails()
                        : std::min(DistributionRun::CountMails(), run.TestCount));

  // A termination signal ends the run as a close request ends a window's:
  // the wait in progress ends, the rest of the mails fail, the log is closed.
  platform::TerminationSignals terminationSignals([&run] { run.RequestClose(); });
  // A reader of the output that goes away must not end the run half way.
  std::signal(SIGPIPE, SIG_IGN);

  bool escaped = false;
  try {
    run.Button1Click();
  } catch (const std::exception& error) {
    escaped = true;
    // A log that could not be created has said so already.
    if (!(frontEnd.Ended() == 0 && frontEnd.Told())) frontEnd.Tell(error.what());
  }
  try {
    bool canClose = true;
    run.FormCloseQuery(canClose);
  } catch (const std::exception& error) {
    frontEnd.Tell(error.what());
    escaped = true;
  }

  // Mails of this mailing went out before: a repeated command sends nothing.
  if (run.Stopped() == RunStop::SentBefore) return ExitRefused;
  // Attachment lines name no readable file: nothing was sent.
  if (run.Stopped() == RunStop::MissingFiles) return ExitNotStarted;
  // Placeholders or fields would have made mails go out wrong: nothing was sent.
  if (run.Stopped() == RunStop::FieldsWrong) return ExitNotStarted;
  if (frontEnd.Ended() == 0) return ExitNotStarted;
  const std::string log =
      arguments.Folder.empty() ? "Farnpost.OUT" : arguments.Folder + "/Farnpost.OUT";
  frontEnd.Summary(log, arguments.Preview);
  if (const int code = frontEnd.OutputError(); code != 0) {
    frontEnd.Tell("cannot write to standard output: " + std::string(std::strerror(code)) +
                  "; the log has the run");
    return ExitOutputLost;
  }
  if (run.Stopped() == RunStop::Refused) return ExitRefused;
  if (run.Stopped() == RunStop::Limit && run.Counts().NotSent > 0) return ExitAtLimit;
  const bool allAccepted = frontEnd.Failed() == 0 && frontEnd.Unknown() == 0 &&
                           run.Counts().NotSent == 0 && run.Counts().SentWithoutFile == 0 &&
                           run.Ledger.ReportFault().empty();
  return allAccepted && !escaped ? ExitSent : ExitSomeFailed;
}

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
#include "app/batch/BatchOptions.h"
#include "app/compose/MailPreview.h"
#include "app/run/DistributionRun.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using batchoptions::Arguments;
using batchoptions::ExitAtLimit;
using batchoptions::ExitNotStarted;
using batchoptions::ExitOutputLost;
using batchoptions::ExitRefused;
using batchoptions::ExitSent;
using batchoptions::ExitSomeFailed;
using batchoptions::Fail;

namespace {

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
  const Arguments arguments = batchoptions::Parse(argc, argv);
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
      arguments.Folder.empty() ? std::string(LogFileName) : arguments.Folder + "/" + LogFileName;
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

#include "app/run/RunFiles.h"

#include "app/mailing/ControlFile.h"

std::string RunFiles::IoErrorLine(int code, const char* what) {
  return "Input/Output Error " + std::to_string(code) + " " + what;
}

bool RunFiles::OpenLog() {
  RunFrontEnd& frontEnd = control_.FrontEnd;
  // A run kept out changes no file.
  if (const int code = folder_.TryLock(); code == platform::FileLocked) {
    frontEnd.Information(std::string(LogFileName) +
                         " is in use by another Farnpost run in this folder. Nothing was sent.");
    return false;
  }
  // The log of an earlier run stays open; a further run continues it, and
  // so does a new window or program: an earlier run's log is never emptied.
  // Renamed, moved or deleted since (archived, rotated), it is left as it is
  // and this run writes to a log of the usual name again.
  platform::TextFile& log = Run.LogFile;
  if (log.IsOpen() && !log.NameLeadsHere()) log.TryClose();
  if (!log.IsOpen()) {
    log.Assign(LogFileName);
    const int code = log.TryAppend();
    if (code == platform::SymbolicLink) {
      // Written through, a link placed by someone who may write the folder
      // would empty a file of the link's choosing.
      frontEnd.Information(std::string(LogFileName) +
                           " is a symbolic link; the log is never written through one. "
                           "Nothing was sent.");
      return false;
    }
    if (code != 0) frontEnd.Information(IoErrorLine(code, "creating Output File"));
  }
  log.WriteLn("***** Log file generated " + platform::DateText() + " by Farnpost *****");
  return true;
}

bool RunFiles::OpenControlFile() {
  Run.ControlFile.Assign(controlfile::FileName);
  if (const int code = Run.ControlFile.TryReset(); code != 0) {
    control_.FrontEnd.Information(IoErrorLine(code, "opening Input File"));
    Log(": " + IoErrorLine(code, "opening Input File"));
    // Where it was looked for: the folder the program runs in may not be
    // the one the user meant.
    Log(": Control file tried: " + controlfile::FullPath());
    return false;
  }
  Run.ControlFile.SetLineLimit(controlfile::MaxLine);
  return true;
}

void RunFiles::Log(const std::string& text) {
  Run.LogFile.WriteLn(platform::TimeText() + VisibleText(text));
}

void RunFiles::TryLog(const std::string& text) {
  Run.LogFile.TryWriteLn(platform::TimeText() + VisibleText(text));
}

void RunFiles::Close() {
  RunFrontEnd& frontEnd = control_.FrontEnd;
  // What fails on a file that is open is shown.
  if (Run.ControlFile.IsOpen())
    CloseStep([&] {
      if (const int code = Run.ControlFile.TryClose(); code != 0)
        frontEnd.Information(IoErrorLine(code, "closing Input File"));
    });
  if (Run.LogFile.IsOpen()) {
    CloseStep([&] {
      if (const int code =
              Run.LogFile.TryWriteLn(platform::TimeText() + ": ***** END OF LOG-FILE *****");
          code != 0)
        frontEnd.Information(IoErrorLine(code, "writing to Output File"));
    });
    CloseStep([&] {
      if (const int code = Run.LogFile.TryClose(); code != 0)
        frontEnd.Information(IoErrorLine(code, "closing Output File"));
    });
  }
  folder_.Unlock();
}

void RunFiles::StepFailed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back(); // a reply line keeps its line end
  control_.FrontEnd.CloseStepFailed(text);
  Run.LogFile.TryWriteLn(platform::TimeText() + ": Error while closing: " + VisibleText(text));
}

// The files of a run: the folder's lock, the log Farnpost.OUT and the
// control file, with the state a run leaves for the next run and for the
// close sequence. A run keeps the folder from its first run until the close
// sequence, so that one Farnpost at a time writes its log, journal and
// report; an earlier run's log is continued, never emptied.
#pragma once

#include "app/frontend/VisibleText.h"
#include "app/run/RunControl.h"
#include "platform/FolderLock.h"
#include "platform/SysUtils.h"
#include "platform/TextFile.h"

#include <exception>
#include <string>

inline constexpr const char* LogFileName = "Farnpost.OUT";

// The state one run leaves for the next and for the close sequence.
struct TRunState {
  std::string SenderName;
  std::string SenderAddress;
  std::string MailSubject;
  std::string ControlLine;
  platform::TextFile ControlFile;
  platform::TextFile LogFile;
  bool HasConnected = false;
};

class RunFiles {
public:
  explicit RunFiles(RunControl& control) : control_(control) {}

  TRunState Run;

  // "Input/Output Error 2 opening Input File"
  static std::string IoErrorLine(int code, const char* what);

  // Takes the folder and opens the log for a run, its first line written.
  // False, told, when the run must change no file: another run has the
  // folder, or the log's name is a symbolic link.
  bool OpenLog();
  // Opens the control file; false, told and logged, when it cannot be.
  bool OpenControlFile();
  // Writes a run-log line: the time text, then the text (which begins
  // with ": "). Every line passes here: what it quotes from outside can
  // hold any byte. Raises when the line cannot be written.
  void Log(const std::string& text);
  // As Log, where the disk may be full: what can be written is.
  void TryLog(const std::string& text);

  // The close sequence's steps for the files: the control file closed,
  // the log's end line and its close; then the folder is let go. A file
  // that is not open here was never opened, and has nothing to close.
  void Close();
  // One step of the close sequence. With a person there, a failure
  // escapes to the error box and the close is not done; unattended, it is
  // reported and logged, and the sequence goes on with its next step, so
  // that it always ends.
  template <typename Step> void CloseStep(Step&& step);

private:
  void StepFailed(std::string text);

  RunControl& control_;
  platform::FolderLock folder_;
};

template <typename Step> void RunFiles::CloseStep(Step&& step) {
  if (!control_.Unattended) {
    step();
    return;
  }
  try {
    step();
  } catch (const std::exception& e) {
    StepFailed(e.what());
  }
}

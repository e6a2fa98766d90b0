// Shared fixture of the window tests: a temporary working folder with the
// control file, scripted dialog answers, the main window, and readers for the
// run log and the status bar's history.
#pragma once

#include "app/window/Unit_SMTP.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TempDir.h"

#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class AppTest : public testing::Test {
protected:
  AppTest();
  ~AppTest() override;

  // Writes Farnpost.IN: the lines, each followed by CR LF.
  void WriteControlFile(const std::vector<std::string>& lines) const;
  // The six setting lines for a server on loopback.
  static std::vector<std::string> Settings(const std::string& host, int port);

  // The window, shown offscreen, answering its dialogs from `dialogs`.
  TForm1& Form();
  void Start() { Form().Button1->click(); }
  // Starts afresh for the next case of a table: the window goes (closed
  // first when still open), the dialogs and the log are forgotten.
  void ResetForm();
  // Asks the window to close and processes messages until it has closed or
  // the limit has passed; true when it closed.
  bool Close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Calls action once, at the first turn of the event loop at which ready
  // holds (a run's waits take such turns every few milliseconds): the run is
  // caught at the step a server or the window has got to, not after a guess
  // at how long it takes to get there.
  void When(std::function<bool()> ready, std::function<void()> action);
  // Processes messages until ready holds or the limit passes; true when it holds.
  static bool PumpUntil(const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The run log: header lines as they stand, every other line without its
  // time text (which is checked), so beginning with ": ". The lines of the
  // check before the first mail, the Message-ID lines and the run's summary
  // are left out (see WithoutCheckAndMessageIds); AllLogLines keeps them.
  std::vector<std::string> LogLines() const;
  std::vector<std::string> AllLogLines() const;
  bool LogExists() const;

  // The texts the status bar showed, recorded after every event of the
  // component, without repeats.
  const std::vector<std::string>& StatusHistory() const { return statuses_; }

  TempDir dir;
  ScriptedDialogs dialogs;
  // XDG_CONFIG_HOME of the test and of the programs it starts: the user's
  // own accounts file is never read by a test.
  TempDir config;
  // Writes the accounts file (config/farnpost/accounts) with this mode.
  std::string WriteAccounts(const std::string& text, unsigned mode = 0600) const;

private:
  std::string savedConfigHome_;
  bool hadConfigHome_ = false;
  void RecordStatus();

  std::string savedDirectory_;
  std::string savedTimeLocale_;
  std::vector<std::unique_ptr<QTimer>> triggers_;
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> statuses_;
};

// The four body lines every mail carries, as the server stores them.
std::string BodyLines();

// Log lines (without their time texts) other than those of the check before
// the first mail (": Check: ..."), those that name a mail's Message-ID and
// the summary at a run's end (": Run finished: ..." or ": Run stopped: ..."):
// what the tests of other matters compare, while the tests of these read
// the whole log.
std::vector<std::string> WithoutCheckAndMessageIds(std::vector<std::string> lines);

// Date and time texts as the short date and long time forms of the locales
// the tests run under write them (C, en_US.UTF-8, ja_JP.UTF-8): forms known
// beforehand, not read from the C library's tables as the program reads
// them. Empty for any other locale.
std::string KnownDateText(const std::string& locale, const std::tm& date);
std::string KnownTimeText(const std::string& locale, const std::tm& time);
// The header line of a run log begun today. The window tests run under the
// C locale (AppTest sets it); one test runs under the others.
std::string LogHeader();

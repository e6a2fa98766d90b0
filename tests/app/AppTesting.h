// Shared fixture of the window tests: a temporary working folder with the
// control file, scripted dialog answers, the main window, and readers for the
// run log and the status bar's history.
#pragma once

#include "app/Unit_SMTP.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TempDir.h"

#include <QPushButton>
#include <chrono>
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

  // The run log: header lines as they stand, every other line without its
  // time text (which is checked), so beginning with ": ".
  std::vector<std::string> LogLines() const;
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
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> statuses_;
};

// The four body lines every mail carries, as the server stores them.
std::string BodyLines();

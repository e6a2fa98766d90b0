#include "tests/app/AppTesting.h"

#include "platform/EventLoop.h"
#include "platform/SysUtils.h"

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <unistd.h>

AppTest::AppTest() {
  savedDirectory_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.Path());
  if (const char* home = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    savedConfigHome_ = home;
  }
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
}

std::string AppTest::WriteAccounts(const std::string& text, unsigned mode) const {
  std::filesystem::create_directories(config.File("farnpost"));
  const std::string path = config.Write("farnpost/accounts", text);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  return path;
}

AppTest::~AppTest() {
  if (form_ && form_->isVisible()) {
    // Leave no dialog behind for the next test: answer them all with Cancel.
    dialogs.ConfirmAnswer = false;
    Close(std::chrono::seconds(5));
  }
  form_.reset();
  std::filesystem::current_path(savedDirectory_);
  if (hadConfigHome_)
    ::setenv("XDG_CONFIG_HOME", savedConfigHome_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

void AppTest::ResetForm() {
  if (form_ && form_->isVisible()) Close(std::chrono::seconds(5));
  form_.reset();
  dialogs.Calls.clear();
  statuses_.clear();
  std::filesystem::remove(dir.File("Farnpost.OUT"));
}

void AppTest::WriteControlFile(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& line : lines)
    text += line + "\r\n";
  dir.Write("Farnpost.IN", text);
}

std::vector<std::string> AppTest::Settings(const std::string& host, int port) {
  return {host,          std::to_string(port), "tester.localhost",
          "Farn Sender", "sender@example.org", "Monthly report"};
}

TForm1& AppTest::Form() {
  if (!form_) {
    form_ = std::make_unique<TForm1>(dialogs);
    form_->show();
    TKVSMTP& smtp = *form_->KVSMTP1;
    // Chain a recorder behind the window's handlers.
    const auto chain = [this](auto& event) {
      event = [this, handler = event](auto&&... args) {
        handler(args...);
        RecordStatus();
      };
    };
    chain(smtp.OnConnect);
    chain(smtp.OnDisconnect);
    chain(smtp.OnHostResolved);
    chain(smtp.OnEncodeStart);
    chain(smtp.OnEncodeEnd);
    chain(smtp.OnSendStart);
    chain(smtp.OnPacketSent);
    chain(smtp.OnSuccess);
    chain(smtp.OnFailure);
  }
  return *form_;
}

void AppTest::RecordStatus() {
  const std::string text = form_->StatusText();
  if (statuses_.empty() || statuses_.back() != text) statuses_.push_back(text);
}

bool AppTest::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Form().isVisible()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::WaitTurn();
  }
  return true;
}

bool AppTest::Close(std::chrono::milliseconds limit) {
  Form().close();
  return WaitClosed(limit);
}

bool AppTest::LogExists() const {
  return std::filesystem::exists(dir.File("Farnpost.OUT"));
}

std::vector<std::string> AppTest::LogLines() const {
  static const std::regex timed(R"(^\d{1,2}:\d\d:\d\d( [AP]M)?(: .*)$)");
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(dir.File("Farnpost.OUT")));
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << "no CR LF: " << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    // A further run's header line stands without a time text.
    if (!lines.empty() && line.rfind("***** Log file generated ", 0) != 0) {
      EXPECT_TRUE(std::regex_match(line, match, timed)) << "no time text: " << line;
      if (!match.empty()) line = match[2];
    }
    lines.push_back(line);
  }
  return lines;
}

std::string BodyLines() {
  return std::string("This Mail is generated automatically by Farnpost Vers. 1.1 Serial Number ") +
         FARNPOST_SERIAL + "\r\nFree download of this mail utility is available at " +
         FARNPOST_MAKER_URL + "\r\n" + std::string(80, '-') + "\r\n.\r\n";
}

/*
 * Implements the window-test fixture. The constructor moves into a temporary folder, sets LC_TIME
 * to C and points XDG_CONFIG_HOME at a temporary config folder; the destructor closes the window
 * and then restores all three. Form() creates the window lazily and wraps each component event so
 * the status text is recorded after the window's own handler has run, and ResetForm clears that
 * state between table cases. When, PumpUntil and WaitClosed advance the Qt event loop through
 * timers or platform::WaitTurn, so a test follows a run without sleeping. The log readers strip CR
 * LF and time texts, checking both with gtest expectations.
 */
#include "tests/app/AppTesting.h"

#include "platform/EventLoop.h"
#include "platform/SysUtils.h"

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <unistd.h>

// The working directory is saved before moving into dir, so the destructor can return to it.
AppTest::AppTest() {
  savedDirectory_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.Path());
  // The log's date and times in forms the tests know, whatever the
  // environment's locale.
  savedTimeLocale_ = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  // Whether the variable existed is kept apart from its value, so the destructor can unset it
  // instead of leaving it set to an empty text.
  if (const char* home = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    savedConfigHome_ = home;
  }
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
}

// The folder is created first because Write only makes the file; mode is a raw permission value
// such as 0600, cast to std::filesystem::perms.
std::string AppTest::WriteAccounts(const std::string& text, unsigned mode) const {
  std::filesystem::create_directories(config.File("farnpost"));
  const std::string path = config.Write("farnpost/accounts", text);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  return path;
}

AppTest::~AppTest() {
  // Timers go first, so no pending When action fires while the window is being closed and
  // destroyed.
  triggers_.clear();
  if (form_ && form_->isVisible()) {
    // Leave no dialog behind for the next test: answer them all with Cancel.
    dialogs.ConfirmAnswer = false;
    Close(std::chrono::seconds(5));
  }
  // The window is destroyed before the locale and directory are restored, so its teardown still
  // runs inside the test's folder.
  form_.reset();
  std::setlocale(LC_TIME, savedTimeLocale_.c_str());
  std::filesystem::current_path(savedDirectory_);
  if (hadConfigHome_)
    ::setenv("XDG_CONFIG_HOME", savedConfigHome_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

void AppTest::ResetForm() {
  triggers_.clear();
  if (form_ && form_->isVisible()) Close(std::chrono::seconds(5));
  form_.reset();
  // The log file is removed so the next case's LogExists and LogLines see only its own run; the
  // control file stays.
  dialogs.Calls.clear();
  statuses_.clear();
  std::filesystem::remove(dir.File("Farnpost.OUT"));
}

// Every line gets CR LF, the last one included: {"a", "b"} writes "a\r\nb\r\n".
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

// Made on the first call only; later calls return the same window until ResetForm or the
// destructor drops it.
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

// An event that leaves the status text unchanged adds nothing, so the history holds each change
// once.
void AppTest::RecordStatus() {
  const std::string text = form_->StatusText();
  if (statuses_.empty() || statuses_.back() != text) statuses_.push_back(text);
}

// The deadline is checked only between turns, so one turn may run past the limit before false is
// returned.
bool AppTest::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Form().isVisible()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::WaitTurn();
  }
  return true;
}

// The timer fires every 2 ms and tests ready each time; it is stopped before action runs, so the
// action happens once even if it pumps the event loop itself. The timer lives in triggers_ until
// ResetForm or the destructor, which bounds the raw self pointer's use.
void AppTest::When(std::function<bool()> ready, std::function<void()> action) {
  auto timer = std::make_unique<QTimer>();
  QTimer* self = timer.get();
  QObject::connect(self, &QTimer::timeout,
                   [self, ready = std::move(ready), action = std::move(action)] {
                     if (!ready()) return;
                     self->stop();
                     action();
                   });
  self->start(2);
  triggers_.push_back(std::move(timer));
}

bool AppTest::PumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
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
  return WithoutCheckAndMessageIds(AllLogLines());
}

// A Message-ID line is dropped only when nothing follows the closing bracket: ": Message-ID:
// <a@b>" goes, ": Message-ID: <a@b> refused" stays.
std::vector<std::string> WithoutCheckAndMessageIds(std::vector<std::string> lines) {
  // Without patterns: a line may be megabytes long.
  std::erase_if(lines, [](const std::string& line) {
    const std::string_view id = ": Message-ID: <";
    return line.starts_with(": Check: ") || line.starts_with(": Run finished: ") ||
           line.starts_with(": Run stopped: ") ||
           (line.starts_with(id) && line.ends_with(">") &&
            line.find(' ', id.size()) == std::string::npos);
  });
  return lines;
}

std::vector<std::string> AppTest::AllLogLines() const {
  // Group 2 is the text after the time: "9:05:07 PM: Success" yields ": Success"; the optional AM
  // or PM covers 12-hour locales.
  static const std::regex timed(R"(^\d{1,2}:\d\d:\d\d( [AP]M)?(: .*)$)");
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(dir.File("Farnpost.OUT")));
  for (std::string line; std::getline(log, line);) {
    // getline strips only the LF, so a line written with CR LF still ends in CR here.
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << "no CR LF: " << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    // A further run's header line stands without a time text.
    if (!lines.empty() && line.rfind("***** Log file generated ", 0) != 0) {
      EXPECT_TRUE(std::regex_match(line, match, timed)) << "no time text: " << line;
      // When the pattern fails, match stays empty and the line is kept as read.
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

// tm_year counts from 1900 and tm_mon from 0; the C form writes month and day unpadded and only
// the year's last two digits, zero padded.
std::string KnownDateText(const std::string& locale, const std::tm& date) {
  const int year = date.tm_year + 1900, month = date.tm_mon + 1, day = date.tm_mday;
  // The buffer starts empty, so any locale not listed returns "".
  char text[64] = "";
  if (locale == "C" || locale == "POSIX") // no form of its own: month/day/year, as on the box
    std::snprintf(text, sizeof text, "%d/%d/%02d", month, day, year % 100);
  else if (locale == "en_US.UTF-8")
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", month, day, year);
  else if (locale == "ja_JP.UTF-8") // year, month and day signs
    std::snprintf(text, sizeof text, "%04d\xE5\xB9\xB4%02d\xE6\x9C\x88%02d\xE6\x97\xA5", year,
                  month, day);
  return text;
}

std::string KnownTimeText(const std::string& locale, const std::tm& time) {
  const int hour = time.tm_hour, minute = time.tm_min, second = time.tm_sec;
  char text[64] = "";
  if (locale == "C" || locale == "POSIX")
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
  else if (locale == "en_US.UTF-8") // a 12-hour clock
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", (hour + 11) % 12 + 1, minute, second,
                  hour < 12 ? "AM" : "PM");
  else if (locale == "ja_JP.UTF-8") // hour, minute and second signs
    std::snprintf(text, sizeof text, "%02d\xE6\x99\x82%02d\xE5\x88\x86%02d\xE7\xA7\x92", hour,
                  minute, second);
  return text;
}

std::string LogHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  // The C date form is used whatever the current locale, matching the LC_TIME the fixture sets.
  return "***** Log file generated " + KnownDateText("C", today) + " by Farnpost *****";
}

// The front end of a distribution run with no window and no person watching:
// questions get fixed answers, told texts go to standard error, and every
// mail gets one line on standard output, numbered against the run's total.
//
// On a terminal a large mail's streaming and the waits of a rate limit are
// shown in place on one line; piped output gets the plain lines only.
//
// Every text written is made visible first (app/frontend/VisibleText.h): recipients,
// file names and server replies come from outside.
//
// A write to standard output that fails is remembered (OutputError) for
// the program's exit status; a reader that went away (EPIPE) is not a
// failure of the run, and its lines are simply no longer written.
#pragma once

#include "app/run/DistributionRun.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class BatchFrontEnd final : public RunFrontEnd {
public:
  struct Options {
    // Only the problems on standard output: failed mails, mails with files
    // not found, the check's findings, and then the summary; nothing at all
    // when every mail went out with all its files.
    bool Quiet = false;
    uint32_t RatePerMinute = 0; // 0: no limit
    bool Preview = false;
    // A test send: each mail's line names the address it went to instead.
    std::string TestAddress;
  };

  BatchFrontEnd(Options options, std::FILE* out, std::FILE* err);

  // The run whose counts the summary gives and whose end request stops a
  // wait for the rate limit.
  void Watch(const DistributionRun& run) noexcept { run_ = &run; }
  void SetTotal(int total) noexcept { total_ = total; }

  // A line on standard error, prefixed with the program's name.
  void Tell(const std::string& text);
  // "120 mails: 117 sent, 3 failed; log: <logPath>", with ", 2 files not
  // found" after the failures when files were missing; the run's counts.
  void Summary(const std::string& logPath, const std::string& previewFolder);

  // Mails the watched run has ended: sent, failed, not sent or passed over.
  int Ended() const noexcept {
    if (!run_) return 0;
    const RunCounts& c = run_->Counts();
    return c.Sent + c.Failed + c.NotSent + c.AcceptedBefore + c.Unknown;
  }
  int Sent() const noexcept { return run_ ? run_->Counts().Sent : 0; }
  int Failed() const noexcept { return run_ ? run_->Counts().Failed : 0; }
  // Mails a resumed run found cut off after their end of data.
  int Unknown() const noexcept { return run_ ? run_->Counts().Unknown : 0; }
  // True once a text has been told on standard error.
  bool Told() const noexcept { return told_; }
  // The errno value of the first failed write to standard output, other
  // than EPIPE; 0 when every line got there.
  int OutputError() const noexcept { return outputError_; }

  void Information(const std::string& text) override;
  bool Confirm(const std::string& text) override;
  void Message(const std::string& text) override;
  bool Input(const std::string& caption, const std::string& prompt, std::string& value) override;
  void Status(const std::string& text) override;
  void MailStarting(int number, const std::string& recipient) override;
  void MailEnded(int number, const std::string& recipient, bool sent,
                 const std::string& failure) override;
  void MailDeferred(int number, const std::string& recipient, const std::string& reason, int retry,
                    int retries, uint32_t waitSeconds) override;
  void MailNotSent(int number, const std::string& recipient, const std::string& reason) override;
  void MailUnknown(int number, const std::string& recipient, const std::string& text) override;
  void MailPassedOver(int number, const std::string& recipient, bool accepted,
                      const std::string& text) override;
  void FileNotFound(const std::string& name) override;
  void Progress(int64_t sent, int64_t total) override;
  void CopyFailed(int number, const std::string& recipient, const std::string& reason) override;
  void MailIdentified(int number, const std::string& messageId) override;
  void Checked(const std::vector<std::string>& findings, const std::string& summary) override;
  void CloseStepFailed(const std::string& text) override;
  void ConnectFailed(const std::string& cause) override;
  void Error(const std::string& text) override;

private:
  using Clock = std::chrono::steady_clock;

  std::string Counter(int number) const;
  // One line of a mail's outcome; a quiet run shows only the problems.
  void MailLine(const std::string& line, bool problem);
  void WaitForRate();
  // The one line shown in place on a terminal; an empty text clears it.
  void ShowInPlace(const std::string& text);
  // Flushes standard output and notes a failed write.
  void Flushed();

  Options options_;
  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  const DistributionRun* run_ = nullptr;
  int total_ = 0;
  bool told_ = false;
  // Something a quiet run must show happened: a failure, a file not found,
  // a finding of the check, a text on standard error.
  bool problems_ = false;
  int outputError_ = 0;
  // What failed the connection attempt that the next message is about.
  std::string connectCause_;
  bool inPlace_ = false;
  std::string current_; // "[n/total] recipient" of the mail going out
  std::vector<std::string> notFound_;
  std::string messageId_; // of the mail going out
  bool rateStarted_ = false;
  Clock::time_point lastStart_;
  Clock::time_point streamStart_;
  Clock::time_point lastShown_;
};

#include "app/batch/BatchFrontEnd.h"

#include "app/frontend/VisibleText.h"
#include "platform/Timers.h"

#include <QCoreApplication>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

// A large mail: its streaming is worth showing.
constexpr int64_t LargeMailBytes = 256 * 1024;
// How often the line in place is redrawn.
constexpr auto RedrawEvery = std::chrono::milliseconds(100);

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string Bytes(double bytes) {
  char text[32];
  if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.0f KB", bytes / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024 * 1024));
  return text;
}

} // namespace

BatchFrontEnd::BatchFrontEnd(Options options, std::FILE* out, std::FILE* err)
    : options_(options), out_(out), err_(err), terminal_(::isatty(::fileno(out)) == 1) {}

void BatchFrontEnd::Tell(const std::string& text) {
  ShowInPlace({});
  std::fprintf(err_, "farnpost-batch: %s\n", VisibleText(WithoutLineEnd(text)).c_str());
  std::fflush(err_);
  told_ = true;
  problems_ = true;
}

// --- Questions and texts ------------------------------------------------------

void BatchFrontEnd::Information(const std::string& text) {
  std::string line = text;
  // "Input/Output Error <code> ...": the code is the system's error number.
  int code = 0;
  if (std::sscanf(text.c_str(), "Input/Output Error %d", &code) == 1 && code > 0 && code != 103)
    line += " (" + std::string(std::strerror(code)) + ")";
  Tell(line);
}

void BatchFrontEnd::CloseStepFailed(const std::string& text) {
  // Said whether or not the run reached its mails: the log may not have it.
  Tell(text);
}

void BatchFrontEnd::Error(const std::string& text) {
  // TLS or the login failed: said at once, also in --quiet, and on the
  // mail's line again.
  Tell(text);
}

bool BatchFrontEnd::Confirm(const std::string&) {
  // "Connection Required. Connect?": that is what an unattended run is for.
  return true;
}

void BatchFrontEnd::ConnectFailed(const std::string& cause) {
  connectCause_ = cause;
}

void BatchFrontEnd::Message(const std::string& text) {
  // "Connection Failed" says why on the same line.
  const std::string cause = std::exchange(connectCause_, {});
  Tell(cause.empty() ? text : text + " (" + cause + ")");
}

bool BatchFrontEnd::Input(const std::string& caption, const std::string&, std::string&) {
  // No one can name another host: the mail fails as if the dialog was cancelled.
  const std::string cause = std::exchange(connectCause_, {});
  Tell(cause.empty() ? caption : caption + " (" + cause + ")");
  return false;
}

void BatchFrontEnd::Status(const std::string&) {
  // The window's status bar; the lines per mail say what matters here.
}

// --- Lines per mail -----------------------------------------------------------

std::string BatchFrontEnd::Counter(int number) const {
  return "[" + std::to_string(number) + "/" + std::to_string(std::max(total_, number)) + "]";
}

void BatchFrontEnd::MailStarting(int number, const std::string& recipient) {
  current_ = Counter(number) + " " + recipient;
  if (!options_.TestAddress.empty()) current_ += ", as a test to " + options_.TestAddress;
  WaitForRate();
  streamStart_ = Clock::now();
}

void BatchFrontEnd::MailEnded(int, const std::string&, bool sent, const std::string& failure) {
  ShowInPlace({});
  std::string line = current_ + "  ";
  if (!sent)
    line += "failed: " + WithoutLineEnd(failure);
  else
    line += options_.Preview ? "written" : "sent";
  if (!messageId_.empty()) line += "; Message-ID: " + messageId_;
  messageId_.clear();
  std::string missing;
  for (const auto& name : notFound_)
    missing += (missing.empty() ? "" : ", ") + name;
  notFound_.clear();
  if (!missing.empty()) line += "; not found: " + missing;
  MailLine(line, !sent || !missing.empty());
}

void BatchFrontEnd::CopyFailed(int number, const std::string& recipient,
                               const std::string& reason) {
  ShowInPlace({});
  MailLine(Counter(number) + " " + recipient + "  copy in the Sent folder failed: " +
               WithoutLineEnd(reason) + " (the mail was sent)",
           true);
}

void BatchFrontEnd::MailLine(const std::string& line, bool problem) {
  problems_ = problems_ || problem;
  if (options_.Quiet && !problem) return;
  std::fprintf(out_, "%s\n", VisibleText(line).c_str());
  Flushed();
}

void BatchFrontEnd::MailDeferred(int, const std::string&, const std::string& reason, int retry,
                                 int retries, uint32_t waitSeconds) {
  ShowInPlace({});
  messageId_.clear();
  notFound_.clear();
  // Not yet a problem: the mail may well go out at its next try.
  MailLine(current_ + "  deferred: " + WithoutLineEnd(reason) + "; retry " + std::to_string(retry) +
               " of " + std::to_string(retries) + " in " + std::to_string(waitSeconds) + " s",
           false);
}

void BatchFrontEnd::MailNotSent(int, const std::string&, const std::string& reason) {
  ShowInPlace({});
  notFound_.clear();
  std::string text = WithoutLineEnd(reason);
  // The log's reason begins "Not sent: "; the line says it once.
  if (text.rfind("Not sent: ", 0) == 0) text.erase(0, 10);
  // Mails left for a later run by the run's own limit are no problem.
  MailLine(current_ + "  not sent: " + text, !(run_ && run_->Stopped() == RunStop::Limit));
}

void BatchFrontEnd::MailUnknown(int, const std::string&, const std::string& text) {
  ShowInPlace({});
  notFound_.clear();
  std::string line = current_ + "  unknown: " + WithoutLineEnd(text);
  if (!messageId_.empty()) line += "; Message-ID: " + messageId_;
  messageId_.clear();
  MailLine(line + " (not tried again: the server may have taken it)", true);
}

void BatchFrontEnd::MailPassedOver(int number, const std::string& recipient, bool accepted,
                                   const std::string& text) {
  notFound_.clear();
  std::string line = Counter(number) + " " + recipient + "  " + text;
  if (!accepted) line += " (--resend-unknown sends it)";
  MailLine(line, !accepted);
}

void BatchFrontEnd::MailIdentified(int, const std::string& messageId) {
  messageId_ = messageId;
}

void BatchFrontEnd::Checked(const std::vector<std::string>& findings, const std::string& summary) {
  // A preview is the time to look: what a real run would only log is shown.
  if (!options_.Preview) return;
  problems_ = problems_ || !findings.empty();
  for (const auto& finding : findings)
    std::fprintf(out_, "check: %s\n", VisibleText(finding).c_str());
  if (!options_.Quiet) std::fprintf(out_, "check: %s\n", VisibleText(summary).c_str());
  std::fflush(out_);
}

void BatchFrontEnd::FileNotFound(const std::string& name) {
  notFound_.push_back(name);
}

void BatchFrontEnd::Progress(int64_t sent, int64_t total) {
  if (!terminal_ || options_.Quiet || total < LargeMailBytes) return;
  const auto now = Clock::now();
  if (sent < total && now - lastShown_ < RedrawEvery) return;
  lastShown_ = now;
  const double seconds = std::chrono::duration<double>(now - streamStart_).count();
  std::string text = current_ + "  " + Bytes(static_cast<double>(sent)) + " of " +
                     Bytes(static_cast<double>(total));
  if (seconds > 0.05) text += ", " + Bytes(static_cast<double>(sent) / seconds) + "/s";
  ShowInPlace(text);
}

void BatchFrontEnd::Summary(const std::string& logPath, const std::string& previewFolder) {
  // A quiet run that went well says nothing: a schedule mails its output.
  if (options_.Quiet && !problems_ && Failed() == 0) return;
  const int mails = Ended();
  const std::string done = options_.Preview ? "written to " + previewFolder : "sent";
  const int notFound = run_ ? run_->Counts().FilesNotFound : 0;
  std::string missing;
  if (notFound > 0)
    missing = ", " + std::to_string(notFound) + (notFound == 1 ? " file" : " files") + " not found";
  const RunCounts none;
  const RunCounts& counts = run_ ? run_->Counts() : none;
  std::string passed;
  if (counts.SentWithoutFile > 0)
    passed += ", " + std::to_string(counts.SentWithoutFile) + " sent without a file";
  if (counts.NotSent > 0) passed += ", " + std::to_string(counts.NotSent) + " not sent";
  if (counts.AcceptedBefore > 0)
    passed += ", " + std::to_string(counts.AcceptedBefore) + " accepted before";
  if (counts.Unknown > 0) passed += ", " + std::to_string(counts.Unknown) + " unknown";
  // A stop is no failure: the way on is named.
  const std::string way =
      counts.NotSent > 0 && !options_.Preview ? "; --resume sends the rest" : "";
  std::fprintf(out_, "%d mail%s: %d %s, %d failed%s%s%s; log: %s\n", mails, mails == 1 ? "" : "s",
               Sent(), VisibleText(done).c_str(), Failed(), passed.c_str(), missing.c_str(),
               way.c_str(), VisibleText(logPath).c_str());
  if (counts.CopiesFailed > 0)
    std::fprintf(out_, "warning: %d %s in the Sent folder failed; the log says why\n",
                 counts.CopiesFailed, counts.CopiesFailed == 1 ? "copy" : "copies");
  Flushed();
}

void BatchFrontEnd::Flushed() {
  if (std::fflush(out_) == 0 && !std::ferror(out_)) return;
  const int code = errno;
  std::clearerr(out_);
  if (code != EPIPE && outputError_ == 0) outputError_ = code != 0 ? code : EIO;
}

// --- The rate limit -------------------------------------------------------------

void BatchFrontEnd::WaitForRate() {
  // A preview sends nothing, so there is nothing to space out.
  if (options_.RatePerMinute == 0 || options_.Preview) return;
  // A run that sends nothing more has nothing to space out.
  if (run_ && run_->Stopped() != RunStop::None) return;
  const auto spacing = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(60.0 / options_.RatePerMinute));
  const auto start = rateStarted_ ? lastStart_ + spacing : Clock::now();
  // The ticks wake the wait to redraw the line; a termination signal wakes
  // it too and ends it.
  platform::IntervalTimer tick([] {});
  tick.Start(static_cast<uint32_t>(RedrawEvery.count()));
  while (Clock::now() < start && !(run_ && run_->CloseRequested())) {
    if (terminal_ && !options_.Quiet) {
      const double left = std::chrono::duration<double>(start - Clock::now()).count();
      char text[64];
      std::snprintf(text, sizeof text, "  waiting %.1f s (at most %u mails a minute)", left,
                    options_.RatePerMinute);
      ShowInPlace(current_ + text);
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  ShowInPlace({});
  rateStarted_ = true;
  lastStart_ = Clock::now();
}

void BatchFrontEnd::ShowInPlace(const std::string& text) {
  if (!terminal_) return;
  if (text.empty() && !inPlace_) return;
  // Back to the line's start, the old text cleared.
  std::fprintf(out_, "\r\033[K%s", VisibleText(text).c_str());
  Flushed();
  inPlace_ = !text.empty();
}

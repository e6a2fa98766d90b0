/*
 * Keeps a journal of a distribution run so that a later run with the same setting lines can pass
 * over mails already accepted. Begin must come first: it resets the run's state, reads the earlier
 * journal, may ask whether to send again or resume, and opens the new journal. For each mail, Read
 * gives it its key, and PassedOver says whether to skip it. Record and Report then note its
 * outcome. End logs what resuming found and closes the journal.
 */
#include "app/Mailing.h"

#include "app/ControlLines.h"
#include "app/DistributionRun.h"
#include "platform/Exceptions.h"
#include "platform/TextFile.h"

#include <cctype>
#include <filesystem>
#include <utility>

namespace {

// A journal's time as a person reads it: 2026-12-16 17:20:01.
std::string ReadableTime(const std::string& journalTime) {
  // A text shorter than 19 characters is kept whole; the 'T' is replaced only where it stands at
  // index 10.
  std::string text = journalTime.substr(0, 19);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

// The keys of the mails of the control file in the current folder, as a
// run with these settings reads them; empty when it cannot be read.
std::vector<std::string> KeysOfControlFile(const char* name, std::size_t lineLimit,
                                           const std::string& digest) {
  std::vector<std::string> keys;
  std::error_code error;
  // A missing or unreadable control file gives no keys, so none of the mails counts as accepted or
  // unknown.
  if (!std::filesystem::is_regular_file(name, error)) return keys;
  platform::TextFile control;
  control.Assign(name);
  if (control.TryReset() != 0) return keys;
  control.SetLineLimit(lineLimit);
  try {
    // Passes over the six setting lines at the top of the control file.
    for (int line = 1; line <= 6; ++line)
      control.ReadLn();
    RunJournal::MailKeys mailKeys(digest);
    // Groups lines the way the run does: a line with '@' closes the mail before it and starts a
    // new one. Any other line joins the current mail. The keys then match those that Read gives
    // the same mails.
    std::vector<std::string> lines = {controllines::TrimBlanks(control.ReadLn())};
    const auto add = [&] { keys.push_back(mailKeys.Next(lines)); };
    while (!control.Eof()) {
      std::string line = control.ReadLn();
      if (line.find('@') == std::string::npos) {
        lines.push_back(std::move(line));
        continue;
      }
      add();
      lines = {controllines::TrimBlanks(line)};
    }
    add();
  } catch (const std::exception&) {
    keys.clear(); // the run meets the same fault and reports it
  }
  control.TryClose();
  return keys;
}

} // namespace

Mailing::Mailing(RunFrontEnd& frontEnd, std::function<void(const std::string&)> log)
    : frontEnd_(frontEnd), log_(std::move(log)) {}

Mailing::~Mailing() = default;

// Example: "250 OK" gives 250, "421-busy" gives 421, "250OK" gives 0, and "199 x" or "600" give 0.
// Only a first digit from 2 to 5 followed by two digits counts.
int Mailing::LeadingCode(const std::string& text) {
  if (text.size() < 3 || text[0] < '2' || text[0] > '5' ||
      !std::isdigit(static_cast<unsigned char>(text[1])) ||
      !std::isdigit(static_cast<unsigned char>(text[2])))
    return 0;
  if (text.size() > 3 && text[3] != ' ' && text[3] != '-' && text[3] != '\r' && text[3] != '\n')
    return 0;
  return std::stoi(text.substr(0, 3));
}

bool Mailing::Begin(const std::string& settingsDigest, const char* controlFile,
                    std::size_t lineLimit, bool preview, bool mayAsk) {
  // All of the run's state is reset before the preview check, so a preview leaves no journal and
  // never resumes.
  settingsDigest_ = settingsDigest;
  keys_ = RunJournal::MailKeys(settingsDigest);
  seenKeys_.clear();
  newMails_ = 0;
  journal_.reset();
  resuming_ = false;
  earlier_ = {};
  if (preview) return true;
  try {
    // A journal that cannot be read is logged and rethrown; the run does not start.
    earlier_ = RunJournal::Read(RunJournal::FileName);
  } catch (const EStreamError& e) {
    Log(": " + e.Message());
    throw;
  }
  // The Resume setting decides unless a question below overrides it.
  bool resume = Resume;
  if (earlier_.Exists && earlier_.Settings == settingsDigest_) {
    const std::vector<std::string> keys =
        KeysOfControlFile(controlFile, lineLimit, settingsDigest_);
    int accepted = 0;
    int unknown = 0;
    for (const auto& key : keys) {
      const RunJournal::Entry* entry = earlier_.Find(key);
      accepted += entry && entry->State == MailState::Accepted;
      unknown += entry && entry->State == MailState::Sending;
    }
    const int total = static_cast<int>(keys.size());
    const std::string when = ReadableTime(earlier_.LastRunAt);
    const auto mails = [](int n) { return std::to_string(n) + (n == 1 ? " mail" : " mails"); };
    // Asks only when this control file has mails that were accepted or went out before, and asking
    // is allowed.
    if (AsksAboutEarlierRuns && accepted + unknown > 0 && mayAsk) {
      // If every mail was accepted or went out, declining sends nothing and Begin returns false.
      // Accepting sends them all again, with resume still set to Resume.
      if (accepted + unknown == total) {
        // Pressed twice, a second window, a schedule that already ran.
        std::string question = total == 1
                                   ? "The mail of this control file " +
                                         std::string(unknown == 0 ? "was accepted" : "went out") +
                                         " in the run of " + when
                                   : "All " + mails(total) + " of this control file " +
                                         (unknown == 0 ? "were accepted" : "went out") +
                                         " in the run of " + when;
        if (unknown > 0)
          question +=
              " (" + std::to_string(unknown) + " cut off at the end of data, the outcome unknown)";
        question += total == 1 ? ". Send it again?" : ". Send them all again?";
        if (!frontEnd_.Confirm(question)) {
          const std::string text =
              "Nothing was sent: every mail of this control file was accepted in the run of " +
              when;
          Log(": " + text);
          frontEnd_.Status(text);
          return false;
        }
      } else {
        // Example: total 5, accepted 3, unknown 1 asks "Send only the 1 mail not yet accepted?",
        // and the answer sets resume.
        std::string question = "The run of " + when +
                               (earlier_.Finished ? " ended with " : " did not finish: ") +
                               std::to_string(accepted) + " of " + mails(total) +
                               (earlier_.Finished ? " accepted." : " were accepted.");
        if (unknown > 0)
          question += " " + mails(unknown) + " went out as the run was cut off, and " +
                      (unknown == 1 ? "its" : "their") + " outcome is unknown.";
        question += " Send only the " + mails(total - accepted - unknown) + " not yet accepted?";
        resume = frontEnd_.Confirm(question);
      }
    }
  }
  if (resume) {
    resuming_ = true;
    if (!earlier_.Exists)
      Log(": Resume: there is no journal of an earlier run; every mail is new");
    else if (earlier_.Settings != settingsDigest_)
      Log(": Resume: the setting lines changed since the run of " +
          ReadableTime(earlier_.LastRunAt) + "; every mail is new");
  }
  try {
    // The new journal is opened only after the resume decision, since resuming_ is passed to it.
    journal_ = std::make_unique<RunJournal>(RunJournal::FileName, resuming_, settingsDigest_);
  } catch (const EStreamError& e) {
    Log(": " + e.Message());
    throw;
  }
  return true;
}

void Mailing::Read(RunMail& mail) {
  // keys_ is reset in Begin, so keys follow the same sequence as KeysOfControlFile. seenKeys_
  // feeds the count of gone mails in End.
  mail.Key = keys_.Next(mail.Lines);
  seenKeys_.insert(mail.Key);
}

bool Mailing::PassedOver(const RunMail& mail, RunCounts& counts) {
  // Returns true when the mail is skipped. Without resuming, nothing is skipped, and a key not in
  // the journal counts as new.
  if (!resuming_) return false;
  const RunJournal::Entry* entry = earlier_.Find(mail.Key);
  if (!entry) {
    ++newMails_;
    return false;
  }
  const std::string to = "mail " + std::to_string(mail.Number) + " to " + mail.Recipient;
  if (entry->State == MailState::Accepted) {
    ++counts.AcceptedBefore;
    Log(": Resume: " + to + " was accepted before: " + entry->Text);
    Report(mail, "accepted-before", LeadingCode(entry->Text), entry->Text);
    frontEnd_.MailPassedOver(mail.Number, mail.Recipient, true, "accepted before: " + entry->Text);
    return true;
  }
  // A mail in any other state, or one cut off while ResendUnknown is set, is sent again.
  if (entry->State != MailState::Sending || ResendUnknown) return false;
  ++counts.Unknown;
  const std::string cutOff = "cut off after its end of data at " + ReadableTime(entry->Time);
  const std::string text = cutOff + "; its outcome is unknown, so it is not sent again";
  Log(": Resume: " + to + " was " + text);
  Report(mail, "unknown", 0, text);
  frontEnd_.MailPassedOver(mail.Number, mail.Recipient, false,
                           "unknown: " + cutOff + "; not sent again");
  return true;
}

void Mailing::Record(MailState state, const RunMail& mail, const std::string& text) {
  if (journal_)
    journal_->Record(state, mail.Number, mail.Key, std::max(mail.Attempts, 1), mail.Recipient,
                     text);
}

void Mailing::Report(const RunMail& mail, const char* state, int code, const std::string& reply) {
  if (!OnMailReported) return;
  ReportedMail record;
  record.Number = mail.Number;
  record.Recipient = mail.Recipient;
  record.Attachments = mail.Attachments;
  record.MessageId = mail.MessageId;
  record.State = state;
  record.Attempts = mail.Attempts;
  record.Code = code;
  record.Reply = reply;
  record.Started = mail.Started;
  // Ended is stamped only for a mail that was attempted.
  if (mail.Attempts > 0) record.Ended = RunJournal::Now();
  OnMailReported(record);
}

void Mailing::End(RunStop stopped) {
  if (resuming_) {
    int gone = 0;
    // Counts journal entries whose key no mail of this run produced.
    for (const auto& [key, entry] : earlier_.Mails)
      gone += !seenKeys_.contains(key);
    if (newMails_ > 0) Log(": Resume: " + std::to_string(newMails_) + " of the mails were new");
    if (gone > 0)
      Log(": Resume: " + std::to_string(gone) +
          " mails of the journal are not in the control file any more");
  }
  // A preview, or a Begin that returned false, has no journal to end.
  if (!journal_) return;
  // Any stop other than Limit, Refused or Closed is journalled as Finished.
  journal_->End(stopped == RunStop::Limit     ? RunEnding::Limit
                : stopped == RunStop::Refused ? RunEnding::Refused
                : stopped == RunStop::Closed  ? RunEnding::Stopped
                                              : RunEnding::Finished);
  // Released so that a second End writes nothing.
  journal_.reset();
}

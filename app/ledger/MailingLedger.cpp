/*
 * Keeps one run's mails in step with the run journal and the report. Begin resets the ledger. It
 * reads the earlier journal and counts this control file's mails that were accepted or cut off in
 * earlier runs. Then it asks or refuses before anything is sent, and finally opens the report and
 * a new journal. During the run, Read gives each mail its key, and PassedOver, Record and Report
 * all rely on that key. Report and CopyEnded pass records through Emit to the callback and the
 * report file. End logs what a resume found, flushes held records and closes the journal.
 */
#include "app/ledger/MailingLedger.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Makes the noun agree with the count: 1 gives "1 mail", while 0 or 3 give "0 mails" and "3
// mails".
std::string Mails(int n) {
  return std::to_string(n) + (n == 1 ? " mail" : " mails");
}

// The keys of the mails of the control file in the current folder, as a
// run of this mailing reads them; empty when it cannot be read.
std::vector<std::string> KeysOfControlFile(const std::string& digest,
                                           const MailingLedger::Identity& identity) {
  const controlfile::Contents contents = controlfile::Read();
  // The run meets the same fault and reports it.
  if (!contents.Complete) return {};
  // A fresh MailKeys with the same digest, fed the mails in file order just as Read is fed during
  // a run, yields the keys a run would compute. That lets Begin look them up in the earlier
  // journal before any mail goes out.
  RunJournal::MailKeys mailKeys(digest);
  std::vector<std::string> keys;
  for (const controlfile::MailLines& mail : contents.Mails)
    keys.push_back(mailKeys.Next(
        MailingLedger::KeyLines(mail.Lines, identity ? identity(mail.To) : std::string())));
  return keys;
}

} // namespace

MailingLedger::MailingLedger(RunFrontEnd& frontEnd, std::function<void(const std::string&)> log)
    : frontEnd_(frontEnd), log_(std::move(log)) {}

MailingLedger::~MailingLedger() = default;

// Keeps at most the first 19 characters and turns a 'T' at index 10 into a blank; a text of 10
// characters or fewer comes back as it was.
std::string MailingLedger::ReadableTime(const std::string& journalTime) {
  std::string text = journalTime.substr(0, 19);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

// No defining lines give an empty digest, and EntriesOf then finds no journal entries at all.
std::string MailingLedger::DigestOf(const std::vector<std::string>& definingLines) {
  return definingLines.empty() ? std::string() : RunJournal::SettingsDigest(definingLines);
}

// Returns one entry per checked mail, in report order, null where the journal has no such key. The
// list is empty when there is no journal, no digest, or a journal written under other settings.
// Keys are made in the same sequence as a run's Read calls, so they line up with what the journal
// stored.
std::vector<const RunJournal::Entry*>
MailingLedger::EntriesOf(const RunJournal::Earlier& earlier, const std::string& digest,
                         const mailingcheck::Report& mailing) {
  std::vector<const RunJournal::Entry*> entries;
  if (!earlier.Exists || digest.empty() || earlier.Settings != digest) return entries;
  RunJournal::MailKeys keys(digest);
  for (const mailingcheck::CheckedMail& mail : mailing.Each)
    entries.push_back(earlier.Find(keys.Next(KeyLines(mail.Lines, mail.Identity))));
  return entries;
}

// False means nothing may be sent. Every per-run field is reset first, so one ledger can begin
// several runs in turn.
bool MailingLedger::Begin(const std::string& settingsDigest, bool preview, bool mayAsk) {
  settingsDigest_ = settingsDigest;
  keys_ = RunJournal::MailKeys(settingsDigest);
  seenKeys_.clear();
  newMails_ = 0;
  journal_.reset();
  resuming_ = false;
  sentBefore_ = false;
  earlier_ = {};
  // A preview reads no journal and writes none; only the report is opened.
  if (preview) return OpenReport();
  try {
    // A journal that cannot be read stops the run: the error is logged and rethrown to the caller.
    earlier_ = RunJournal::Read(RunJournal::FileName, settingsDigest_);
  } catch (const EStreamError& e) {
    Log(": " + e.Message());
    throw;
  }
  // A Resume or SendAgain set beforehand decides without a question. Without either, a mail the
  // journal shows accepted or still sending makes the ledger ask, or refuse outright when
  // AsksAboutEarlierRuns is false.
  bool resume = Resume;
  if (earlier_.Exists && earlier_.Settings == settingsDigest_) {
    const std::vector<std::string> keys = KeysOfControlFile(settingsDigest_, MailIdentity);
    // The bools add as 0 or 1, and a key with no entry counts toward neither total.
    int accepted = 0;
    int unknown = 0;
    for (const auto& key : keys) {
      const RunJournal::Entry* entry = earlier_.Find(key);
      accepted += entry && entry->State == MailState::Accepted;
      unknown += entry && entry->State == MailState::Sending;
    }
    const int total = static_cast<int>(keys.size());
    if (accepted + unknown > 0 && !Resume && !SendAgain) {
      const std::optional<bool> answer = AsksAboutEarlierRuns
                                             ? AskAboutEarlierRun(total, accepted, unknown, mayAsk)
                                             : RefuseToSendAgain(total, accepted, unknown);
      // Nullopt means the person cancelled or the run refused. True resumes, and false sends every
      // mail again.
      if (!answer) return false;
      resume = *answer;
    }
  }
  // With no matching journal the run still resumes; the log only says why every mail will count as
  // new.
  if (resume) {
    resuming_ = true;
    if (!earlier_.Exists)
      Log(": Resume: there is no journal of an earlier run; every mail is new");
    else if (earlier_.Settings != settingsDigest_)
      Log(": Resume: the setting lines changed since the run of " +
          ReadableTime(earlier_.LastRunAt) + "; every mail is new");
  }
  // The return value is not needed here: OpenReport either returns true or throws.
  OpenReport();
  try {
    journal_ = std::make_unique<RunJournal>(RunJournal::FileName, resuming_, settingsDigest_);
  } catch (const EStreamError& e) {
    Log(": " + e.Message());
    throw;
  }
  return true;
}

// An empty ReportPath means no report, and Report then only feeds OnMailReported. Clearing
// reportFault_ lets a new report take records after an earlier one failed.
bool MailingLedger::OpenReport() {
  report_.reset();
  reportFault_.clear();
  if (ReportPath.empty()) return true;
  try {
    report_ = std::make_unique<RunReport>(ReportPath, SentCopies);
  } catch (const EStreamError& e) {
    Log(": " + e.Message());
    throw;
  }
  return true;
}

std::string MailingLedger::EarlierRuns() const {
  const std::string last = ReadableTime(earlier_.LastRunAt);
  // A single run is named when StartedAt is empty or equals LastRunAt; otherwise the text spans
  // both readable times.
  if (earlier_.StartedAt.empty() || earlier_.StartedAt == earlier_.LastRunAt)
    return "the run of " + last;
  return "the runs from " + ReadableTime(earlier_.StartedAt) + " to " + last;
}

// Returns nullopt on Cancel, true to resume and false to send everything again. Mails cut off
// count as neither accepted nor left. With 10 mails, 6 accepted and 1 unknown, rest is 3, and the
// question offers to send the 3 not yet accepted.
std::optional<bool> MailingLedger::AskAboutEarlierRun(int total, int accepted, int unknown,
                                                      bool mayAsk) {
  const int rest = total - accepted - unknown;
  std::string question;
  std::vector<std::string> answers;
  int byDefault = 0;
  // With rest at 0 there is nothing left to resume, so the only choices are sending all again or
  // cancelling.
  if (rest == 0) {
    // Pressed twice, a second window, a schedule that already ran.
    question = total == 1
                   ? "The mail of this control file " +
                         std::string(unknown == 0 ? "was accepted" : "went out") + " in " +
                         EarlierRuns()
                   : "All " + Mails(total) + " of this control file " +
                         (unknown == 0 ? "were accepted" : "went out") + " in " + EarlierRuns();
    if (unknown > 0)
      question +=
          " (" + std::to_string(unknown) + " cut off while being sent, the outcome unknown)";
    question += total == 1 ? ". Send it again?" : ". Send them all again?";
    answers = {total == 1 ? "Send it again" : "Send all " + std::to_string(total) + " again",
               "Cancel"};
    // Sending every mail a second time is never what a stray Enter means.
    byDefault = 1;
  } else {
    question = "The run of " + ReadableTime(earlier_.LastRunAt) +
               (earlier_.Finished ? " ended with " : " did not finish: ") +
               std::to_string(accepted) + " of " + Mails(total) +
               (earlier_.Finished ? " accepted." : " were accepted.");
    if (unknown > 0)
      question += " " + Mails(unknown) + " went out as the run was cut off, and " +
                  (unknown == 1 ? "its" : "their") + " outcome is unknown.";
    question += " Send only the " + Mails(rest) + " not yet accepted?";
    answers = {"Send the " + std::to_string(rest) + " not yet accepted",
               "Send all " + std::to_string(total) + " again", "Cancel"};
  }
  // Without mayAsk the last answer, Cancel, is taken, just as Choose's default gives when nobody
  // can answer.
  const int answer = mayAsk ? frontEnd_.Choose(question, answers, byDefault)
                            : static_cast<int>(answers.size()) - 1;
  // A negative index counts as Cancel too. With three answers, index 0 resumes; with two, index 0
  // sends everything again, so the result is false.
  if (answer == static_cast<int>(answers.size()) - 1 || answer < 0) {
    const std::string text = "Nothing was sent: " + std::to_string(accepted) + " of " +
                             Mails(total) + " of this control file " +
                             (accepted == 1 ? "was" : "were") + " accepted in " + EarlierRuns() +
                             "; the journal is unchanged";
    Log(": " + text);
    frontEnd_.Status(text);
    return std::nullopt;
  }
  // The first answer of two sends them all again.
  return rest > 0 && answer == 0;
}

// Serves a run that may not ask. It always refuses and names the options that would decide. It
// sets sentBefore_, which a Cancel in AskAboutEarlierRun does not set.
std::optional<bool> MailingLedger::RefuseToSendAgain(int total, int accepted, int unknown) {
  const int rest = total - accepted - unknown;
  std::string text = "Nothing was sent: " + std::to_string(accepted) + " of " + Mails(total) +
                     " of this mailing " + (accepted == 1 ? "was" : "were") + " accepted in " +
                     EarlierRuns();
  if (unknown > 0)
    text += ", and " + Mails(unknown) + " went out as a run was cut off (the outcome unknown)";
  text += ". --resume sends " +
          (rest == 0 ? std::string("no mail again") : "the " + Mails(rest) + " not yet accepted") +
          "; --send-again sends all " + Mails(total) + " again";
  Log(": " + text);
  frontEnd_.Information(text);
  sentBefore_ = true;
  return std::nullopt;
}

// The identity joins the lines as one more key line only when it is non-empty. A mail with an
// empty identity is keyed by its lines alone.
std::vector<std::string> MailingLedger::KeyLines(std::vector<std::string> lines,
                                                 std::string identity) {
  if (!identity.empty()) lines.push_back(std::move(identity));
  return lines;
}

// This must come before PassedOver and Record, which use mail.Key. seenKeys_ lets End count
// journal mails that are no longer in the control file.
void MailingLedger::Read(RunMail& mail) {
  mail.Key = keys_.Next(KeyLines(mail.Lines, MailIdentity ? MailIdentity(mail.To) : std::string()));
  seenKeys_.insert(mail.Key);
}

// A non-null result means skip the mail: it was accepted, or it was cut off while sending and
// ResendUnknown is off. A key missing from the journal counts as new, and any other state is sent
// again.
const RunJournal::Entry* MailingLedger::PassedOver(const RunMail& mail) {
  if (!resuming_) return nullptr;
  const RunJournal::Entry* entry = earlier_.Find(mail.Key);
  if (!entry) {
    ++newMails_;
    return nullptr;
  }
  if (entry->State == MailState::Accepted) return entry;
  if (entry->State != MailState::Sending || ResendUnknown) return nullptr;
  return entry;
}

// Writes nothing in a preview, where no journal is open. The attempts are written as at least 1.
void MailingLedger::Record(MailState state, const RunMail& mail, const std::string& text) {
  if (journal_)
    journal_->Record(state, mail.Number, mail.Key, std::max(mail.Attempts, 1), mail.To.Entry, text,
                     mail.MessageId);
}

// Returns true when there are no missing files, when AllowMissing is set, or when the person chose
// to send without them. Otherwise it returns false. A front end that asks gets one status line,
// while one that does not gets the whole list and the option that allows it.
bool MailingLedger::AgreeToMissing(const std::vector<std::string>& missing, bool mayAsk) {
  if (missing.empty()) return true;
  const auto agreed = [this] {
    Log(": Check: the mails go without the files not found, as the sender agreed");
    return true;
  };
  if (AllowMissing) return agreed();
  const std::size_t count = missing.size();
  const std::string lines =
      count == 1 ? "1 attachment line names" : std::to_string(count) + " attachment lines name";
  std::string list;
  // A screenful: the box must fit, and the log has every one.
  constexpr std::size_t Shown = 20;
  for (std::size_t i = 0; i < count && i < Shown; ++i)
    list += "\n  " + missing[i];
  // With 23 missing files, the box lists 20 and adds a line for the 3 more.
  if (count > Shown) list += "\n  ... and " + std::to_string(count - Shown) + " more (see the log)";
  const std::string heading = lines + " no readable file:";
  if (AsksAboutMissingFiles && mayAsk) {
    const std::string question =
        heading + list + "\n\nSend " +
        (count == 1 ? "that mail without its file" : "those mails without the files") +
        "? Cancel sends nothing.";
    // Sending a person a mail without the file meant for them is never
    // what a stray Enter means.
    if (frontEnd_.Choose(question, {"Send without the files", "Cancel"}, 1) == 0) return agreed();
  }
  // The heading's trailing colon is dropped for the one-line text.
  std::string text = "Nothing was sent: " + heading.substr(0, heading.size() - 1);
  if (AsksAboutMissingFiles) {
    text += "; the journal is unchanged";
    Log(": " + text);
    frontEnd_.Status(text);
    return false;
  }
  Log(": " + text + "; --allow-missing sends those mails without them");
  frontEnd_.Information(text + ":");
  for (std::size_t i = 0; i < count; ++i)
    frontEnd_.Information("  " + missing[i]);
  frontEnd_.Information("--allow-missing sends those mails without them");
  return false;
}

// Nothing is built when neither the callback nor a report wants a record. Ended falls back to now
// only for a mail that was attempted. With SentCopies, an accepted mail waits in held_ until
// CopyEnded supplies its copy's outcome, so its record is emitted once, with SentCopy filled.
void MailingLedger::Report(const RunMail& mail, const char* state, int code,
                           const std::string& reply, const std::string& ended) {
  if (!OnMailReported && !report_) return;
  ReportedMail record;
  record.Number = mail.Number;
  record.Recipient = mail.To.Entry;
  record.Attachments = mail.Attachments;
  // A file the mail went without is listed all the same, its size -1.
  record.Attachments.insert(record.Attachments.end(), mail.Missing.begin(), mail.Missing.end());
  record.MessageId = mail.MessageId;
  record.State = state;
  record.Attempts = mail.Attempts;
  record.Code = code;
  record.Reply = reply;
  record.Started = mail.Started;
  record.Ended = !ended.empty() ? ended : mail.Attempts > 0 ? RunJournal::Now() : std::string();
  if (SentCopies && record.State == "accepted") {
    held_.push_back(std::move(record));
    return;
  }
  Emit(record);
}

// An unknown number, or one already emitted, is ignored, so a second outcome for the same mail
// does nothing.
void MailingLedger::CopyEnded(int number, const std::string& outcome) {
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [number](const ReportedMail& m) { return m.Number == number; });
  if (held == held_.end()) return;
  ReportedMail record = std::move(*held);
  held_.erase(held);
  record.SentCopy = outcome;
  Emit(record);
}

// The callback sees every record. After the first write error the report takes no more records,
// and reportFault_ stays set until OpenReport clears it.
void MailingLedger::Emit(const ReportedMail& record) {
  if (OnMailReported) OnMailReported(record);
  if (!report_ || !reportFault_.empty()) return;
  try {
    report_->Add(record);
  } catch (const EStreamError& error) {
    // The run goes on: the log and the journal have every mail.
    reportFault_ = error.Message();
    Log(": " + reportFault_);
    frontEnd_.Information(reportFault_ + "; the report stops here, the log has the rest");
  }
}

// Resume counts go only to the log: mails new to the journal, and journal keys that no Read
// produced. Held records are emitted as failed copies over a copy of held_, since CopyEnded erases
// from it. The journal, if open, ends as Finished for every stop other than Limit, Refused and
// Closed.
void MailingLedger::End(RunStop stopped) {
  if (resuming_) {
    int gone = 0;
    for (const auto& [key, entry] : earlier_.Mails)
      gone += !seenKeys_.contains(key);
    if (newMails_ > 0) Log(": Resume: " + std::to_string(newMails_) + " of the mails were new");
    if (gone > 0)
      Log(": Resume: " + std::to_string(gone) +
          " mails of the journal are not in the control file any more");
  }
  // The run waited for its copies; what is left has none.
  for (const ReportedMail& mail : std::vector<ReportedMail>(held_))
    CopyEnded(mail.Number, "failed: no outcome by the run's end");
  report_.reset();
  if (!journal_) return;
  journal_->End(stopped == RunStop::Limit     ? RunEnding::Limit
                : stopped == RunStop::Refused ? RunEnding::Refused
                : stopped == RunStop::Closed  ? RunEnding::Stopped
                                              : RunEnding::Finished);
  journal_.reset();
}

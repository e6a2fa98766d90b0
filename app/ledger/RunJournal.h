// The journal of a run (Farnpost.JNL beside the log): what became of each
// mail, kept so that the truth survives a crash, a kill or a power cut, and
// so that a later run can send only what was not accepted.
//
// A text file a person can read and a program can append to, one record a
// line, fields separated by TAB:
//   farnpost-journal  1
//   run   <time>  start|resume  <settings digest>
//   mail  <number>  <state>  <key>  <attempt>  <time>  <recipient>  <text>  <message-id>
//   end   <time>  finished|stopped|limit|refused
// A journal only grows: a new mailing, or the same one sent again, appends
// a "start" run, so the records of every earlier run stay readable. A
// line may end in CR LF (an editor may save it so).
// A mail is known by its key: a digest of the six setting lines and the text, of
// which
// occurrence of the same lines it is, and of its own lines (the recipient
// and its attachment lines). Its last line gives its state. "sending" is on
// the disk before the end-of-data line goes out, so a mail the server may
// have taken is never shown as not sent; "accepted" follows the server's
// reply and reaches the disk with the next mail's "sending" at the latest,
// so after a power cut at most the mail in flight reads "sending", i.e.
// unknown. Every record is written to the file as it happens, so a crash
// of the program itself loses none. A line cut off is no record and is
// passed over.
//
// The sync of a "sending" runs beside the run (the file's own thread) while
// the mail's commands are on their way; the run asks OnDisk before the end
// of data goes out.
#pragma once

#include "platform/AppendFile.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum class MailState { Pending, Sending, Accepted, Deferred, Failed, NotSent };

// How a run ended, as its journal's last line says.
enum class RunEnding { Finished, Stopped, Limit, Refused };

class RunJournal {
public:
  static constexpr const char* FileName = "Farnpost.JNL";

  // The last state of one mail, as a journal tells it.
  struct Entry {
    MailState State = MailState::Pending;
    int Number = 0;
    int Attempt = 0;
    std::string Time;    // of the last state
    std::string Started; // of the mail's first record since its mailing's start
    std::string Recipient;
    std::string Text;
    std::string MessageId; // the last one the mail was composed with
    std::string Settings;  // the digest of its mailing
  };

  // What the journal of earlier runs holds of one mailing: the mails of its
  // latest start and every run since.
  struct Earlier {
    bool Exists = false;
    // The digest of the mailing read: the one asked for when the journal
    // has a run of it, else the latest run's.
    std::string Settings;
    std::string StartedAt; // when the first run of it (the start) began
    std::string LastRunAt; // when its latest run (start or resume) began
    bool Finished = false; // the latest run ended with "finished"
    std::map<std::string, Entry> Mails;

    const Entry* Find(const std::string& key) const;
    int Count(MailState state) const;
  };

  // Reads the journal at path for the mailing of these settings (empty:
  // the latest run's); an absent journal is no earlier run. Raises
  // EFOpenError when it is there but cannot be read.
  static Earlier Read(const std::string& path, const std::string& settings = {});

  // A digest of what every mail of a run shares: the six setting lines and its text.
  static std::string SettingsDigest(const std::vector<std::string>& settingLines);
  // What identifies a mail across runs.
  static std::string MailKey(const std::string& settingsDigest, int occurrence,
                             const std::vector<std::string>& mailLines);
  // Gives the mails of a run their keys in the order read, counting the
  // mails with the same lines.
  class MailKeys {
  public:
    explicit MailKeys(std::string settingsDigest = {}) : digest_(std::move(settingsDigest)) {}
    std::string Next(const std::vector<std::string>& mailLines);

  private:
    std::string digest_;
    std::map<std::string, int> occurrences_;
  };

  // Begins a run's records after the earlier ones: a start (a new mailing,
  // or the same one sent again), or a resume. Raises EFCreateError or EWriteError.
  RunJournal(const std::string& path, bool resume, const std::string& settingsDigest);

  // Records a mail's new state. "sending" starts a sync of it and of
  // everything before it, and returns at once. Raises EWriteError.
  void Record(MailState state, int number, const std::string& key, int attempt,
              const std::string& recipient, const std::string& text,
              const std::string& messageId = {});
  // Whether the last "sending" recorded is on the disk; raises EWriteError
  // when its sync failed.
  bool OnDisk() { return file_.Synced(); }
  // The run's last line, on the disk when this returns.
  void End(RunEnding ending);

  static const char* StateName(MailState state);
  // The local time as the journal writes it: 2026-12-16T17:20:01+0100.
  static std::string Now();

private:
  platform::AppendFile file_;
};

// The per-mail report of a batch run (--report FILE): one record per mail,
// as JSON Lines or as CSV with a header row, for scripts and spreadsheets
// that check afterwards what went out, to whom, with which files.
//
// Every record is written to the file as soon as it is added, in one piece,
// so a run that is killed leaves a report of whole records up to its last
// mail. The report is not synced to the disk: it survives a killed program,
// not a power cut; what a resumed run relies on is the journal.
//
// Texts are written as UTF-8 in both formats; bytes that are not valid UTF-8
// become U+FFFD, so that every reader can take the file. CSV shows control
// characters as \xHH (app/frontend/VisibleText.h); JSON escapes them in its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One mail's record in the report.
struct ReportedMail {
  int Number = 0; // counted from 1 in the control file
  std::string Recipient;
  // The control file's lines (paths as written there); an empty line names
  // no file and is no attachment.
  std::vector<std::string> Attachments;
  std::string MessageId; // empty when the mail was never composed
  // accepted, failed, not-sent, unknown, accepted-before, previewed
  std::string State;
  int Attempts = 0;
  int Code = 0; // the final reply's three digits; 0 when no reply (a lost connection, a time-out)
  std::string Reply;   // the final reply or error text, one line
  std::string Started; // ISO 8601 local time with offset; empty when never begun
  std::string Ended;
  // With copies in the Sent folder: "saved", "failed: why", or empty for a
  // mail that was not accepted in this run.
  std::string SentCopy;
};

class RunReport {
public:
  enum class Format { JsonLines, Csv };

  // The format a file's name asks for: ".csv" CSV; ".jsonl", ".ndjson",
  // ".json" JSON Lines (case-insensitive); nothing for any other name.
  static std::optional<Format> FormatOf(const std::string& path);

  // Creates the file, or empties one that is there; never through a
  // symbolic link, never a FIFO, a device or anything else that is not a
  // regular file. Raises EFCreateError ("Cannot create <path>: <reason>")
  // and EFCreateError too for a name that asks for no format. A CSV report
  // gets a UTF-8 byte-order mark and its header row at once.
  // With sentCopy, every record has a sent_copy field (last in CSV).
  explicit RunReport(const std::string& path, bool sentCopy = false);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Appends the mail's record and writes it through to the file. Each
  // attachment is read now for its size and SHA-256; one that cannot be
  // read is recorded with size -1 and no digest. Raises EWriteError
  // ("Cannot write <path>: <reason>"); the file then holds the records
  // before this one, none cut off.
  void Add(const ReportedMail& mail);

  const std::string& Path() const noexcept { return path_; }

private:
  // Writes the bytes after the whole records; 0, or the errno value of a
  // write that failed, whose part written is taken out again.
  int Write(const std::string& bytes);

  std::string path_;
  Format format_ = Format::JsonLines;
  bool sentCopy_ = false;
  int fd_ = -1;
  // Bytes of whole records in the file: what a failed write is cut back to.
  int64_t length_ = 0;
};

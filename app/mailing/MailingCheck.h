// A look over the control file before the first mail goes out, for what the
// sender would rather know first: a recipient listed twice (who would get
// the mail twice), a sender or recipient that is no address by RFC 5321's
// syntax, an attachment line that names no readable file, and how large the
// mails will be. It only reports; what a run does about the attachments not
// found, the run's ledger decides.
#pragma once

#include "app/mailing/ControlFile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mailingcheck {

// A line after a recipient's, as the check found it.
struct CheckedFile {
  int Line = 0;
  std::string Path;
  int64_t Bytes = 0;  // the file's size; 0 when it is not there
  bool Found = false; // names a readable file
};

// One mail of the control file, in the order a run numbers them.
struct CheckedMail {
  int Number = 0; // counted from 1
  int Line = 0;   // of its recipient
  controlfile::Recipient To;
  // The recipient line, then every line after it up to the next: what keys
  // the mail in the journal.
  std::vector<std::string> Lines;
  std::vector<CheckedFile> Files; // blank lines left out
  bool InvalidAddress = false;
  int ListedBefore = 0; // the line of an earlier mail to the same address
  int64_t Bytes = 0;    // estimated, as LargestBytes
  // The findings of its lines, as in Report::Findings.
  std::vector<std::string> Findings;
  // Of those, the problems of its fields and placeholders: its mail cannot
  // be filled as the text asks.
  int FieldProblems = 0;
  // What its fields fill in, when they fill anything: part of its key in
  // the journal (see Mailing::KeyLines).
  std::string Identity;
};

struct Report {
  // One text a finding, "line N: ...", in the order of the lines.
  std::vector<std::string> Findings;
  // Every non-blank attachment line that names no readable file, as
  // "line N: path": its mail would go without that file.
  std::vector<std::string> Missing;
  int Mails = 0;
  // The subject line, and every recipient with its line.
  std::string Subject;
  std::vector<std::pair<int, controlfile::Recipient>> Recipients;
  // Estimates, from the files' sizes: the composed mail is a little larger
  // or smaller, by its header's length.
  int64_t LargestBytes = 0;
  int LargestLine = 0; // the line of the largest mail's recipient
  std::string LargestRecipient;
  int64_t TotalBytes = 0;
  // The six setting lines as a run reads them (the first without a
  // byte-order mark), and every mail.
  std::vector<std::string> SettingLines;
  std::vector<CheckedMail> Each;

  // "3 mails; the largest about 1.2 MB (bob@example.org, line 9); about 2.0 MB in all"
  std::string Summary() const;
};

// Reads the control file at path as the run does (the same lines are
// recipients, attachments and settings) and reports; textBytes is the size
// of every mail's text part. A file that cannot be read gives an empty report:
// the run meets the same fault and says so.
Report Check(const std::string& path, int64_t textBytes);

// About the size a mail's text part takes for these lines.
int64_t TextPartBytes(const std::vector<std::string>& lines);

// "512 bytes", "12 KB", "1.2 MB".
std::string SizeText(int64_t bytes);

} // namespace mailingcheck

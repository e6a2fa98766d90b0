/*
 * Checks the control file ahead of a run and estimates the size of its mails. Check opens the file
 * as a run does and checks the sender on the fifth setting line. It then hands each later line to
 * a Checker: a line that begins a mail goes to Recipient, an existing path to Attachment, and
 * anything else to NotFound. The Checker writes straight into the caller's Report; the current
 * mail's estimate grows with each attachment until the next Recipient or the final EndMail adds it
 * to the totals. A finding lands in the report's list and, when it falls on a mail's lines, in
 * that mail's list too.
 */
#include "app/mailing/MailingCheck.h"

#include "app/mailing/ControlFile.h"
#include "platform/SysUtils.h"
#include "platform/TextFile.h"
#include "smtp/AddressSyntax.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace mailingcheck {

namespace {

// The header, the delimiters and the part headers of a mail, about.
constexpr int64_t MailFrame = 600;
constexpr int64_t PartFrame = 250;

// Base64 in lines of 60 characters and CR LF.
int64_t Base64Bytes(int64_t bytes) {
  // 100 bytes become 136 characters in 3 lines, so 136 + 6 = 142 bytes.
  const int64_t characters = (bytes + 2) / 3 * 4;
  return characters + (characters + 59) / 60 * 2;
}

int64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

bool Readable(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

class Checker {
public:
  Checker(Report& report, int64_t textBytes) : report_(report), textBytes_(textBytes) {}

  void Sender(int line, const std::string& address) {
    if (!addresssyntax::IsMailbox(address))
      Finding(line, "the sender " + Quoted(address) + " is not a valid address");
  }

  void Recipient(int line, const controlfile::Recipient& recipient) {
    // Closes the previous mail's size before this one starts; a new mail starts at the frame, the
    // text part and the entry's length.
    EndMail();
    ++report_.Mails;
    report_.Recipients.emplace_back(line, recipient);
    const std::string& entry = recipient.Entry;
    mailLine_ = line;
    mailRecipient_ = entry;
    mailBytes_ = MailFrame + textBytes_ + static_cast<int64_t>(entry.size());
    CheckedMail& mail = report_.Each.emplace_back();
    mail.Number = report_.Mails;
    mail.Line = line;
    mail.To = recipient;
    mail.Lines = {entry};
    const std::string& address = recipient.Address;
    if (!addresssyntax::IsMailbox(address)) {
      mail.InvalidAddress = true;
      Finding(line, "the recipient " + Quoted(entry) + " is not a valid address");
      // An invalid address stops here, before seen_, so it is never matched as a repeat.
      return;
    }
    const auto [first, added] = seen_.emplace(recipient.Key, line);
    if (!added) {
      mail.ListedBefore = first->second;
      Finding(line, address + " is listed again (first on line " + std::to_string(first->second) +
                        "): it would get the mail twice");
    }
  }

  void Attachment(int line, const std::string& path) {
    const bool readable = Readable(path);
    if (!readable) {
      Finding(line, "the attachment " + path + " cannot be read");
      Missed(line, path);
    }
    const int64_t bytes = FileSize(path);
    // A 100-byte file named a.txt adds 250 + 10 + 142 = 402 bytes.
    mailBytes_ += PartFrame + 2 * static_cast<int64_t>(path.size()) + Base64Bytes(bytes);
    File(line, path, bytes, readable);
  }

  void NotFound(int line, const std::string& text) {
    // A blank line is no file anyone meant to attach.
    if (text.find_first_not_of(" \t") == std::string::npos) {
      // A blank line still joins the mail's key lines, but it gets no file, no finding and no
      // missing entry.
      if (!report_.Each.empty()) report_.Each.back().Lines.push_back(text);
      return;
    }
    Finding(line, "the attachment " + text + " is not found");
    Missed(line, text);
    File(line, text, 0, false);
  }

  void EndMail() {
    if (report_.Mails == 0) return;
    report_.TotalBytes += mailBytes_;
    // Strictly larger, so of mails of equal size the first stays the largest.
    if (mailBytes_ > report_.LargestBytes) {
      report_.LargestBytes = mailBytes_;
      report_.LargestLine = mailLine_;
      report_.LargestRecipient = mailRecipient_;
    }
    report_.Each.back().Bytes = mailBytes_;
    mailBytes_ = 0;
  }

private:
  void File(int line, const std::string& path, int64_t bytes, bool found) {
    if (report_.Each.empty()) return;
    CheckedMail& mail = report_.Each.back();
    mail.Lines.push_back(path);
    mail.Files.push_back({line, path, bytes, found});
  }

  void Missed(int line, const std::string& path) {
    report_.Missing.push_back("line " + std::to_string(line) + ": " + path);
  }

  void Finding(int line, const std::string& text) {
    report_.Findings.push_back("line " + std::to_string(line) + ": " + text);
    // The sender's line belongs to no mail.
    if (!report_.Each.empty() && line >= report_.Each.back().Line)
      report_.Each.back().Findings.push_back(report_.Findings.back());
  }

  Report& report_;
  int64_t textBytes_;
  std::map<std::string, int> seen_;
  int mailLine_ = 0;
  std::string mailRecipient_;
  int64_t mailBytes_ = 0;
};

} // namespace

std::string Report::Summary() const {
  std::string text = std::to_string(Mails) + (Mails == 1 ? " mail" : " mails");
  if (Mails == 0) return text;
  // A single mail is its own largest, so only the total is given.
  if (Mails > 1)
    text += "; the largest about " + SizeText(LargestBytes) + " (" + LargestRecipient + ", line " +
            std::to_string(LargestLine) + ")";
  return text + "; about " + SizeText(TotalBytes) + " in all";
}

Report Check(const std::string& path, int64_t textBytes) {
  Report report;
  // Opening a FIFO would wait for a writer; the run reports such a file.
  if (!platform::FileExists(path)) return report;
  platform::TextFile control;
  control.Assign(path);
  // A file that cannot be opened leaves the report empty, with Mails at 0.
  if (control.TryReset() != 0) return report;
  control.SetLineLimit(controlfile::MaxLine);
  Checker checker(report, textBytes);
  try {
    controlfile::Reader reader(control);
    report.SettingLines = reader.SettingLines();
    // SettingLines always holds six lines: index 4 is the sender's address, trimmed, and index 5
    // is the subject, kept as read.
    checker.Sender(5, controlfile::TrimBlanks(report.SettingLines[4]));
    report.Subject = report.SettingLines[5];
    for (controlfile::Line line; reader.Next(line);) {
      // BeginsMail is tested first, so a line holding "@" is a recipient even when it names an
      // existing file.
      if (line.BeginsMail)
        checker.Recipient(line.Number, controlfile::Recipient::Of(line.Text));
      else if (platform::FileExists(line.Text))
        checker.Attachment(line.Number, line.Text);
      else
        checker.NotFound(line.Number, line.Text);
    }
  } catch (const std::exception&) {
    // The run meets the same fault and reports it.
  }
  // Also runs after a fault, so the last mail read gets its size; with no mail it does nothing.
  checker.EndMail();
  control.TryClose();
  return report;
}

// For "é" (two bytes) the line is not plain: 6 encoded characters plus CR LF make 8 bytes.
int64_t TextPartBytes(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const auto& line : lines) {
    int64_t encoded = 0;
    // 998 is the longest line RFC 5322 allows; a line within it that is all ASCII goes as it is,
    // plus CR LF.
    bool plain = line.size() <= 998;
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      plain = plain && byte < 0x80;
      // Quoted-printable writes a byte beyond ASCII as three characters.
      encoded += byte < 0x80 && byte != '=' ? 1 : 3;
    }
    // A soft line break every 75 characters.
    bytes += (plain ? static_cast<int64_t>(line.size()) : encoded + encoded / 75 * 3) + 2;
  }
  return bytes;
}

// 1500 bytes give 1.46, shown as "1 KB"; from 1 MB on, one decimal is shown.
std::string SizeText(int64_t bytes) {
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

} // namespace mailingcheck

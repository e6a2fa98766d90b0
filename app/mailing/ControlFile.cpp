#include "app/mailing/ControlFile.h"

#include "platform/SysUtils.h"
#include "platform/TextFile.h"
#include "smtp/KVsmtp.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace controlfile {

std::string FullPath() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) return FileName;
  return (folder / FileName).string();
}

std::string WithoutByteOrderMark(const std::string& firstLine) {
  static const std::string kMark = "\xEF\xBB\xBF";
  return firstLine.starts_with(kMark) ? firstLine.substr(kMark.size()) : firstLine;
}

std::string TrimBlanks(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // A last non-blank exists once a first one does: "  ab\t" gives first 2 and last 3, so substr(2,
  // 2) is "ab".
  return line.substr(first, line.find_last_not_of(" \t") + 1 - first);
}

int32_t PortNumber(const std::string& line) {
  const std::string text = TrimBlanks(line);
  const int32_t port = platform::StrToInt(text);
  // The transport keeps 16 bits: 70000 would quietly become port 4464.
  if (port < 1 || port > 65535)
    throw EInvalidPort("'" + text + "' is not a valid port number (1 to 65535)");
  return port;
}

std::string FoldedAddress(const std::string& address) {
  std::string folded = TrimBlanks(address);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) {
    // Only ASCII A to Z are lowered, with no locale, so the bytes of UTF-8 letters keep their
    // values.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return folded;
}

namespace {

std::string DisplayNameOf(const std::string& entry) {
  const std::size_t angle = entry.find('<');
  if (angle == std::string::npos) return {};
  std::string name = TrimBlanks(entry.substr(0, angle));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      // A backslash makes the next character literal; one just before the closing quote has
      // nothing to escape and is kept as written.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      unquoted += name[i];
    }
    name = unquoted;
  }
  return name;
}

} // namespace

Recipient Recipient::Of(const std::string& line) {
  Recipient recipient;
  recipient.Entry = TrimBlanks(line);
  recipient.Address = TKVSMTP::ExtractAddress(recipient.Entry);
  recipient.DisplayName = DisplayNameOf(recipient.Entry);
  recipient.Key = FoldedAddress(recipient.Address);
  return recipient;
}

std::vector<std::string> Reader::SettingLines() {
  std::vector<std::string> lines;
  for (int line = 1; line <= 6; ++line) // host, port, HELO id, name, sender, subject
    lines.push_back(line == 1 ? WithoutByteOrderMark(file_.ReadLn()) : file_.ReadLn());
  read_ = 6;
  return lines;
}

bool Reader::Next(Line& line) {
  // The seventh line is the first recipient's, even at the file's end.
  if (read_ >= 7 && file_.Eof()) return false;
  line.Text = file_.ReadLn();
  line.Number = ++read_;
  line.BeginsMail = read_ == 7 || line.Text.find('@') != std::string::npos;
  return true;
}

Contents Read(const std::string& path) {
  Contents contents;
  platform::TextFile file;
  file.Assign(path);
  // A FIFO or a device is refused by the open, so nothing waits on it.
  if (file.TryReset() != 0) return contents;
  contents.Opened = true;
  file.SetLineLimit(MaxLine);
  try {
    Reader reader(file);
    contents.SettingLines = reader.SettingLines();
    for (Line line; reader.Next(line);) {
      if (line.BeginsMail) {
        MailLines& mail = contents.Mails.emplace_back();
        mail.Line = line.Number;
        mail.To = Recipient::Of(line.Text);
        // The journal key starts with the trimmed entry; the lines after it are kept as read.
        mail.Lines = {mail.To.Entry};
      } else {
        // Mails is never empty here, because the seventh line always begins a mail.
        contents.Mails.back().Lines.push_back(std::move(line.Text));
      }
    }
    contents.Complete = true;
  } catch (const std::exception&) {
    // What was read stands; the run meets the same fault and reports it.
  }
  file.TryClose();
  return contents;
}

} // namespace controlfile

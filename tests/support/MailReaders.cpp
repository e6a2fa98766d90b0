/*
 * Feeds a message to an outside reader and turns that reader's output back into structs. The
 * message is written into a fresh temporary folder, and a Python script or munpack is run on it.
 * The tool's listing on standard output is parsed line by line, while the decoded parts are read
 * from the files the tool wrote into that folder. The Python listing is tab-separated with
 * hex-encoded fields, and munpack prints one "name (type)" line per file.
 */
#include "tests/support/MailReaders.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <sstream>

namespace {

// Decodes two hex digits per byte, e.g. "4869" gives "Hi"; a trailing odd digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');)
    fields.push_back(field);
  return fields;
}

} // namespace

ReadMail ReadWithPython(const std::string& message) {
  TempDir dir;
  const std::string path = dir.Write("message.eml", message);
  const std::string out = dir.File("parts");
  std::filesystem::create_directory(out);
  const std::string listing = ChildProcess::Run(
      {FARNPOST_SYSTEM_PYTHON, std::string(FARNPOST_SOURCE_DIR) + "/tests/support/read_mail.py",
       path, out});
  ReadMail mail;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto fields = Fields(line);
    // Pads short lines with empty fields, so fields[1] to fields[3] always exist and decode to
    // empty strings.
    fields.resize(4);
    const std::string& kind = fields[0];
    // Parts are numbered from 1 in listing order: the n-th part line reads the file named n,
    // because the size before the push is n-1.
    if (kind == "from" || kind == "to")
      (kind == "from" ? mail.From : mail.To).push_back({FromHex(fields[1]), FromHex(fields[2])});
    else if (kind == "subject")
      mail.Subject = FromHex(fields[1]);
    else if (kind == "part")
      mail.Attachments.push_back(
          {FromHex(fields[1]), FromHex(fields[2]),
           ReadFile(out + "/" + std::to_string(mail.Attachments.size() + 1))});
    else if (kind == "defect")
      mail.Defects.push_back(FromHex(fields[1]));
    else if (kind == "text") {
      // The body comes from one file named text; a later text line would overwrite the earlier
      // values.
      mail.Text = ReadFile(out + "/text");
      mail.TextType = FromHex(fields[1]);
      mail.TextCharset = FromHex(fields[2]);
      mail.TextEncoding = FromHex(fields[3]);
    }
  }
  return mail;
}

std::vector<UnpackedFile> ReadWithMunpack(const std::string& message) {
  TempDir dir;
  const std::string path = dir.Write("message.eml", message);
  const std::string out = dir.File("files");
  std::filesystem::create_directory(out);
  // It names every file it writes: "name (content type)".
  const std::string listing = ChildProcess::Run({"/usr/bin/munpack", "-q", "-C", out, path});
  std::vector<UnpackedFile> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Without " (" on the line, rfind gives npos and substr keeps the whole line as the name.
    const std::size_t type = line.rfind(" (");
    const std::string name = line.substr(0, type);
    files.push_back({name, ReadFile(out + "/" + name)});
  }
  return files;
}

std::string ReadTextWithMunpack(const std::string& message) {
  // Drops each CR directly followed by LF, so "a\r\nb\r" becomes "a\nb\r"; a lone CR is kept.
  std::string unix;
  for (std::size_t at = 0; at < message.size(); ++at)
    if (!(message[at] == '\r' && at + 1 < message.size() && message[at + 1] == '\n'))
      unix += message[at];
  TempDir dir;
  const std::string path = dir.Write("message.eml", unix);
  const std::string out = dir.File("files");
  std::filesystem::create_directory(out);
  const std::string listing = ChildProcess::Run({"/usr/bin/munpack", "-q", "-t", "-C", out, path});
  // It names a part without a file name of its own partN; an empty text
  // part it leaves out.
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.rfind(" ("));
    // Only "part" followed by one or more digits counts, e.g. part1 or part12 but not part or
    // parta; the first match wins, and an empty string comes back when none matches.
    if (name.size() > 4 && name.starts_with("part") &&
        name.find_first_not_of("0123456789", 4) == std::string::npos)
      return ReadFile(out + "/" + name);
  }
  return {};
}
